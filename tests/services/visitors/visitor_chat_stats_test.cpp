/*
 * Checks how a visitor's chat activity becomes figures: the run of consecutive chat days, the
 * start of the local day, and the totals read from qd_sessions. The day-count tests pass date
 * texts and a fixed time, so they need no database. The database tests place sessions at local
 * times around the present, load the figures for one visitor at a time and compare them with the
 * rows added. They are skipped when no test database is configured.
 */
#include "services/visitors/visitor_chat_stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/test_db.h"

namespace quendal {
namespace {

// Unix time of local noon `back` days before the local date y-m-d.
std::time_t LocalNoon(int y, int m, int d, int back = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  // mktime carries a day of zero or less into the month before: 1 March 2024 with back = 1 gives
  // day 0, which becomes 29 February.
  tm.tm_mday = d - back;
  // Noon is far enough from midnight that a clock change of an hour cannot move the result to
  // another date.
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Steps back by calendar days, not by blocks of 86400 seconds, which would shift the hour across a
// clock change.
std::time_t NoonDaysBefore(std::time_t now, int back) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalNoon(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, back);
}

std::string LocalDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(ConsecutiveChatDays, CountsBackFromTodayOrYesterday) {
  // 1 March 2024, in a leap year: the day before is 29 February.
  const std::time_t now = LocalNoon(2024, 3, 1);
  struct Case {
    const char* name;
    std::vector<std::string> days;
    int64_t want;
  };
  // The count starts today, or yesterday when today has no chat, and ends at the first missing
  // day: with 1 March and 28 February, the absent 29 February stops it at 1.
  const std::vector<Case> cases = {
      {"no days", {}, 0},
      {"only empty texts", {"", ""}, 0},
      {"today only", {"2024-03-01"}, 1},
      {"today and the three days before, across the month", {"2024-03-01", "2024-02-29", "2024-02-28", "2024-02-27"},
       4},
      {"unordered and repeated", {"2024-02-28", "2024-03-01", "2024-02-29", "2024-03-01"}, 3},
      {"yesterday and the day before, not today", {"2024-02-29", "2024-02-28"}, 2},
      {"last chat two days ago", {"2024-02-28", "2024-02-27"}, 0},
      {"gap stops the count", {"2024-03-01", "2024-02-28"}, 1},
      {"future day does not count", {"2024-03-02"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsecutiveChatDays(c.days, now), c.want) << c.name;
}

TEST(ConsecutiveChatDays, CrossesTheYear) {
  const std::time_t now = LocalNoon(2025, 1, 1);
  EXPECT_EQ(ConsecutiveChatDays({"2025-01-01", "2024-12-31", "2024-12-30"}, now), 3);
}

TEST(LocalMidnight, IsStartOfTheLocalDay) {
  // This is 15:00:17, so both the hour and the seconds have to be cleared.
  const std::time_t now = LocalNoon(2024, 3, 1) + 3 * 3600 + 17;
  const std::time_t midnight = LocalMidnight(now);
  std::tm tm{};
  localtime_r(&midnight, &tm);
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_sec, 0);
  EXPECT_EQ(LocalDay(midnight), "2024-03-01");
  // One second earlier is already the previous date, so the result is the first second of its day.
  EXPECT_EQ(LocalDay(midnight - 1), "2024-02-29");
}

class VisitorChatStatsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    tdb_ = testing::TestDatabase::Create();
    ASSERT_NE(tdb_, nullptr);
    auto db = tdb_->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
  }
  void TearDown() override {
    // gtest runs TearDown after a skipped or failed SetUp too, when db_ may still be null.
    if (db_) (void)db_->Close();
  }
  void CreateSessions() {
    auto r = db_->Pool()->Exec(
        "CREATE TABLE qd_sessions (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, site_id BIGINT NOT NULL DEFAULT 0,"
        " visitor_id BIGINT NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT 0,"
        " created_at BIGINT NOT NULL DEFAULT 0)");
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  void AddSession(int64_t visitor, std::time_t created, int status = 0) {
    auto id = db_->InsertPrepared("INSERT INTO qd_sessions (site_id, visitor_id, status, created_at) VALUES (1, ?, ?, ?)",
                                  {visitor, status, static_cast<int64_t>(created)});
    ASSERT_TRUE(id.ok()) << id.error().message;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
};

TEST_F(VisitorChatStatsDbTest, FiguresOfVisitors) {
  CreateSessions();
  const std::time_t now = std::time(nullptr);
  // A session at exactly this second must count as today, so the lower bound is inclusive.
  const std::time_t midnight = LocalMidnight(now);
  // Visitor 1: two sessions today (one closed), one on each of the 3 days before.
  AddSession(1, midnight, 2);
  AddSession(1, now);
  // With the two of today this makes 5 sessions but 4 days, since two sessions share a date.
  for (int back = 1; back <= 3; ++back) AddSession(1, NoonDaysBefore(now, back));
  // Visitor 2: today only. Visitor 4: yesterday and the day before.
  AddSession(2, now);
  AddSession(4, NoonDaysBefore(now, 1));
  AddSession(4, NoonDaysBefore(now, 2));

  const VisitorChatStats one = LoadVisitorChatStats(*db_, 1, now);
  EXPECT_EQ(one.total_sessions, 5);
  EXPECT_EQ(one.sessions_today, 2);
  EXPECT_EQ(one.consecutive_days, 4);
  EXPECT_EQ(one.first_session_time, NoonDaysBefore(now, 3));

  const VisitorChatStats two = LoadVisitorChatStats(*db_, 2, now);
  EXPECT_EQ(two.total_sessions, 1);
  EXPECT_EQ(two.sessions_today, 1);
  EXPECT_EQ(two.consecutive_days, 1);

  const VisitorChatStats four = LoadVisitorChatStats(*db_, 4, now);
  EXPECT_EQ(four.sessions_today, 0);
  EXPECT_EQ(four.consecutive_days, 2);

  const VisitorChatStats none = LoadVisitorChatStats(*db_, 3, now);
  EXPECT_EQ(none.total_sessions, 0);
  EXPECT_EQ(none.sessions_today, 0);
  EXPECT_EQ(none.consecutive_days, 0);
  EXPECT_EQ(none.first_session_time, 0);
}

TEST_F(VisitorChatStatsDbTest, FailedReadsGiveZeros) {
  // No qd_sessions table: every read fails.
  const VisitorChatStats s = LoadVisitorChatStats(*db_, 1, std::time(nullptr));
  EXPECT_EQ(s.total_sessions, 0);
  EXPECT_EQ(s.sessions_today, 0);
  EXPECT_EQ(s.consecutive_days, 0);
  EXPECT_EQ(s.first_session_time, 0);
}

TEST_F(VisitorChatStatsDbTest, NoVisitorGivesZeros) {
  CreateSessions();
  // A row of another visitor keeps the table filled, so the zeros have to come from the visitor id
  // 0.
  AddSession(9, std::time(nullptr));
  const VisitorChatStats s = LoadVisitorChatStats(*db_, 0, std::time(nullptr));
  EXPECT_EQ(s.total_sessions, 0);
  EXPECT_EQ(s.first_session_time, 0);
}

}  // namespace
}  // namespace quendal
