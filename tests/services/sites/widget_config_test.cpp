/*
 * Checks the chat widget's settings helpers by comparing their results with fixed expectations,
 * without a database. Most tests pass stored settings text through WidgetConfigJSON, which adds
 * the missing defaults, and hand the merged object to the locale, text or status helper, so they
 * depend on that merge too. The domain helpers form a second path: one turns stored text into a
 * list of patterns, the other tests a host against such a list. The case tables use EXPECT with a
 * label, so one failing row does not hide the rows after it.
 */
#include "services/sites/widget_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quendal {
namespace {

using nlohmann::json;

// Written out by hand instead of being read from WidgetConfigDefaults, so that a changed default
// makes a test fail. A new default has to be added here and to the two expected sizes below, 19
// and 20. Value types count as well: powered_by is a boolean, the positions are strings.
const json kDefaults = {
    {"primary_color", "#2563eb"},
    {"position", "right"},
    {"position_right", "20px"},
    {"position_left", "20px"},
    {"position_bottom", "20px"},
    {"position_panel_bottom", ""},
    {"widget_title", "在线客服"},
    {"welcome_message", "您好，有什么可以帮您？"},
    {"send_button_type", "text"},
    {"send_button_value", "发送"},
    {"launcher_button_type", "icon"},
    {"launcher_button_value", "emoji-chat"},
    {"offline_message", "客服暂时离线，请留言"},
    {"widget_locale", "zh"},
    {"powered_by", true},
    {"prechat_enabled", false},
    {"prechat_name", true},
    {"prechat_email", false},
    {"identity_verify", "required"},
};

TEST(WidgetConfigJSON, UnreadableSettingsGiveExactlyTheDefaults) {
  // A key listed twice above would collapse into one entry, and the size would then fall short of
  // 19.
  ASSERT_EQ(kDefaults.size(), 19u);
  EXPECT_EQ(WidgetConfigDefaults(), kDefaults);
  // Valid JSON that is not an object, such as "[1, 2]" or "42", is treated like broken syntax. In
  // "{} trailing" the object is followed by other text, so it is not accepted either.
  for (const char* text : {"", "   \n", "{not json", "[1, 2]", "null", "\"text\"", "42", "true", "{} trailing"}) {
    EXPECT_EQ(WidgetConfigJSON(text), kDefaults) << "input: " << text;
  }
}

TEST(WidgetConfigJSON, StoredKeysKeptAndMissingDefaultsAdded) {
  const json got = WidgetConfigJSON(R"( {"widget_title":"Help desk","custom_flag":{"a":1},"powered_by":"no",
                                          "widget_locale":null} )");
  // 19 defaults plus custom_flag make 20. The other three stored keys share their names with
  // defaults and add no entry.
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(got["widget_title"], "Help desk");
  EXPECT_EQ(got["custom_flag"], json({{"a", 1}}));
  EXPECT_EQ(got["powered_by"], "no") << "a present key keeps its value whatever its type";
  EXPECT_TRUE(got["widget_locale"].is_null()) << "a present null is not replaced";
  for (const auto& [key, value] : kDefaults.items()) {
    if (key == "widget_title" || key == "powered_by" || key == "widget_locale") continue;
    EXPECT_EQ(got[key], value) << key;
  }
}

TEST(NormalizeWidgetLocale, Cases) {
  // Letter case and outer blanks do not matter, and "_" counts as "-": " zh_cn " becomes "zh".
  // Matching is not by prefix, though: "zh-TW" and "english" both end up as "auto".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh", "zh"},     {"CN", "zh"},     {"zh-CN", "zh"},  {" zh_cn ", "zh"}, {"zh-Hans", "zh"},
      {"ZH_HANS", "zh"}, {"en", "en"},    {"EN_us", "en"},  {"en-GB", "en"},   {"en_gb", "en"},
      {"en-US", "en"},  {"zh-TW", "auto"}, {"auto", "auto"}, {"", "auto"},     {"english", "auto"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeWidgetLocale(in), want) << in;
}

// Where normalizing can yield "auto", this helper has to settle on a language: "zh-TW" normalizes
// to "auto" and so gives "zh". A locale that is not a string, like ["en"], also gives "zh", as
// does a null object that never went through the merge.
TEST(EffectiveWidgetLocale, OnlyEnglishPicksEnglish) {
  EXPECT_EQ(EffectiveWidgetLocale(WidgetConfigJSON(R"({"widget_locale":"EN_us"})")), "en");
  EXPECT_EQ(EffectiveWidgetLocale(WidgetConfigJSON(R"({"widget_locale":"zh-TW"})")), "zh");
  EXPECT_EQ(EffectiveWidgetLocale(WidgetConfigJSON(R"({"widget_locale":"auto"})")), "zh");
  EXPECT_EQ(EffectiveWidgetLocale(WidgetConfigJSON(R"({"widget_locale":["en"]})")), "zh");
  EXPECT_EQ(EffectiveWidgetLocale(WidgetConfigJSON("")), "zh");
  EXPECT_EQ(EffectiveWidgetLocale(json()), "zh");
}

// A stored text equal to a built-in one counts as not customized and follows the widget's
// language. With only widget_locale "en" stored, the merge puts the Chinese default into
// offline_message; the picker recognizes it and returns the English text. The reverse holds for
// the English text in a Chinese widget. Other text is returned trimmed, whatever the language.
TEST(PickWidgetLocalizedText, OfflineMessage) {
  const std::string zh_default = "客服暂时离线，请留言";
  const std::string english = "Agents are offline. Please leave a message.";
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"en widget, stored Chinese default", R"({"widget_locale":"en"})", english},
      {"en widget, default with blanks around", R"({"widget_locale":"en","offline_message":"  客服暂时离线，请留言 "})",
       english},
      {"en widget, empty stored", R"({"widget_locale":"en","offline_message":""})", english},
      {"en widget, null stored", R"({"widget_locale":"en","offline_message":null})", english},
      {"zh widget, English text stored", R"({"widget_locale":"zh","offline_message":"Agents are offline. Please leave a message."})",
       zh_default},
      {"zh widget, empty stored", R"({"offline_message":"   "})", zh_default},
      {"auto widget is Chinese on the server", R"({"widget_locale":"auto","offline_message":"Agents are offline. Please leave a message."})",
       zh_default},
      {"custom text in en", R"({"widget_locale":"en","offline_message":"Back at 9, leave a note"})",
       "Back at 9, leave a note"},
      {"custom text in zh", R"({"widget_locale":"zh","offline_message":"九点回来"})", "九点回来"},
      {"custom text trimmed", R"({"offline_message":"  九点回来\n"})", "九点回来"},
  };
  for (const auto& c : cases) {
    // The merge runs first, so rows without widget_locale are Chinese widgets by default.
    EXPECT_EQ(PickWidgetLocalizedText(WidgetConfigJSON(c.config), "offline_message"), c.want) << c.name;
  }
  // The null object skips the merge, so here the picker has to supply the default by itself.
  EXPECT_EQ(PickWidgetLocalizedText(json(), "offline_message"), zh_default) << "no settings: the defaults";
}

TEST(PickWidgetLocalizedText, KeysWithoutEnglishText) {
  // The empty widget_title is a present key, so the merge keeps it and the fallback happens only
  // in the picker. "n" is not a default key and passes through as a number.
  const json en = WidgetConfigJSON(R"({"widget_locale":"en","widget_title":"","welcome_message":"Hi","n":5})");
  EXPECT_EQ(PickWidgetLocalizedText(en, "widget_title"), "在线客服") << "no English text: the default";
  EXPECT_EQ(PickWidgetLocalizedText(en, "welcome_message"), "Hi");
  EXPECT_EQ(PickWidgetLocalizedText(en, "n"), "5") << "a number is printed";
  EXPECT_EQ(PickWidgetLocalizedText(en, "no_such_key"), "");
}

TEST(WidgetStatusMessage, StatesByLanguage) {
  const json zh = WidgetConfigJSON("");
  const json en = WidgetConfigJSON(R"({"widget_locale":"en"})");
  const json en_custom = WidgetConfigJSON(R"({"widget_locale":"en","offline_message":"Gone fishing"})");
  EXPECT_EQ(WidgetStatusMessage(zh, "queued"), "正在排队，请稍候…");
  EXPECT_EQ(WidgetStatusMessage(zh, "active"), "客服已接入");
  EXPECT_EQ(WidgetStatusMessage(zh, "online"), "客服在线，欢迎咨询");
  EXPECT_EQ(WidgetStatusMessage(zh, "offline"), "客服暂时离线，请留言");
  EXPECT_EQ(WidgetStatusMessage(en, "queued"), "Waiting in queue…");
  EXPECT_EQ(WidgetStatusMessage(en, "active"), "Agent connected");
  EXPECT_EQ(WidgetStatusMessage(en, "online"), "Agents online — ask us anything");
  EXPECT_EQ(WidgetStatusMessage(en, "offline"), "Agents are offline. Please leave a message.");
  // The offline state goes through the customizable offline_message, so stored text replaces the
  // built-in sentence.
  EXPECT_EQ(WidgetStatusMessage(en_custom, "offline"), "Gone fishing");
  // An unknown state yields an empty string, not the text of some other state.
  EXPECT_EQ(WidgetStatusMessage(en, "closed"), "");
  EXPECT_EQ(WidgetStatusMessage(en, "Queued"), "") << "states are compared exactly";
}

TEST(ParseAllowedDomains, JsonArrayAndLinesAgree) {
  const std::vector<std::string> want = {"shop.test", "*.example.test", "app.test:8080"};
  EXPECT_EQ(ParseAllowedDomains(R"(["shop.test","*.example.test","app.test:8080"])"), want);
  // In the line form each line is trimmed, which also removes the "\r", and blank lines add no
  // entry.
  EXPECT_EQ(ParseAllowedDomains("shop.test\n  *.example.test \r\n\n   \napp.test:8080\n"), want);
}

TEST(ParseAllowedDomains, Cases) {
  using List = std::vector<std::string>;
  EXPECT_EQ(ParseAllowedDomains(""), List{});
  EXPECT_EQ(ParseAllowedDomains("  \n "), List{});
  EXPECT_EQ(ParseAllowedDomains("null"), List{});
  EXPECT_EQ(ParseAllowedDomains("[]"), List{});
  EXPECT_EQ(ParseAllowedDomains(R"([" Shop.test "])"), List{" Shop.test "}) << "array items as stored";
  // One item that is not a string turns the whole text over to line parsing. The text has a single
  // line, so it comes back unchanged as a single entry, and "a.test" is not picked out of it.
  EXPECT_EQ(ParseAllowedDomains(R"([1, "a.test"])"), List{R"([1, "a.test"])"}) << "not all strings: lines";
  EXPECT_EQ(ParseAllowedDomains(R"({"a":"b"})"), List{R"({"a":"b"})"});
  EXPECT_EQ(ParseAllowedDomains("one.test"), List{"one.test"});
}

TEST(HostAllowed, Patterns) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string host;
    bool want;
  };
  // The suffix has to start at a dot: "myshop.test" ends in "shop.test" but not in ".shop.test",
  // so it is refused.
  const std::vector<std::string> wild = {"*.shop.test"};
  // An empty list and a list of blanks mean opposite things: the first allows every host, the
  // second none. Dropping blank patterns before testing for an empty list would turn the second
  // into the first. A port is part of the compared text, so "shop.test:8080" and "shop.test" do
  // not match each other.
  const std::vector<Case> cases = {
      {"empty list allows all", {}, "evil.test", true},
      {"wildcard: the domain itself", wild, "shop.test", true},
      {"wildcard: a subdomain", wild, "www.shop.test", true},
      {"wildcard: a deeper subdomain", wild, "a.b.shop.test", true},
      {"wildcard: not a look-alike", wild, "myshop.test", false},
      {"wildcard: a port needs the pattern to name it", wild, "shop.test:8080", false},
      {"wildcard: subdomain with port", wild, "a.shop.test:8080", false},
      {"case and blanks ignored", {"  *.Shop.TEST "}, " A.SHOP.test ", true},
      {"plain host: exact", {"shop.test"}, "shop.test", true},
      {"plain host: no subdomains, www neither", {"shop.test"}, "www.shop.test", false},
      {"host with port pattern", {"shop.test:8080"}, "shop.test:8080", true},
      {"host with port pattern, other port", {"shop.test:8080"}, "shop.test:8081", false},
      {"port pattern does not allow the bare host", {"shop.test:8080"}, "shop.test", false},
      {"pattern with scheme never matches", {"https://shop.test"}, "shop.test", false},
      {"pattern with path never matches", {"shop.test/"}, "shop.test", false},
      {"blank patterns skipped, others still tested", {"", "  ", "ok.test"}, "ok.test", true},
      {"only blank patterns allow nothing", {"", " "}, "ok.test", false},
      {"wildcard does not match unrelated suffix", wild, "shop.test.evil.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host, c.patterns), c.want) << c.name;
}

TEST(GenerateVisitorToken, LowerHexOf16RandomBytes) {
  std::set<std::string> seen;
  // 16 bytes at two hex digits each give 32 characters. With 128 random bits a repeat within 200
  // tokens is practically impossible, so a set smaller than 200 points to a broken generator.
  for (int i = 0; i < 200; ++i) {
    const std::string token = GenerateVisitorToken();
    ASSERT_EQ(token.size(), 32u);
    for (char c : token) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MaskIP, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7", "203.0.*.*"},
      {"  10.1.2.3 ", "10.1.*.*"},
      {"2001:db8::1", "2001:db8::1"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"", ""},
      {"   ", ""},
      {"unknown", "unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskIP(in), want) << in;
}

}  // namespace
}  // namespace quendal
