// The consoles on phones in headless Chromium (tests/browser/phone_layout.mjs):
// the real program on the test database, a visitor writing from a shop page
// on a phone, and the owner answering and going through the owner's pages on
// a phone of 360 and of 390 px. The script fails when a page scrolls sideways
// or a needed control is out of reach; here, each chat must have been taken
// and ended.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "services/chat/chat_types.h"
#include "services/sites/site_keys.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

TEST(PhoneLayoutBrowser, ConsolesFitPhonesAndEveryControlIsReachable) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  Result<std::string> token = GenerateToken();
  ASSERT_TRUE(token.ok());
  auto owner = testing::AddLoggedInUser(**db, "phone_owner", "phone@example.com", "trial", *token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE(testing::AddAgentRow(**db, *owner, "phone_owner").ok());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE((*db)->InsertPrepared("INSERT INTO qd_canned_replies (user_id, title, content, shortcut, sort_order, "
                                    "created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)",
                                    {*owner, "Opening hours and the shipping of international orders",
                                     "We answer every day from nine to six; international orders leave the "
                                     "warehouse within two working days and arrive within a week.",
                                     "hours", now, now})
                  .ok());

  testing::TempDir tmp("quendal-phone-layout");
  const uint16_t page_port = testing::FreePort();
  testing::InstalledProgram program("quendal-phone-layout-root", tdb->settings(), testing::kLanguageMenuOn);
  const std::string config = "{\"widget_locale\":\"en\"}";
  auto site = testing::AddShopSite(**db, *owner, "Linen Shop with a rather long name", "", config);
  ASSERT_TRUE(site.ok()) << site.error().message;
  fs::create_directories(tmp.path() / "pages");
  std::ofstream(tmp.path() / "pages" / "shop.html")
      << "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Shop</title></head>"
         "<body><h1>Linen</h1>\n"
      << BuildSiteEmbedCode(program.base(), site->key, config) << "\n</body></html>\n";

  const nlohmann::json fixture = {
      {"base", program.base()},
      {"pageDir", (tmp.path() / "pages").string()},
      {"pagePort", page_port},
      {"page", "shop"},
      {"login", {{"token", *token}, {"uid", *owner}, {"uname", "phone_owner"}}},
      {"consolePages",
       {"/user/dashboard", "/user/dashboard?lang=zh-cn", "/user/sites", "/user/sites/add", "/user/canned",
        "/user/stats", "/user/leads", "/user/sessions", "/user/visitors", "/user/password",
        "/user/dashboard?lang=en"}},
  };
  ASSERT_TRUE(program.StartServing()) << program.log();
  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/phone_layout.mjs", fixture, tmp.path(), std::chrono::seconds(240));
  ASSERT_EQ(run.status, 0) << run.log << "\n--- server log ---\n" << program.log();
  std::cout << run.log;

  // Each phone's chat was taken by the owner, then ended by its visitor.
  auto rows = (*db)->GetAllPrepared("SELECT status, agent_id FROM qd_sessions WHERE site_id = ? ORDER BY id", {site->id});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  for (const DbRow& row : *rows) {
    EXPECT_EQ(RowInt(row, "status"), SessionStatusClosed);
    EXPECT_EQ(RowInt(row, "agent_id"), *owner);
  }
}

}  // namespace
}  // namespace quendal
