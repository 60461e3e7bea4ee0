// The compliance notices: the settings file, validation, the page view and
// the privacy-page sections.
#include "services/pages/compliance.h"

#include <gtest/gtest.h>

#include "config/file_util.h"
#include "services/account_test_env.h"
#include "services/pages/page_decorations.h"

namespace quendal {
namespace {

// Each test gets a temporary configuration folder. The settings are cached in the process, so the
// cache is cleared before and after each test, or one test's settings would show up in the next.
class ComplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Load("k");
    ResetComplianceCacheForTesting();
  }
  void TearDown() override { ResetComplianceCacheForTesting(); }
  testing::TempConfig config_;
};

TEST_F(ComplianceTest, OffWithoutAFileAndTheSectionsAreAlwaysStripped) {
  EXPECT_FALSE(CompliancePublicViewForTemplate().show_footer);
  EXPECT_FALSE(LoadComplianceSettings().enabled);
  // The first section mixes upper case, single quotes, spaces around the equals sign and a line
  // break, all of which the matching must tolerate. The line break left before it is trimmed as
  // well.
  const std::string body = "<p>Policy</p>\n<SECTION class='x' ID = 'ccpa'><h2>Old</h2>\n<p>x</p></section>"
                           "<section id=\"data-rights\">y</section>";
  EXPECT_EQ(ApplyComplianceToPrivacyBody(body), "<p>Policy</p>");
  // Only the two known section ids are removed; a section with another id stays as it is.
  EXPECT_EQ(StripCompliancePrivacySections("<section id=\"other\">k</section>"), "<section id=\"other\">k</section>");
}

TEST_F(ComplianceTest, SavingBlanksStoresTheDefaultsAndSwitchesTheNoticesOn) {
  // A field of spaces counts as blank, just like an empty one, and is replaced by the packaged
  // default.
  ASSERT_TRUE(SaveComplianceSettings(ParseComplianceSettingsFromForm(true, " ", "", "", "", "", "", "", "")));
  const ComplianceSettings s = LoadComplianceSettings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.gdpr_link, PackagedComplianceDefaults().gdpr_link);
  Result<std::string> file = ReadWholeFile(config_.dir() + "/cache/compliance_settings.json");
  ASSERT_TRUE(file.ok());
  // The exact start pins the two-space indent and the key order, and the next check pins that no
  // newline ends the file.
  EXPECT_TRUE(file->starts_with("{\n  \"enabled\": true,\n  \"gdpr_link\": ")) << *file;
  EXPECT_NE(file->back(), '\n');
  const CompliancePublicView view = CompliancePublicViewForTemplate();
  EXPECT_TRUE(view.show_footer && view.show_cookie_consent);
  EXPECT_EQ(view.cookie_title, s.cookie_title);
  EXPECT_EQ(ApplyComplianceToPrivacyBody("<p>Policy</p>"),
            "<p>Policy</p>\n" + BuildCompliancePrivacySectionsHTML(s));
}

TEST_F(ComplianceTest, ValidationAndSections) {
  ComplianceSettings s = ParseComplianceSettingsFromForm(true, "L", "T", "<p>g</p>", "L", "T", "<p>c</p>", "T", "");
  // Each case changes one field of a valid form. A body that is only a script fails as empty, so
  // cleaning comes before the emptiness check. The cookie text pair marks its limit: 960
  // characters pass and 961 fail.
  const std::vector<std::pair<std::function<void(ComplianceSettings&)>, std::string>> cases = {
      {[](ComplianceSettings& x) { x.gdpr_body = "<script>x()</script>"; }, "正文不能为空"},
      {[](ComplianceSettings& x) { x.ccpa_body = std::string(32769, 'x'); }, "正文过长"},
      {[](ComplianceSettings& x) { x.cookie_body = std::string(961, 'x'); }, "内容过长"},
      {[](ComplianceSettings& x) { x.gdpr_link = std::string(81, 'x'); }, "内容过长"},
      {[](ComplianceSettings& x) { x.cookie_body = std::string(960, 'x'); }, ""},
  };
  for (const auto& [change, want] : cases) {
    ComplianceSettings c = s;
    change(c);
    Status st = SaveComplianceSettings(c);
    // A successful status has no error to read, so success is written as an empty message.
    EXPECT_EQ(st ? std::string() : st.error().message, want);
  }
  s.gdpr_title = "<b>Rights</b>";
  s.gdpr_body = "<p><em>kept</em></p>";
  // Titles are plain text and get escaped, while bodies are HTML and keep their tags.
  EXPECT_EQ(BuildCompliancePrivacySectionsHTML(s),
            "<section id=\"data-rights\"><h2>&lt;b&gt;Rights&lt;/b&gt;</h2><p><em>kept</em></p></section>"
            "<section id=\"ccpa\"><h2>T</h2><p>c</p></section>");
  s.enabled = false;
  EXPECT_EQ(BuildCompliancePrivacySectionsHTML(s), "");
}

}  // namespace
}  // namespace quendal
