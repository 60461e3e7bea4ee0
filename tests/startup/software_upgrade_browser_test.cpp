// The software-upgrade page in headless Chromium (tests/browser/software_upgrade.mjs)
// against the real program, whose update hub is a fake package server on the
// loopback address that the test build names (QUENDAL_OFFICIAL_HUB_OVERRIDE; a
// standard build has none and this test is skipped). The server trickles the
// package, so the page is seen mid-download; it is cancelled and resumed with
// a Range request, checked, deleted and fetched again, and a pending schema
// migration is applied from the page. Screenshots go to $QUENDAL_SCREENSHOTS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/browser_env.h"
#include "support/fake_hub.h"
#include "support/program_runner.h"
#include "support/test_db.h"

#ifndef QUENDAL_OFFICIAL_HUB_OVERRIDE
#define QUENDAL_OFFICIAL_HUB_OVERRIDE ""
#endif

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

constexpr const char* kPackage = "quendal-3.55.0.zip";

TEST(SoftwareUpgradeBrowser, ADownloadIsFollowedCancelledResumedAndCheckedInBothLanguages) {
  const std::string hub_base = QUENDAL_OFFICIAL_HUB_OVERRIDE;
  const std::string prefix = "http://127.0.0.1:";
  if (hub_base.rfind(prefix, 0) != 0) GTEST_SKIP() << "this build names no local test hub";
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;

  const std::string token = "software-upgrade-browser-login";
  auto admin = testing::AddLoggedInUser(*db, "site_admin", "admin@example.com", "", token);
  ASSERT_TRUE(admin.ok()) << admin.error().message;
  ASSERT_TRUE(db->UpdatePrepared("UPDATE qd_users SET role = 1 WHERE id = ?", {*admin}).ok());

  testing::InstalledProgram program("quendal-browser-ota", tdb->settings(), testing::kLanguageMenuOn);
  const fs::path offer = program.root() / "offer.bin";
  {
    std::string bytes(512 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(offer, std::ios::binary) << bytes;
  }
  const std::string sha = testing::FileSha256(offer.string());
  // Slow enough to be seen, cancelled and photographed while it runs.
  testing::FakePackageServer hub(
      offer.string(), {.trickle = std::chrono::milliseconds(100), .trickle_block = 8192},
      static_cast<uint16_t>(std::stoi(hub_base.substr(prefix.size()))));
  const nlohmann::json version = {{"current", "3.54.0"},
                                  {"latest", "3.55.0"},
                                  {"has_update", true},
                                  {"package_url", hub.URL(std::string("dl/") + kPackage)},
                                  {"package_filename", kPackage},
                                  {"package_sha256", sha},
                                  {"package_size", static_cast<int64_t>(fs::file_size(offer))},
                                  {"package_product", "quendal"}};
  hub.SetJSON("/api/v1/version", nlohmann::json{{"success", true}, {"message", ""}, {"data", version}}.dump());
  hub.SetJSON("/api/v1/notices", R"({"success":true,"data":[]})");

  ASSERT_TRUE(program.StartServing()) << program.log();
  // Added after the start, so that it is pending rather than applied at start.
  program.WriteFile("migrations/0001_ota_probe.mysql.sql", "CREATE TABLE __PREFIX__ota_probe (id INT);\n");

  const fs::path out = program.root() / "browser.log";
  const int rc = testing::RunNode("tests/browser/software_upgrade.mjs",
                                  {program.base(), testing::LoginCookie(token, *admin, "site_admin"), sha}, out);
  const std::string report = Slurp(out) + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(rc, 0) << report;
  // The second language's download is left in place, whole.
  EXPECT_EQ(testing::FileSha256((program.root() / kPackage).string()), sha) << report;
  EXPECT_FALSE(fs::exists(program.root() / (std::string(kPackage) + ".part")));
  // The cancelled download was resumed, not fetched again from the start.
  const auto ranges = hub.Ranges();
  EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [](const std::string& r) { return r.starts_with("bytes="); }))
      << report;
  EXPECT_TRUE(db->UpdatePrepared("INSERT INTO qd_ota_probe (id) VALUES (1)", {}).ok()) << report;
  (void)db->Close();
}

}  // namespace
}  // namespace quendal
