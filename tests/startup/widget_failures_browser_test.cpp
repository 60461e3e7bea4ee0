// The chat widget when it cannot reach an agent, in headless Chromium
// (tests/browser/widget_failures.mjs): the real program on the test database
// and shop pages of another origin, one of a site whose allowed domains
// leave the page out (the host without its port), one of a site open to
// every host. Here: the refused page stored nothing, and every message the
// widget showed as stored is in the database exactly once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "services/sites/site_keys.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

TEST(WidgetFailuresBrowser, RefusedDomainAndLostServerLeaveNothingPending) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto owner = testing::AddLoggedInUser(**db, "failures_owner", "failures@example.com", "trial", "failures-login");
  ASSERT_TRUE(owner.ok()) << owner.error().message;

  testing::TempDir tmp("quendal-widget-failures");
  const uint16_t page_port = testing::FreePort();
  testing::InstalledProgram program("quendal-widget-failures-root", tdb->settings());
  const std::string config = "{\"widget_locale\":\"en\"}";
  auto refused = testing::AddShopSite(**db, *owner, "Refused Shop", "[\"127.0.0.1\"]", config);
  auto open = testing::AddShopSite(**db, *owner, "Open Shop", "", config);
  ASSERT_TRUE(refused.ok() && open.ok());
  fs::create_directories(tmp.path() / "pages");
  for (const auto& [name, site] : std::map<std::string, testing::AddedSite>{{"refused", *refused}, {"open", *open}}) {
    std::ofstream(tmp.path() / "pages" / (name + ".html"))
        << testing::ShopPageHtml("Shop", BuildSiteEmbedCode(program.base(), site.key, config), site.secret);
  }

  const nlohmann::json fixture = {{"base", program.base()},
                                  {"pageDir", (tmp.path() / "pages").string()},
                                  {"pagePort", page_port},
                                  {"refusedPage", "refused"},
                                  {"refusedKey", refused->key},
                                  {"openPage", "open"}};
  ASSERT_TRUE(program.StartServing()) << program.log();
  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/widget_failures.mjs", fixture, tmp.path(), std::chrono::seconds(180));
  ASSERT_EQ(run.status, 0) << run.log << "\n--- server log ---\n" << program.log();
  std::cout << run.log;

  auto none = (*db)->GetAllPrepared("SELECT id FROM qd_sessions WHERE site_id = ?", {refused->id});
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->empty()) << "the refused page opened a chat";

  const nlohmann::json result = nlohmann::json::parse(run.result, nullptr, false);
  ASSERT_TRUE(result.is_object()) << run.result;
  auto rows = (*db)->GetAllPrepared(
      "SELECT m.content FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id "
      "WHERE s.site_id = ? AND m.sender_type = 1 ORDER BY m.id",
      {open->id});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  std::vector<std::string> stored;
  for (const DbRow& row : *rows) stored.push_back(RowText(row, "content"));
  EXPECT_EQ(stored, result["stored"].get<std::vector<std::string>>());
}

}  // namespace
}  // namespace quendal
