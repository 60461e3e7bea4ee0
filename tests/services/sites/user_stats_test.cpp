// The statistics dashboard's data: the day count and window, the referrer
// names, and the figures built from a real database in a time zone east of
// UTC at a fixed time (10 March 2025, noon local).
#include "services/sites/user_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/chat_test_env.h"
#include "services/common/utf8_runes.h"
#include "support/failing_database.h"
#include "support/scoped_time_zone.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::LocalTime;

// The choice is a threshold at 30, not a match on two values: "29" falls to 7 while "31" and "365"
// become 30. Text that is not a whole number, such as "7days", gives 7.
TEST(UserStatsDays, OnlySevenAndThirtyAreDayCounts) {
  struct Case {
    const char* text;
    int days;
  };
  // The twenty-digit entry does not fit in 64 bits and still has to give 30, so an overflowing
  // number counts as large and not as unreadable text.
  for (const Case& c : std::vector<Case>{{"", 7},      {"abc", 7}, {"0", 7},    {"-3", 7},   {"1", 7},
                                         {"7", 7},     {" 7 ", 7}, {"14", 7},   {"29", 7},   {"30", 30},
                                         {"31", 30},   {"365", 30}, {"7days", 7}, {"99999999999999999999", 30}}) {
    EXPECT_EQ(ParseUserStatsDays(c.text), c.days) << "'" << c.text << "'";
  }
}

TEST(UserStatsWindow, TheLastDaysEndWithTodayInLocalTime) {
  // The zone must be in place before the first LocalTime call, because the same wall-clock reading
  // is a different instant in another zone.
  testing::ScopedTimeZone zone(testing::kEastOfUtcZone);
  // 10 March 2025 at 00:30 local is still 9 March in UTC.
  const UserStatsWindow w = UserStatsDayWindow(7, LocalTime(2025, 3, 10, 0, 30));
  EXPECT_EQ(w.labels, (std::vector<std::string>{"03-04", "03-05", "03-06", "03-07", "03-08", "03-09", "03-10"}));
  EXPECT_EQ(w.keys.front(), "2025-03-04");
  EXPECT_EQ(w.keys.back(), "2025-03-10");
  // The window runs from local midnight of the first day to the last second of today, so its end
  // lies after the 00:30 passed in as the present.
  EXPECT_EQ(w.start, LocalTime(2025, 3, 4));
  EXPECT_EQ(w.end, LocalTime(2025, 3, 10, 23, 59, 59));
  // Across a month's end.
  const UserStatsWindow month = UserStatsDayWindow(30, LocalTime(2025, 3, 1, 12));
  // The size is asserted first because the next checks index into the window. Thirty days ending
  // on 1 March are one in January, 28 in February and one in March, so index 0 is 31 January and
  // index 28 is 28 February.
  ASSERT_EQ(month.keys.size(), 30u);
  EXPECT_EQ(month.keys.front(), "2025-01-31");
  EXPECT_EQ(month.labels[28], "02-28");
  EXPECT_EQ(month.keys.back(), "2025-03-01");
  // Zero days is not an error at this level; the empty key list is the result, and
  // BuildUserStatsData reports a zero day count as a range error.
  EXPECT_TRUE(UserStatsDayWindow(0, LocalTime(2025, 3, 1)).keys.empty());
}

// A name of up to 80 bytes passes unchanged. A longer one keeps the whole characters that fit in
// 77 bytes and gains three dots, so the result is again at most 80.
TEST(UserStatsReferrer, ALongReferrerIsCutAtAWholeCharacter) {
  const std::string ascii80(80, 'a');
  const std::string han = "网";  // three bytes
  struct Case {
    std::string in;
    std::string out;
  };
  std::string han27;
  for (int i = 0; i < 27; ++i) han27 += han;  // 81 bytes
  std::string han25;
  for (int i = 0; i < 25; ++i) han25 += han;  // 75 bytes: the 26th would end at byte 78
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  // The emoji rows sit on either side of the cut: after 75 letters the emoji would end at byte 79
  // and is dropped whole, after 73 it ends at exactly 77 and stays.
  for (const Case& c : std::vector<Case>{
           {ascii80, ascii80},
           {ascii80 + "b", std::string(77, 'a') + "..."},
           {han27, han25 + "..."},
           {std::string(75, 'x') + emoji + "tail", std::string(75, 'x') + "..."},
           {std::string(73, 'x') + emoji + "tail", std::string(73, 'x') + emoji + "..."},
       }) {
    const std::string got = StatsReferrerName(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // The bound holds for uncut names too: the 80-letter one comes back whole and must still fit
    // in the cut length plus the dots.
    EXPECT_LE(got.size(), kStatsReferrerCutBytes + kStatsReferrerEllipsis.size());
    EXPECT_EQ(text::RuneCount(got), text::SplitRunes(got).size());
  }
}

// Puts rows with chosen times straight into the tables and builds the statistics for owner_ at the
// fixed now_, so no result depends on the clock. The second user exists to show that another
// owner's rows are left out.
class UserStatsDataTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it is checked
    // here before AddUser touches the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The expected names "Direct" and "Unknown" are translated texts, so the language has to be
    // pinned.
    english_ = std::make_unique<ScopedRequestLocale>("en");
    owner_ = AddUser("owner");
    other_ = AddUser("other");
    now_ = LocalTime(2025, 3, 10, 12);
  }
  void TearDown() override {
    english_.reset();
    ChatDbTest::TearDown();
  }

  // Status 1 is an active site; 0 stands for a deleted one, which still counts in the totals but
  // gets no row of its own.
  int64_t Site(int64_t user, const std::string& key, int status = 1) { return AddSite(user, key, "[]", "", status); }

  // The two times feed different figures: first_seen decides the day a visitor is counted on,
  // last_seen whether the visitor enters the browser, country, region and device lists. Designated
  // initialisers must name the fields in this order.
  struct VisitorRow {
    int64_t first_seen = 0;
    int64_t last_seen = 0;
    std::string browser = {};
    std::string country = {};
    std::string region = {};
    std::string city = {};
  };
  // The counter gives each visitor a distinct token. The operating system and device type are
  // stored empty, which is why the device list has nothing but "Unknown".
  int64_t Visitor(int64_t site, const VisitorRow& v) {
    return Insert(
        "INSERT INTO qd_visitors (site_id, visitor_token, browser, os, device_type, ip_country, ip_region, ip_city,"
        " first_seen_at, last_seen_at) VALUES (?, ?, ?, '', '', ?, ?, ?, ?, ?)",
        {site, "t" + std::to_string(++made_), v.browser, v.country, v.region, v.city, v.first_seen, v.last_seen});
  }
  // Status 0 is counted as waiting and 2 as closed. A closed_at of 0 means no close time, and a
  // missing referrer is stored as NULL, which is a different case from an empty string.
  int64_t Session(int64_t site, int status, int64_t created, int64_t updated, int64_t closed_at,
                  std::optional<std::string> referrer = std::nullopt) {
    return Insert(
        "INSERT INTO qd_sessions (site_id, visitor_id, status, referrer, created_at, updated_at, closed_at)"
        " VALUES (?, 0, ?, ?, ?, ?, ?)",
        {site, status, referrer, created, updated, closed_at});
  }
  // Sender 1 is counted as a visitor and 2 as an agent; 3, the bot, shows up only in the message
  // total.
  void Message(int64_t session, int sender, int64_t at) {
    Insert("INSERT INTO qd_messages (session_id, sender_type, content, created_at) VALUES (?, ?, 'x', ?)",
           {session, sender, at});
  }

  json Build(int64_t site_id, int days = 7) {
    Result<json> data = BuildUserStatsData(db(), owner_, site_id, days, now_);
    EXPECT_TRUE(data.ok()) << data.error().message;
    return data.ok() ? *data : json();
  }

  // Built together with the fixture object, before SetUp runs, so now_ and the times in the test
  // bodies are all computed in this zone.
  testing::ScopedTimeZone zone_{testing::kEastOfUtcZone};
  // Held by pointer so that it can begin after the base set-up and end before the base tear-down.
  std::unique_ptr<ScopedRequestLocale> english_;
  int64_t owner_ = 0, other_ = 0, now_ = 0;
  int made_ = 0;
};

TEST_F(UserStatsDataTest, DailySeriesFollowLocalDays) {
  const int64_t site = Site(owner_, "a");
  const int64_t d8 = LocalTime(2025, 3, 8, 10);
  // Opened late on the 9th, closed just after local midnight (still the 9th in UTC).
  const int64_t s1 = Session(site, 2, LocalTime(2025, 3, 9, 23, 30), LocalTime(2025, 3, 10, 0, 30),
                             LocalTime(2025, 3, 10, 0, 30));
  // Closed without a close time: it counts on the day of its last update.
  const int64_t s2 = Session(site, 2, d8, LocalTime(2025, 3, 9, 8), 0);
  // Five minutes past local midnight puts this session in the last slot, although the UTC date is
  // still the 9th.
  const int64_t s3 = Session(site, 0, LocalTime(2025, 3, 10, 0, 5), LocalTime(2025, 3, 10, 0, 5), 0);
  Session(site, 1, LocalTime(2025, 3, 3, 23, 59, 59), 0, 0);  // the day before the window
  // Ten messages: five from visitors, three from agents, two from the bot.
  for (int i = 0; i < 5; ++i) Message(s1, 1, LocalTime(2025, 3, 9, 23, 40));
  for (int i = 0; i < 3; ++i) Message(s2, 2, d8 + 60);
  // This message and the next lie on the window's last and first second; both must count, so the
  // bounds are inclusive.
  Message(s3, 3, LocalTime(2025, 3, 10, 23, 59, 59));
  Message(s3, 3, LocalTime(2025, 3, 4));
  Message(s3, 1, LocalTime(2025, 3, 11));  // tomorrow: outside
  Visitor(site, {.first_seen = LocalTime(2025, 3, 10, 0, 1), .last_seen = now_});
  // Seen today but first seen before the window, so this visitor is not a new one and the visitor
  // total stays at 1.
  Visitor(site, {.first_seen = LocalTime(2025, 3, 1), .last_seen = now_});

  const json d = Build(site, 7);
  EXPECT_EQ(d["days"], 7);
  EXPECT_EQ(d["site_id"], site);
  EXPECT_EQ(d["labels"], json({"03-04", "03-05", "03-06", "03-07", "03-08", "03-09", "03-10"}));
  const json& s = d["series"];
  EXPECT_EQ(s["sessions"], json({0, 0, 0, 0, 1, 1, 1}));
  // The session opened on the 8th closes on the 9th through its update time, and the one opened on
  // the 9th closes on the 10th, so the closed series is the opened one shifted by a day.
  EXPECT_EQ(s["closed"], json({0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(s["messages"], json({1, 0, 0, 0, 3, 5, 1}));
  EXPECT_EQ(s["visitor_msgs"], json({0, 0, 0, 0, 0, 5, 0}));
  EXPECT_EQ(s["agent_msgs"], json({0, 0, 0, 0, 3, 0, 0}));
  EXPECT_EQ(s["visitors"], json({0, 0, 0, 0, 0, 0, 1}));
  // Ten messages over three sessions give an average of 3, a whole number without the fraction.
  EXPECT_EQ(d["summary"], json({{"sessions", 3},
                                {"messages", 10},
                                {"visitors", 1},
                                {"visitor_msgs", 5},
                                {"agent_msgs", 3},
                                {"closed", 2},
                                {"avg_msgs_per_session", 3}}));
  ASSERT_EQ(d["daily_rows"].size(), 7u);
  // The row for the 9th mixes two sessions: one was opened that day, and the other, opened on the
  // 8th, was closed.
  EXPECT_EQ(d["daily_rows"][5], json({{"date", "2025-03-09"},
                                      {"sessions", 1},
                                      {"messages", 5},
                                      {"visitors", 0},
                                      {"visitor_msgs", 5},
                                      {"agent_msgs", 0},
                                      {"closed", 1}}));
  // The status 1 session lies one second before the window, so active stays at 0.
  EXPECT_EQ(d["session_status"], json({{"waiting", 1}, {"active", 0}, {"closed", 2}}));
  EXPECT_TRUE(d["by_site"].is_null()) << "one site: no per-site rows";
}

TEST_F(UserStatsDataTest, WithoutSessionsThereIsNoAverage) {
  // Site 0 selects all sites of the owner, who has none here. The average is then absent instead
  // of 0, as there is nothing to divide by.
  const json d = Build(0, 30);
  EXPECT_EQ(d["days"], 30);
  EXPECT_EQ(d["labels"].size(), 30u);
  EXPECT_FALSE(d["summary"].contains("avg_msgs_per_session"));
  EXPECT_EQ(d["summary"]["sessions"], 0);
  EXPECT_EQ(d["session_status"], json({{"waiting", 0}, {"active", 0}, {"closed", 0}}));
  EXPECT_EQ(d["by_site"], json::array()) << "all sites, none active: an empty list";
  EXPECT_EQ(d["top_referrers"], json::array());
}

TEST_F(UserStatsDataTest, AllSitesCountDeletedSitesButListOnlyActiveOnes) {
  const int64_t a = Site(owner_, "a");
  const int64_t b = Site(owner_, "b");
  const int64_t gone = Site(owner_, "gone", 0);
  const int64_t foreign = Site(other_, "foreign");
  const int64_t t = LocalTime(2025, 3, 9, 9);
  Message(Session(a, 0, t, t, 0), 1, t);
  Session(b, 0, t, t, 0);
  Session(b, 0, t, t, 0);
  Session(gone, 0, t, t, 0);
  Message(Session(foreign, 0, t, t, 0), 1, t);
  Visitor(gone, {.first_seen = t, .last_seen = t});
  Visitor(foreign, {.first_seen = t, .last_seen = t});

  const json d = Build(0);
  EXPECT_EQ(d["summary"]["sessions"], 4) << "the deleted site's session counts, the other owner's does not";
  EXPECT_EQ(d["summary"]["messages"], 1);
  EXPECT_EQ(d["summary"]["visitors"], 1);
  // Rows are sorted by sessions, highest first. They add up to 3 sessions against 4 in the
  // summary, the difference being the deleted site.
  EXPECT_EQ(d["by_site"], json({{{"site_name", "Site b"}, {"sessions", 2}, {"messages", 0}, {"visitors", 0}},
                                {{"site_name", "Site a"}, {"sessions", 1}, {"messages", 1}, {"visitors", 0}}}));
  // Equal sessions: the newer site first.
  Session(a, 0, t, t, 0);
  const json tie = Build(0);
  EXPECT_EQ(tie["by_site"][0]["site_name"], "Site b");
  EXPECT_EQ(tie["by_site"][1]["site_name"], "Site a");
}

TEST_F(UserStatsDataTest, TopListsGroupEmptyNamesUnderTheirLabel) {
  const int64_t site = Site(owner_, "a");
  const int64_t t = LocalTime(2025, 3, 9, 9);
  const std::string long_ref = "https://search.test/?q=" + std::string(70, 'z');
  Session(site, 0, t, t, 0);                          // NULL referrer
  Session(site, 0, t, t, 0, std::string(""));         // empty
  Session(site, 0, t, t, 0, T("handlers.stats.direct"));  // the label itself
  Session(site, 0, t, t, 0, long_ref);
  // Updated inside the window but created before it: referrers go by creation time, so this one is
  // missing from the list.
  Session(site, 0, LocalTime(2025, 3, 1), t, 0, std::string("https://old.test/"));  // created before the window
  Visitor(site, {.last_seen = t, .browser = "Chrome", .country = "China", .region = "Zhejiang", .city = "Hangzhou"});
  Visitor(site, {.last_seen = t, .browser = "Chrome", .country = "China"});
  Visitor(site, {.last_seen = t, .browser = "Chrome"});
  Visitor(site, {.last_seen = t, .browser = ""});
  Visitor(site, {.last_seen = t, .browser = T("handlers.stats.unknown")});
  Visitor(site, {.last_seen = LocalTime(2025, 2, 1), .browser = "Firefox"});  // not seen in the window

  const json d = Build(site);
  // NULL, the empty string and the stored label itself fall into one group of 3. The long address
  // has 93 bytes and is therefore cut.
  EXPECT_EQ(d["top_referrers"], json({{{"name", "Direct"}, {"count", 3}},
                                      {{"name", long_ref.substr(0, kStatsReferrerCutBytes) + "..."}, {"count", 1}}}));
  EXPECT_EQ(d["browsers"], json({{{"name", "Chrome"}, {"count", 3}}, {{"name", "Unknown"}, {"count", 2}}}));
  EXPECT_EQ(d["countries"], json({{{"name", "Unknown"}, {"count", 3}}, {{"name", "China"}, {"count", 2}}}));
  ASSERT_EQ(d["regions"].size(), 3u);
  EXPECT_EQ(d["regions"][0], json({{"name", "Unknown"}, {"count", 3}}));
  // Both names have a count of 1 and no order is promised between them, so they are compared as a
  // set.
  const std::set<json> tied = {d["regions"][1], d["regions"][2]};
  EXPECT_EQ(tied, (std::set<json>{{{"name", "China · Zhejiang · Hangzhou"}, {"count", 1}},
                                  {{"name", "China"}, {"count", 1}}}))
      << "only the non-empty parts are joined";
  EXPECT_EQ(d["devices"], json({{{"name", "Unknown"}, {"count", 5}}}));
}

TEST(UserStatsFailures, AFailedSeriesIsAQueryErrorAndNoDayIsARangeError) {
  testing::FailingDatabase db;
  Result<json> failed = BuildUserStatsData(db, 1, 0, 7, 1741579200);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kUserStatsErrQuery);
  // The same failing database now yields the range error, which shows that the day count is
  // checked before a query can fail.
  Result<json> empty = BuildUserStatsData(db, 1, 0, 0, 1741579200);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, kUserStatsErrRange);
}

}  // namespace
}  // namespace quendal
