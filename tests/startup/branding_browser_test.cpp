// The installation's branding in headless Chromium (tests/browser/branding.mjs)
// against the real program: what the settings page's uploads and save leave
// in config.json and cache/, and that the pages show them. Screenshots go
// to $QUENDAL_SCREENSHOTS (build/screenshots by default).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"
#include "support/test_images.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

// Makes an administrator and three small images, hands their paths to the browser script, and
// after a zero exit reads config.json and the cache directory from the program's root. The
// configuration is checked first because the logo and favicon paths found in it lead to the files
// that must exist.
TEST(BrandingBrowser, UploadsAndTheSaveBrandEveryPage) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;
  const std::string token = "branding-browser-login";
  auto admin = testing::AddLoggedInUser(*db, "site_admin", "admin@example.com", "", token);
  ASSERT_TRUE(admin.ok()) << admin.error().message;
  ASSERT_TRUE(db->UpdatePrepared("UPDATE qd_users SET role = 1 WHERE id = ?", {*admin}).ok());

  testing::InstalledProgram program("quendal-browser-brand", tdb->settings(), testing::kLanguageMenuOn);
  const fs::path fixtures = program.root() / "fixtures";
  fs::create_directories(fixtures);
  std::ofstream(fixtures / "favicon.png", std::ios::binary) << testing::SolidPng(32, 32, 0xd9480f);
  // Both logos are 150 by 40 pixels and differ only in colour, so size cannot tell them apart.
  std::ofstream(fixtures / "logo.png", std::ios::binary) << testing::SolidPng(150, 40, 0x1d4ed8);
  std::ofstream(fixtures / "logo2.png", std::ios::binary) << testing::SolidPng(150, 40, 0x15803d);

  ASSERT_TRUE(program.StartServing()) << program.log();
  const fs::path out = program.root() / "browser.log";
  // The script takes its arguments by position: base address, login cookie, favicon, first logo,
  // second logo.
  const int rc = testing::RunNode("tests/browser/branding.mjs",
                                  {program.base(), testing::LoginCookie(token, *admin, "site_admin"),
                                   (fixtures / "favicon.png").string(), (fixtures / "logo.png").string(),
                                   (fixtures / "logo2.png").string()},
                                  out);
  const std::string report = Slurp(out) + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(rc, 0) << report;

  const nlohmann::json config = nlohmann::json::parse(Slurp((program.root() / "config.json").string()), nullptr, false);
  // A missing "app" section becomes an empty object, so the lookups below fall back to empty
  // strings and fail their checks.
  const nlohmann::json app = config.value("app", nlohmann::json::object());
  const std::string logo = app.value("logo", "");
  EXPECT_EQ(app.value("logo_type", ""), "image");
  // rfind with position 0 tests for a prefix, leaving the file extension open.
  EXPECT_EQ(logo.rfind("/cache/logo/site_logo.", 0), 0u) << logo;
  EXPECT_EQ(app.value("user_logo", ""), "Harbour Desk");
  EXPECT_EQ(app.value("user_logo_icon", ""), "bx-support");
  EXPECT_EQ(app.value("user_logo_icon_shape", ""), "circle");
  const std::string favicon = app.value("favicon_url", "");
  // substr(1) drops the leading slash. Joined as it stands, "/cache/x" would count as an absolute
  // path and replace the root.
  EXPECT_TRUE(fs::exists(program.root() / favicon.substr(1))) << favicon;
  // The saved logo and the newer unsaved upload, nothing else.
  int logos = 0;
  // Counts every entry whatever its name, so a stray leftover also breaks the total.
  for (const auto& e : fs::directory_iterator(program.root() / "cache/logo")) {
    ++logos;
    (void)e;
  }
  EXPECT_EQ(logos, 2);
  // The count alone would not show that the saved logo is one of the two.
  EXPECT_TRUE(fs::exists(program.root() / logo.substr(1)));
  (void)db->Close();
}

}  // namespace
}  // namespace quendal
