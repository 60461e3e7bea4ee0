// Visitor leads in headless Chromium (tests/browser/leads_page.mjs) against
// the real program: an agent grades a visitor from the console's visitor
// panel, then the owner finds the visitor on the leads page; both languages,
// desktop and phone, each view photographed.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

using testing::TempDir;

// Follows a lead's grade from the console to the database. The test inserts four visitors with
// open chats straight into the tables, starts the program on the same database and gives the
// script their ids together with the owner's login token. The script does the grading through the
// browser; afterwards the test reads the four visitor rows again and compares the stored level,
// tags, notes and editor.
TEST(LeadsBrowser, AgentGradesAVisitorAndTheOwnerSeesIt) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // This reference points into the object held by opened, which has to stay alive until the last
  // query and the Close at the end.
  Database& db = **opened;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  const std::string token = "leads-browser-login";
  auto owner = testing::AddLoggedInUser(db, "leads_owner", "leads@example.com", "", token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  auto shop = testing::AddShopSite(db, *owner, "Linen & Co. shop", "[]", "");
  ASSERT_TRUE(shop.ok());
  nlohmann::json sessions = nlohmann::json::array();
  // One visitor and one active chat per view, so that each view grades afresh.
  for (int i = 0; i < 4; ++i) {
    auto visitor = db.InsertPrepared(
        "INSERT INTO qd_visitors (site_id, visitor_token, name, email, browser, os, device_type, first_seen_at,"
        " last_seen_at) VALUES (?, ?, ?, ?, 'Chrome', 'Windows', 'desktop', ?, ?)",
        {shop->id, "leads-v" + std::to_string(i), "Ann Lee " + std::to_string(i), "ann@example.com", now, now});
    ASSERT_TRUE(visitor.ok()) << visitor.error().message;
    // The insert above returned the new visitor's id, which links the chat to it. The chat is
    // already assigned to the owner, the same account the script signs in with.
    auto session = db.InsertPrepared(
        "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, created_at, updated_at, last_message_at)"
        " VALUES (?, ?, ?, 1, ?, ?, ?)",
        {shop->id, *visitor, *owner, now, now, now});
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE(db.InsertPrepared("INSERT INTO qd_messages (session_id, sender_type, content, created_at)"
                                  " VALUES (?, 1, 'Do you ship to Berlin?', ?)",
                                  {*session, now})
                    .ok());
    // These id pairs serve twice: the script receives them as its chats, and the loop at the end
    // uses the visitor ids to find the rows to check.
    sessions.push_back({{"session", *session}, {"visitor", *visitor}});
  }

  TempDir tmp("quendal-leads-browser");
  testing::InstalledProgram program("quendal-leads-browser-root", tdb->settings(), testing::kLanguageMenuOn);
  const nlohmann::json fixture = {
      {"base", program.base()},
      {"login", {{"token", token}, {"uid", *owner}, {"uname", "leads_owner"}}},
      {"chats", sessions},
  };
  ASSERT_TRUE(program.StartServing()) << program.log();
  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/leads_page.mjs", fixture, tmp.path(), std::chrono::seconds(240));
  const std::string report = run.log + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(run.status, 0) << report;
  std::cout << run.log;

  // The inserts above set none of the four columns read here, so the expected values must come
  // from the grading in the browser. All four visitors are expected to end up alike.
  for (const nlohmann::json& chat : sessions) {
    auto row = db.GetRowPrepared("SELECT lead_level, tags_json, agent_notes, lead_updated_by FROM qd_visitors WHERE id = ?",
                                 {chat["visitor"].get<int64_t>()});
    // The result has two layers, the query's success and an optional row; both are tested before
    // the double dereference below.
    ASSERT_TRUE(row.ok() && row->has_value()) << report;
    EXPECT_EQ(RowInt(**row, "lead_level"), 2) << report;
    // The tags are compared as raw text, so their order and the absence of spaces count as well as
    // the words.
    EXPECT_EQ(RowText(**row, "tags_json"), R"(["企业客户","vip"])") << report;
    EXPECT_EQ(RowText(**row, "agent_notes"), "Wants a quote for 40 shirts") << report;
    // The editor must be the signed-in owner, which ties the change to the session behind the
    // token.
    EXPECT_EQ(RowInt(**row, "lead_updated_by"), *owner) << report;
  }
  (void)db.Close();
}

}  // namespace
}  // namespace quendal
