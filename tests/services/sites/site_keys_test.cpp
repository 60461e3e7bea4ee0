/*
 * Checks the shape of new site keys and secrets, and follows an owner's position settings from the
 * form into the embed code. Form values are normalised to CSS lengths and stored in the settings
 * JSON; the position block is then written from that JSON as JavaScript string literals. The last
 * test takes the whole snippet apart: settings object, queue for early calls, position, and one
 * line that declares the shared script loader and calls it. The tests share no state and can run
 * in any order.
 */
#include "services/sites/site_keys.h"

#include <gtest/gtest.h>

#include "services/sites/script_loader.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

// An empty string passes, so the callers check the length separately.
bool LowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(SiteKeys, KeysAndSecretsAreFreshLowerHex) {
  const std::string a = GenerateSiteKey();
  const std::string b = GenerateSiteKey();
  EXPECT_NE(a, b);
  for (const std::string& k : {a, b}) {
    // The size is asserted first because substr throws when the text is shorter than the offset.
    // The 35 characters are the 11 of the prefix and 24 hex digits.
    ASSERT_EQ(k.size(), 35u);
    EXPECT_TRUE(k.starts_with("sk_quendal_"));
    EXPECT_TRUE(LowerHex(k.substr(11))) << k;
  }
  const std::string s = GenerateSiteSecret();
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(LowerHex(s));
  EXPECT_NE(s, GenerateSiteSecret());
}

// Only a complete bare number gains "px": "12.5" does, while "12." and "12 px" stay as typed. The
// number is read from the leading digits, so "3em" gives 3 and "12." gives 12; a minus sign or a
// word gives an empty text.
TEST(SiteKeys, CSSValues) {
  struct Case {
    std::string in, normalised, number;
  };
  for (const Case& c : std::vector<Case>{
           {" 12 ", "12px", "12"},
           {"12.5", "12.5px", "12.5"},
           {"3em", "3em", "3"},
           {"auto", "auto", ""},
           {"12 px", "12 px", "12"},
           {"   ", "", ""},
           {"20px", "20px", "20"},
           {"1.5rem", "1.5rem", "1.5"},
           {"-5px", "-5px", ""},
           {"12.", "12.", "12"},
           {"10%", "10%", "10"},
       }) {
    EXPECT_EQ(NormalizeCSSValue(c.in), c.normalised) << "[" << c.in << "]";
    EXPECT_EQ(CSSValueToNumber(c.in), c.number) << "[" << c.in << "]";
  }
}

TEST(SiteKeys, PositionFormFields) {
  nlohmann::json settings = WidgetConfigJSON("");
  settings["position_panel_bottom"] = "90px";
  // The arguments after the side are right, left, bottom and panel offset. Here only left is
  // given, so "15" becomes 15px, right and bottom keep their 20px, and the stored panel offset of
  // 90px is cleared.
  ApplyWidgetPositionForm(&settings, " LEFT ", "", "15", "", "");
  EXPECT_EQ(settings["position"], "left");
  EXPECT_EQ(settings["position_right"], "20px") << "an empty field keeps the stored value";
  EXPECT_EQ(settings["position_left"], "15px");
  EXPECT_EQ(settings["position_bottom"], "20px");
  EXPECT_EQ(settings["position_panel_bottom"], "") << "the panel offset is always replaced";

  // An unknown side becomes "right". The empty left field keeps the 15px from the first call,
  // which shows that the settings carry over between calls.
  ApplyWidgetPositionForm(&settings, "middle", "3em", "", "40", "80");
  EXPECT_EQ(settings["position"], "right");
  EXPECT_EQ(settings["position_right"], "3em");
  EXPECT_EQ(settings["position_left"], "15px");
  EXPECT_EQ(settings["position_bottom"], "40px");
  EXPECT_EQ(settings["position_panel_bottom"], "80px");

  ApplyWidgetPositionForm(nullptr, "left", "", "", "", "");  // nothing to change
}

TEST(SiteKeys, PositionBlock) {
  struct Case {
    std::string config, block;
  };
  // Empty or unreadable settings give the defaults, and an empty left offset falls back to 20px.
  // An explicit null is different from a missing field: its line is left out, so the block ends
  // after the right offset. A JSON number is accepted and gains its unit.
  for (const Case& c : std::vector<Case>{
           {"", "  right: \"20px\",\n  bottom: \"20px\""},
           {"not json", "  right: \"20px\",\n  bottom: \"20px\""},
           {R"({"position":"left","position_left":""})", "  side: \"left\",\n  left: \"20px\",\n  bottom: \"20px\""},
           {R"({"position_panel_bottom":"80"})", "  right: \"20px\",\n  bottom: \"20px\",\n  panelBottom: \"80px\""},
           {R"({"position_right":24,"position_bottom":null})", "  right: \"24px\""},
       }) {
    EXPECT_EQ(FormatEmbedPositionBlock(WidgetPositionSettingsFromJSON(c.config)), c.block) << c.config;
  }
}

TEST(SiteKeys, OwnerValuesCannotLeaveTheirStringLiterals) {
  const std::string config =
      R"({"position_right":"1px\";alert(1);//","position_bottom":"a\\\"b\nc","position_panel_bottom":"</script><script>x()</script>"})";
  const std::string code = BuildSiteEmbedCode("https://chat.example", "sk_quendal_abc", config);
  EXPECT_NE(code.find(R"(  right: "1px\";alert(1);//",)"), std::string::npos) << code;
  EXPECT_NE(code.find(R"(  bottom: "a\\\"b\nc",)"), std::string::npos) << code;
  EXPECT_NE(code.find(R"(  panelBottom: "\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e")"),
            std::string::npos)
      << code;
  // One script element, and no raw line break inside a value.
  EXPECT_EQ(code.find("</script>"), code.rfind("</script>"));
  // The first and the last match are at the same place, so the tag does not occur twice.
  EXPECT_EQ(code.find("<script>"), code.rfind("<script>"));

  EXPECT_EQ(JSStringLiteral("a\x01\x7f\xe2\x80\xa8\xe2\x80\xa9&\xff\tz"),
            "\"a\\u0001\\u007f\\u2028\\u2029\\u0026\\ufffd\\tz\"");
  EXPECT_EQ(JSStringLiteral("中文'"), "\"中文'\"");
}

// Blanks around the base address and all its trailing slashes are removed, so the path is joined
// with exactly one.
TEST(SiteKeys, LoaderURLAndSnippet) {
  EXPECT_EQ(SiteWidgetLoaderURL(" https://chat.example/// ", "sk_quendal_k"),
            "https://chat.example/widget/sk_quendal_k.js");
  EXPECT_EQ(SiteWidgetLoaderURL("https://chat.example", "sk_quendal_k"), "https://chat.example/widget/sk_quendal_k.js");

  const std::string code = BuildSiteEmbedCode("https://chat.example/", "sk_quendal_k", "");
  // What a page relies on before the widget runs: the settings object, the
  // stand-in that queues setUser, and the position.
  const std::string head =
      "<!-- Quendal Widget Code start -->\n<script>\nwindow.QuendalSettings = window.QuendalSettings || {};\n"
      "window.Quendal = window.Quendal || { q: [], setUser: function (u) { this.q.push(u); } };\n"
      "window.QuendalSettings.position = {\n  right: \"20px\",\n  bottom: \"20px\"\n};\n";
  // An assertion that stops the test, because the cut below starts at the length of this head and
  // would mean nothing if the code began differently.
  ASSERT_TRUE(code.starts_with(head)) << code;
  EXPECT_TRUE(code.ends_with("\n</script>\n<!-- Quendal Widget Code end -->")) << code;

  // Then one line: the loader declared inside a function of (window,
  // document) and called with the site's loader address and time limit.
  const std::string line = code.substr(head.size(), code.find('\n', head.size()) - head.size());
  EXPECT_TRUE(line.starts_with("(function(w,d){function " + std::string(kScriptLoaderFunction) + "(u,m){")) << line;
  EXPECT_TRUE(line.ends_with(std::string(kScriptLoaderFunction) + "(\"https://chat.example/widget/sk_quendal_k.js\"," +
                             std::to_string(kEmbedLoaderTimeoutMs) + ")})(window,document)"))
      << line;
  EXPECT_NE(line.find(ScriptLoaderFunctionJS()), std::string::npos) << "the shared loader, unmarked";
  // Searches the whole snippet, so no marker attribute may appear in it.
  EXPECT_EQ(code.find("data-"), std::string::npos);
  EXPECT_EQ(code.find("</script>"), code.rfind("</script>"));
}

}  // namespace
}  // namespace quendal
