// An older installation's footer code kept in config.json: the first start
// moves it into the footer HTML of the public pages and out of the
// configuration, and a footer the administrator blanks stays blank at the
// next start.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/program_runner.h"
#include "support/raw_http.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::Slurp;

constexpr const char* kLegacyCode = "<div id=\"qdLegacyFooter\">legacy footer</div>";

TEST(LegacyFooterStart, ConfigCodeReachesTheFooterAtTheFirstStartAndOnlyThen) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  testing::ServedProgram site("quendal-legacy-footer", {"template", "static", "language"});
  site.WriteLock();
  std::string config = testing::ConfigJson(site.port(), testing::DatabaseJson(tdb->settings()));
  const std::string app = "\"app\":{\"site_url_secret\":\"s3cret\"";
  ASSERT_NE(config.find(app), std::string::npos);
  config.replace(config.find(app), app.size(),
                 app + ",\"footer_embed_code\":\"<div id=\\\"qdLegacyFooter\\\">legacy footer</div>\"");
  site.WriteConfig(config);

  ASSERT_TRUE(site.StartServing()) << site.log();
  auto home = Fetch(site.port(), "GET", "/", {{"Accept", "text/html"}});
  ASSERT_TRUE(home);
  EXPECT_NE(home->body.find(kLegacyCode), std::string::npos) << site.log();
  EXPECT_EQ(Slurp(site.root() / "config.json").find("footer_embed_code"), std::string::npos);
  EXPECT_NE(Slurp(site.root() / "cache/site_embed.json").find("qdLegacyFooter"), std::string::npos);
  EXPECT_FALSE(fs::exists(site.root() / "cache/footer_embed.json"));
  site.Stop();

  // The administrator blanks the footer (as the settings save writes it).
  site.WriteFile("cache/site_embed.json", "{\n  \"custom_meta_html\": \"\",\n  \"custom_footer_html\": \"\"\n}\n");
  ASSERT_TRUE(site.StartServing()) << site.log();
  auto again = Fetch(site.port(), "GET", "/", {{"Accept", "text/html"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body.find("qdLegacyFooter"), std::string::npos);
  site.Stop();
}

}  // namespace
}  // namespace quendal
