// The footer code of older installations: it reaches the footer HTML at the
// start that finds it, once, and a footer blanked afterwards stays blank.
#include "services/pages/site_embed_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/account_test_env.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

class LegacyFooterTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSiteEmbedForTesting(); }
  void TearDown() override { ResetSiteEmbedForTesting(); }
  testing::TempConfig dir_;  // the working directory, as at start-up
};

TEST_F(LegacyFooterTest, ConfigCodeIsAdoptedAtTheSameStartAndOnlyOnce) {
  MigrateFooterEmbedFromConfig("  <div id=\"legacy\">old</div>  ");
  ASSERT_TRUE(fs::exists(FooterEmbedCachePath()));
  ASSERT_TRUE(LoadSiteEmbedCache().ok());
  EXPECT_EQ(GetSiteEmbed().footer_html, "<div id=\"legacy\">old</div>");
  EXPECT_FALSE(fs::exists(FooterEmbedCachePath()));
  EXPECT_TRUE(fs::exists(FooterEmbedCachePath() + ".adopted"));

  // The administrator blanks the footer; the next start keeps it blank.
  ASSERT_TRUE(SaveSiteEmbed("", "").ok());
  ResetSiteEmbedForTesting();
  ASSERT_TRUE(LoadSiteEmbedCache().ok());
  EXPECT_EQ(GetSiteEmbed().footer_html, "");
}

TEST_F(LegacyFooterTest, ExistingFooterWinsAndTheLegacyFileIsSetAsideAnyway) {
  ASSERT_TRUE(SaveSiteEmbed("", "<p>current</p>").ok());
  ASSERT_TRUE(SaveFooterEmbedCode("<p>legacy</p>").ok());
  // A second migration does not overwrite a legacy file that exists.
  MigrateFooterEmbedFromConfig("<p>newer</p>");
  ResetSiteEmbedForTesting();
  ASSERT_TRUE(LoadSiteEmbedCache().ok());
  EXPECT_EQ(GetSiteEmbed().footer_html, "<p>current</p>");
  EXPECT_FALSE(fs::exists(FooterEmbedCachePath()));

  // The older companion file stops a migration.
  std::ofstream(FooterEmbedLegacyCachePath()) << "x";
  MigrateFooterEmbedFromConfig("<p>code</p>");
  EXPECT_FALSE(fs::exists(FooterEmbedCachePath()));

  EXPECT_FALSE(SaveFooterEmbedCode(std::string(kLegacyFooterCodeMaxBytes + 1, 'a')).ok());
  ASSERT_TRUE(SaveFooterEmbedCode(std::string(kLegacyFooterCodeMaxBytes, 'a')).ok());
  EXPECT_FALSE(fs::exists(FooterEmbedLegacyCachePath()));
  ASSERT_TRUE(SaveFooterEmbedCode("  ").ok());
  EXPECT_FALSE(fs::exists(FooterEmbedCachePath()));
}

TEST_F(LegacyFooterTest, AMissingFileGivesTwoEmptyTexts) {
  ASSERT_TRUE(LoadSiteEmbedCache().ok());
  EXPECT_EQ(GetSiteEmbed().head_html, "");
  EXPECT_EQ(GetSiteEmbed().footer_html, "");
}

}  // namespace
}  // namespace quendal
