// The IP-database page in headless Chromium (tests/browser/ipgeo_upgrade.mjs)
// against the real program, whose update hub is a fake one on the loopback
// address that the test build names (QUENDAL_OFFICIAL_HUB_OVERRIDE; a
// standard build has none and this test is skipped). The page starts a v4
// download, shows it running and then installed; the new database is in
// service without a restart. The dashboard shows the hub's version prompt and
// its notices as text. Screenshots go to $QUENDAL_SCREENSHOTS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/browser_env.h"
#include "support/fake_hub.h"
#include "support/program_runner.h"
#include "support/test_db.h"
#include "support/xdb_writer.h"

#ifndef QUENDAL_OFFICIAL_HUB_OVERRIDE
#define QUENDAL_OFFICIAL_HUB_OVERRIDE ""
#endif

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

TEST(IpgeoUpgradeBrowser, ADownloadRunsAndEndsInstalledInBothLanguages) {
  const std::string hub_base = QUENDAL_OFFICIAL_HUB_OVERRIDE;
  const std::string prefix = "http://127.0.0.1:";
  if (hub_base.rfind(prefix, 0) != 0) GTEST_SKIP() << "this build names no local test hub";
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;

  const std::string token = "ipgeo-upgrade-browser-login";
  auto admin = testing::AddLoggedInUser(*db, "site_admin", "admin@example.com", "", token);
  ASSERT_TRUE(admin.ok()) << admin.error().message;
  ASSERT_TRUE(db->UpdatePrepared("UPDATE qd_users SET role = 1 WHERE id = ?", {*admin}).ok());

  testing::InstalledProgram program("quendal-browser-ipgeo", tdb->settings(), testing::kLanguageMenuOn);
  testing::FakeHub hub(static_cast<uint16_t>(std::stoi(hub_base.substr(prefix.size()))));
  const fs::path zip = program.root() / "offer.zip";
  const auto xdb = testing::BuildXdb({.ranges = {{"8.8.8.0", "8.8.8.255", "Newland|North|Port City|0|NL"}}});
  testing::WriteZip(zip.string(), {{"ip2region_v4.xdb", std::string(xdb.begin(), xdb.end())}});
  // The package is held back a while, so the page can be seen mid-download.
  hub.SetAnswer("/files/ip2region_v4.zip", {.delay = std::chrono::milliseconds(4000), .file = zip.string()});
  hub.SetEnvelope("/api/v1/ipgeo",
                  nlohmann::json{{"kind", "v4"},
                                 {"published_at", 1766000000},
                                 {"release_date", "2026-12-18"},
                                 {"filename", "ip2region_v4_20261218.zip"},
                                 {"package_url", hub.BaseURL() + "/files/ip2region_v4.zip"},
                                 {"sha256", testing::FileSha256(zip.string())},
                                 {"size_bytes", static_cast<int64_t>(fs::file_size(zip))},
                                 {"title", "IPv4 2026-12-18"}}
                      .dump());

  hub.SetAnswer("/api/v1/version", {.body = R"({"success":true,"message":"","data":{"current":"3.54.0",)"
                                             R"("has_update":true,"latest":"3.55.0"}})"});
  hub.SetAnswer("/api/v1/notices",
                {.body = R"J({"success":true,"data":[{"title":"<img src=x onerror=alert(1)>Maintenance window",)J"
                         R"J("content":"Hub <b>maintenance</b> on Sunday.","url":"javascript:alert(1)"},)J"
                         R"J({"title":"Release notes 3.55.0","url":"https://www.brenholt.com/notes"}]})J"});
  ASSERT_TRUE(program.StartServing()) << program.log();
  const fs::path out = program.root() / "browser.log";
  const int rc = testing::RunNode("tests/browser/ipgeo_upgrade.mjs",
                                  {program.base(), testing::LoginCookie(token, *admin, "site_admin")}, out);
  const std::string report = Slurp(out) + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(rc, 0) << report;
  EXPECT_TRUE(fs::exists(program.root() / "data/ip2region/ip2region_v4.xdb")) << report;
  EXPECT_TRUE(fs::exists(program.root() / "cache/ipgeo_meta.json")) << report;
  EXPECT_GE(hub.Count("/files/ip2region_v4.zip"), 1);
  // The skipped version is stored. (The count of version requests is not
  // checked here: other programs of a parallel run, built with the same hub
  // address, may ask this hub too.)
  EXPECT_GE(hub.Count("/api/v1/version"), 1);
  EXPECT_NE(Slurp(program.root() / "cache/version_dismiss.json").find("\"dismissed_version\": \"3.55.0\""),
            std::string::npos);
  (void)db->Close();
}

}  // namespace
}  // namespace quendal
