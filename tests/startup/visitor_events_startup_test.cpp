// The program's wiring of the visitor events: the widget's opening call
// records the page it was opened on, and the retention worker purges old
// events as soon as the program starts.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "services/visitors/visitor_events.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/raw_http.h"
#include "support/test_db.h"

namespace quendal {
namespace {

// Seeds one old and one recent event, starts the real program on the same database, then watches
// the table through the test's own connection. The purge and the recording happen in the program,
// outside the test's control, so both are awaited by bounded polling.
TEST(VisitorEventsStartup, InitRecordsThePageAndOldEventsArePurgedAtStart) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Database& db = **opened;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto owner = testing::AddLoggedInUser(db, "events_owner", "events@example.com", "", "events-login");
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  auto site = testing::AddShopSite(db, *owner, "Shop", "[]", "");
  ASSERT_TRUE(site.ok()) << site.error().message;
  // Older than the default retention, and recent.
  ASSERT_TRUE(InsertVisitorEvent(db, {.visitor_id = 1, .site_id = site->id, .url = "old", .created_at = now - 100 * 86400}).ok());
  ASSERT_TRUE(InsertVisitorEvent(db, {.visitor_id = 1, .site_id = site->id, .url = "recent", .created_at = now - 86400}).ok());

  // Starts only after both events are stored, so the purge at start already finds them.
  testing::InstalledProgram program("quendal-events-startup", tdb->settings());
  ASSERT_TRUE(program.StartServing()) << program.log();

  // A failed query gives -1, which is not 0: the purge wait keeps trying, while the page wait
  // further down ends and leaves the error to the full query.
  auto count = [&](const std::string& url) {
    auto n = db.GetOnePrepared("SELECT COUNT(*) FROM qd_visitor_events WHERE url = ?", {url});
    return n.ok() ? ValueInt(*n) : -1;
  };
  // Sleeps at most 200 × 50 ms, ten seconds in all, and stops at the first count of 0.
  for (int i = 0; i < 200 && count("old") != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count("old"), 0) << program.log();
  // Checked once the old event is gone, so a purge that ignored age would show here.
  EXPECT_EQ(count("recent"), 1);

  const nlohmann::json body = {{"site_key", site->key}, {"page_url", "https://shop.test/landing?x=1"}};
  auto init = testing::Fetch(program.port(), "POST", "/api/widget/init",
                             {{"Content-Type", "application/json"}}, body.dump());
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200) << init->body;
  // Stored off the request: wait for it.
  const std::string page = "https://shop.test/landing?x=1";
  // At most 200 × 25 ms, five seconds of sleep.
  for (int i = 0; i < 200 && count(page) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto rows = db.GetAllPrepared("SELECT site_id, event_type, url, created_at FROM qd_visitor_events WHERE url = ?",
                                {page});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // Must stop the test on a mismatch, since front() below needs a row.
  ASSERT_EQ(rows->size(), 1u) << program.log();
  EXPECT_EQ(RowInt(rows->front(), "site_id"), site->id);
  EXPECT_EQ(RowText(rows->front(), "event_type"), "page_view");
  // `now` was read before the program started, so an event of the same second still passes.
  EXPECT_GE(RowInt(rows->front(), "created_at"), now);
  (void)db.Close();
}

}  // namespace
}  // namespace quendal
