// The owner's conversations and visitors in headless Chromium
// (tests/browser/owner_lists.mjs) against the real program: an agent grades
// a visitor in the console, then the owner finds it on the leads page, the
// session list (with its filters), the visitor list and the session's page
// with its page trail; both languages, desktop and phone, each view
// photographed.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "services/visitors/visitor_events.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

using testing::TempDir;

// Seeds one owner with two sites, of which the first gets four visitors, each with a chat, a
// message and three page views. The rows go in before the server starts, and the script receives
// their ids, names and the second site's id. The verdict on the lists is the script's exit status,
// as no rows are read back here. Times are set relative to one now, so that each visitor's story
// runs in order: first seen 3600 seconds ago, pages from 840, chat from 600, message at 500.
TEST(OwnerListsBrowser, AGradedVisitorShowsOnEveryOwnerList) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Database& db = **opened;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  const std::string token = "owner-lists-browser-login";
  auto owner = testing::AddLoggedInUser(db, "lists_owner", "lists@example.com", "", token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  auto shop = testing::AddShopSite(db, *owner, "Linen & Co. shop", "[]", "");
  ASSERT_TRUE(shop.ok());
  // The second site gets no visitors or chats. Its id goes to the script as otherSite, so a list
  // narrowed to it has nothing from this test to show.
  auto quiet = testing::AddShopSite(db, *owner, "Quiet outlet", "[]", "");
  ASSERT_TRUE(quiet.ok());
  nlohmann::json chats = nlohmann::json::array();
  // One visitor and one active chat per view, so that each view grades afresh.
  for (int i = 0; i < 4; ++i) {
    const std::string name = "Ann Lee " + std::to_string(i);
    // Odd visitors are on mobile and even ones on desktop. Last-seen times step back one second
    // per visitor, so Ann Lee 0 is the newest and an order by time has no ties.
    auto visitor = db.InsertPrepared(
        "INSERT INTO qd_visitors (site_id, visitor_token, name, email, browser, os, device_type, referrer,"
        " landing_url, ip_last, visit_count, first_seen_at, last_seen_at)"
        " VALUES (?, ?, ?, 'ann@example.com', 'Chrome', 'Windows', ?, 'https://search.example/?q=linen',"
        " 'https://linen.example/shirts?colour=white', '203.0.113.9', 3, ?, ?)",
        {shop->id, "lists-v" + std::to_string(i), name, i % 2 ? "mobile" : "desktop", now - 3600, now - i});
    ASSERT_TRUE(visitor.ok()) << visitor.error().message;
    // The chat's source page and referrer differ from the visitor's landing page and referrer, so
    // a view that mixes up the two records shows the wrong address.
    auto session = db.InsertPrepared(
        "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, source_url, referrer, created_at,"
        " updated_at, last_message_at) VALUES (?, ?, ?, 1, 'https://linen.example/checkout',"
        " 'https://session.example/', ?, ?, ?)",
        {shop->id, *visitor, *owner, now - 600, now - i, now - i});
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE(db.InsertPrepared("INSERT INTO qd_messages (session_id, sender_type, content, created_at)"
                                  " VALUES (?, 1, 'Do you ship to Berlin?', ?)",
                                  {*session, now - 500})
                    .ok());
    // The value is raised by 60 inside the initializer below, before it is stored. The three views
    // therefore fall at 840, 780 and 720 seconds before now, in the order Home, Linen shirts,
    // Checkout, and before the chat begins.
    int64_t at = now - 900;
    for (const char* title : {"Home", "Linen shirts", "Checkout"}) {
      ASSERT_TRUE(InsertVisitorEvent(db, {.visitor_id = *visitor,
                                          .site_id = shop->id,
                                          .event_type = std::string(kVisitorEventPageView),
                                          .url = "https://linen.example/" + std::string(title),
                                          .title = title,
                                          .duration_sec = 42,
                                          .created_at = at += 60})
                      .ok());
    }
    // The name goes along with the ids, so the script can look for the visitor by the text a list
    // shows.
    chats.push_back({{"session", *session}, {"visitor", *visitor}, {"name", name}});
  }

  TempDir tmp("quendal-owner-lists-browser");
  testing::InstalledProgram program("quendal-owner-lists-browser-root", tdb->settings(), testing::kLanguageMenuOn);
  const nlohmann::json fixture = {
      {"base", program.base()},
      {"login", {{"token", token}, {"uid", *owner}, {"uname", "lists_owner"}}},
      {"otherSite", quiet->id},
      {"chats", chats},
  };
  ASSERT_TRUE(program.StartServing()) << program.log();
  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/owner_lists.mjs", fixture, tmp.path(), std::chrono::seconds(280));
  // The server log is added to the message because a failure in the browser may have its cause on
  // the server side.
  ASSERT_EQ(run.status, 0) << run.log << "\n--- server log ---\n" << program.log();
  std::cout << run.log;
  (void)db.Close();
}

}  // namespace
}  // namespace quendal
