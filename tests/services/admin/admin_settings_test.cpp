// The installation settings save and the custom HTML store: every refusal
// leaves both files as they were, a valid save lands in the live
// configuration, config.json and cache/site_embed.json, and the custom HTML
// validators keep to their rules.
#include "services/admin/admin_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "services/chat_test_env.h"
#include "services/pages/site_embed_store.h"

namespace quendal {
namespace {

// Settings are saved through SaveAdminSettings, and the outcome is then looked up in every place
// it should reach: the live configuration, the bytes of config.json, the custom HTML held in
// memory and its cache file. The custom HTML store outlives a single test, so the fixture resets
// it before and after each one. Refusals are checked by comparing file bytes with a copy taken
// beforehand, which is why ReadFile opens in binary mode; it gives an empty string for a file that
// cannot be opened. The last two tests call the HTML validators directly and need neither database
// nor fixture.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AdminSettingsTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // HTML left in the store by an earlier test would break the checks that expect an empty
    // head_html after a refusal.
    ResetSiteEmbedForTesting();
  }
  void TearDown() override {
    ResetSiteEmbedForTesting();
    ChatDbTest::TearDown();
  }
  // A form that passes every rule, so a test that changes one field knows that field caused the
  // refusal. Two values are there to be normalised on saving: the name has outer spaces and the
  // language is the short code zh.
  static AdminSettingsInput Valid() {
    return {.app_name = " My desk ", .app_keywords = "chat", .app_description = "d", .register_enabled = true,
            .custom_meta_html = "<meta name=\"a\" content=\"b\">", .custom_footer_html = "<p>f</p>",
            .language_default = "zh"};
  }
  std::string ConfigBytes() { return ReadFile(config_.dir() + "/config.json"); }
};

TEST_F(AdminSettingsTest, EveryRefusalWritesNothing) {
  const std::string before = ConfigBytes();
  struct Case {
    std::string name;
    AdminSettingsInput input;
    std::string want;
  };
  std::vector<Case> cases;
  // Each call starts from a fresh Valid() and changes only that copy, so one case never carries
  // over the bad value of another.
  auto with = [](auto change) {
    AdminSettingsInput in = Valid();
    change(in);
    return in;
  };
  // The limit counts characters, not bytes: the character used takes three bytes in UTF-8, so 65
  // of them are 195 bytes. The counterpart at the end of the test accepts 64 of them, 192 bytes.
  cases.push_back({"name of 65 runes", with([](auto& in) {
                     in.app_name.clear();
                     for (int i = 0; i < 65; ++i) in.app_name += "名";
                   }), std::string(kSettingsErrNameTooLong)});
  cases.push_back({"keywords", with([](auto& in) { in.app_keywords = std::string(257, 'k'); }),
                   std::string(kSettingsErrKeywordsTooLong)});
  cases.push_back({"description", with([](auto& in) { in.app_description = std::string(513, 'd'); }),
                   std::string(kSettingsErrDescTooLong)});
  // The message has two parts: a prefix that says which field was wrong, and the validator's own
  // text, which HeadHTMLRules checks without the prefix.
  cases.push_back({"script in the head", with([](auto& in) { in.custom_meta_html = "<script>x</script>"; }),
                   "meta HTML validation failed: only <meta>, <link> tags and HTML comments are allowed in head meta HTML"});
  cases.push_back({"event attribute in the footer",
                   with([](auto& in) { in.custom_footer_html = "<div onclick=\"x()\">a</div>"; }),
                   "footer HTML validation failed: inline event attributes are not allowed"});
  // The language is checked last in the form, yet the custom HTML of the
  // same form is not stored either.
  cases.push_back({"no such language", with([](auto& in) { in.language_default = "xx"; }),
                   std::string(kSettingsErrLangMissing)});
  // The cases share one configuration and one copy of the file without a reset in between. That
  // works only because a refusal must change nothing; a case that wrote something would fail here
  // and could upset the ones after it.
  for (const Case& c : cases) {
    Status st = SaveAdminSettings(c.input);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
    EXPECT_EQ(ConfigBytes(), before) << c.name;
    // No save has succeeded yet, so the mere existence of the cache file would prove a write.
    EXPECT_FALSE(std::filesystem::exists(kSiteEmbedFile)) << c.name;
    EXPECT_EQ(GetSiteEmbed().head_html, "") << c.name;
  }
  AdminSettingsInput chinese = Valid();
  chinese.app_name.clear();
  for (int i = 0; i < 64; ++i) chinese.app_name += "名";
  EXPECT_TRUE(SaveAdminSettings(chinese).ok()) << "64 runes, whatever their bytes";
}

TEST_F(AdminSettingsTest, AValidSaveIsLiveAndOnDisk) {
  AdminSettingsInput in = Valid();
  // Four numbers are below their useful range. Three are raised to 1 on saving, but the monthly
  // session limit is stored as -4, so code that reads it must cope with values of 0 and below.
  in.default_max_sites = -4;
  in.default_max_sessions_month = -4;
  in.widget_max_init_per_minute = 0;
  in.visitor_events_retention_days = 0;
  in.language_enable_switch = true;
  ASSERT_TRUE(SaveAdminSettings(in).ok());

  const ConfigPtr c = GetConfig();
  EXPECT_EQ(c->app.name, "My desk");
  EXPECT_EQ(c->app.register_enabled, std::optional<bool>(true));
  EXPECT_EQ(c->quota.default_max_sites, 1);
  EXPECT_EQ(c->quota.default_max_sessions_month, -4) << "stored as given";
  EXPECT_EQ(c->widget.max_init_per_minute_per_ip, 1);
  EXPECT_EQ(c->visitor.events_retention_days, 1);
  // The short code zh is stored as zh-cn, one of the two codes in the available list.
  EXPECT_EQ(c->language.default_code, "zh-cn");
  EXPECT_TRUE(c->language.enable_switch);
  EXPECT_EQ(c->language.available, (std::vector<std::string>{"en", "zh-cn"}));
  const std::string file = ConfigBytes();
  EXPECT_NE(file.find("\"My desk\""), std::string::npos);
  EXPECT_EQ(GetSiteEmbed().head_html, "<meta name=\"a\" content=\"b\">");
  EXPECT_NE(ReadFile(std::string(kSiteEmbedFile)).find("custom_footer_html"), std::string::npos);

  const nlohmann::json page = AdminSettingsPageData();
  // The page does not show the stored -4 but puts the default in its place, so the form and the
  // live configuration can differ for this field.
  EXPECT_EQ(page["DefaultMaxSessionsMonth"], kDefaultMaxSessionsMonth) << "only values above 0 are shown";
  EXPECT_EQ(page["CustomFooterHTML"], "<p>f</p>");

  // The store reads back what it wrote at the next start.
  ResetSiteEmbedForTesting();
  // The reset has emptied the memory, so the footer checked next can only have come from the file.
  ASSERT_TRUE(LoadSiteEmbedCache().ok());
  EXPECT_EQ(GetSiteEmbed().footer_html, "<p>f</p>");
}

TEST_F(AdminSettingsTest, AFailedWriteIsReportedAndThePageShowsWhatIsInForce) {
  // This first save puts known values in force; without it there would be no earlier head HTML for
  // the failed save to preserve.
  ASSERT_TRUE(SaveAdminSettings(Valid()).ok());
  // The cache directory cannot be made: the configuration's side file and
  // the custom HTML cannot be written.
  std::filesystem::remove_all("cache");
  // A plain file now holds the name the directory needs, so creating the directory fails whatever
  // permissions the test runs with.
  std::ofstream("cache") << "not a directory";
  AdminSettingsInput next = Valid();
  next.app_name = "Second";
  next.custom_meta_html = "<meta name=\"second\">";
  Status st = SaveAdminSettings(next);
  ASSERT_FALSE(st.ok()) << "a failed write is no success";
  // The error has to name the path, so that an administrator can tell which write failed.
  EXPECT_NE(st.error().message.find("cache"), std::string::npos) << st.error().message;
  // The configuration's change stays live (its store's contract); the head
  // HTML, never written, stays as it was.
  const nlohmann::json page = AdminSettingsPageData();
  EXPECT_EQ(page["AppName"], "Second");
  EXPECT_EQ(page["CustomMetaHTML"], "<meta name=\"a\" content=\"b\">");
  // The path is relative to the working directory, so the file left here would block later tests
  // that need a real cache directory.
  std::filesystem::remove("cache");
}

TEST(SiteEmbedTest, HeadHTMLRules) {
  Result<std::string> normal =
      SanitizeCustomMetaHTML("<meta name=\"v\" content=\"1\">\n\n<link rel=\"icon\" href=\"/x.png\">\n\n<!-- c -->");
  ASSERT_TRUE(normal.ok());
  // The blank lines between the tags are reduced to single line breaks; the tags and the comment
  // come through unchanged.
  EXPECT_EQ(*normal, "<meta name=\"v\" content=\"1\">\n<link rel=\"icon\" href=\"/x.png\">\n<!-- c -->");
  const std::string only = "only <meta>, <link> tags and HTML comments are allowed in head meta HTML";
  const std::string text_left = "head meta HTML must contain only meta/link tags and comments";
  const std::string url = "resource URLs must use http(s), //, or site-relative paths";
  // Each input is paired with the exact message of the rule that refuses it. A comment with >
  // inside is refused as leftover text. The string with a zero byte is built with an explicit
  // length, because a plain C string would end at that byte and never reach the control character
  // rule. The long tag has 8209 characters: 8192 for the value and 17 around it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"<style>a{}</style>", only},
      {"hello <meta name=\"a\">", text_left},
      {"<!-- a > b -->", text_left},
      {"<link rel=\"x\" href=\"file.css\">", url},
      {"<link href=\"mailto:a@b\">", url},
      {std::string("<meta name=\"a\"\0>", 17), "illegal control characters are not allowed"},
      {"<meta content=\"" + std::string(8192, 'a') + "\">", "content exceeds max length (8192 characters)"},
  };
  for (const auto& [in, want] : refused) {
    Result<std::string> r = SanitizeCustomMetaHTML(in);
    // Only the first 40 characters are printed, so a failure on the oversized input stays
    // readable.
    ASSERT_FALSE(r.ok()) << in.substr(0, 40);
    EXPECT_EQ(r.error().message, want) << in.substr(0, 40);
  }
  // A link to a fragment of the page passes too, although the refusal text does not list it.
  EXPECT_TRUE(SanitizeCustomMetaHTML("<link href=\"#top\">").ok());
}

TEST(SiteEmbedTest, FooterHTMLExemptsScriptBodiesOnly) {
  // Inside a script body a bare < and the text javascript: are allowed. The exemption does not
  // extend to the tag's attributes: a relative src is refused below, while a full https address
  // passes.
  EXPECT_TRUE(SanitizeCustomFooterHTML("<script>if (a < b) { x = 'javascript:'; }</script>").ok());
  EXPECT_TRUE(SanitizeCustomFooterHTML("<script src=\"https://cdn.example.com/a.js\"></script>").ok());
  // Exactly 32768 characters still pass; the last refused case has one more.
  EXPECT_TRUE(SanitizeCustomFooterHTML(std::string(32768, 'a')).ok());
  const std::vector<std::string> refused = {
      "<div onclick=\"x()\">a</div>", "<iframe src=\"https://e.com\"></iframe>", "<form></form>", "<svg></svg>",
      "<script src=\"a.js\"></script>", std::string(32769, 'a')};
  for (const std::string& in : refused) EXPECT_FALSE(SanitizeCustomFooterHTML(in).ok()) << in.substr(0, 40);
}

}  // namespace
}  // namespace quendal
