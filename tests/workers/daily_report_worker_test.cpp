// The daily-report worker's due rule and its passes against the local
// service stand-ins.
#include "workers/daily_report_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "infra/db/row_reader.h"
#include "services/chat_test_env.h"
#include "support/fake_im.h"
#include "support/test_helpers.h"

namespace quendal {
namespace {

constexpr const char* kDingToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kBotToken = "123456789:AAEhBOweik6ad9r_QXMENQjcrGbqCr4K-ab";
// 2026-11-18 00:00:00 UTC.
constexpr int64_t kDay = 1794960000;
// Hours above 23 run into the following day: At(24, 0) is midnight of 2026-11-19 and At(24 + 21,
// 30) is that day's 21:30.
constexpr int64_t At(int hour, int minute) { return kDay + hour * 3600 + minute * 60; }

// A key joins the local date with the scheduled time, not the current one, so midnight with a
// 07:00 schedule gives that day's 07:00 key. The zone is pinned to UTC to fix the date. Hour and
// minute fall back separately when out of range: -1 and 5 give 21:05.
TEST(DailyReportDue, SlotKeyAndDueRule) {
  testing::ScopedTimeZone zone("UTC");
  EXPECT_EQ(DailyReportSlotKey(At(21, 30), 21, 30), "2026-11-18@21:30");
  EXPECT_EQ(DailyReportSlotKey(At(21, 30), 24, 60), "2026-11-18@21:30");
  EXPECT_EQ(DailyReportSlotKey(At(21, 30), -1, 5), "2026-11-18@21:05");
  EXPECT_EQ(DailyReportSlotKey(At(0, 0), 7, 0), "2026-11-18@07:00");
  struct Case {
    int64_t now, hour, minute;
    const char* key;
    bool due;
  };
  // A report is due once today's scheduled minute has come and the stored key differs from today's
  // key. Blanks around the stored key do not make it differ.
  for (const Case& c : {
           Case{At(21, 29), 21, 30, "2026-11-17@21:30", false},
           Case{At(21, 30), 21, 30, "2026-11-17@21:30", true},
           Case{At(21, 31), 21, 30, "2026-11-18@21:30", false},
           Case{At(21, 31), 21, 30, " 2026-11-18@21:30 ", false},
           Case{At(23, 0), 21, 30, "", true},               // started late the same day
           Case{At(21, 31), 24, 60, "2026-11-18@21:30", false},  // out of range reads as 21:30
           Case{At(23, 59), 21, 30, "2026-11-18@21:00", true},   // the schedule changed
           Case{At(24, 0), 21, 30, "2026-11-18@21:30", false},   // next day, not yet
       }) {
    EXPECT_EQ(SiteDailyReportShouldRun(c.now, c.hour, c.minute, c.key), c.due) << c.now << " " << c.key;
  }
}

// Gives each test one site with both channels configured, a 21:30 schedule and a clock the test
// moves by hand.
class DailyReportWorkerTest : public testing::ChatDbTest {
 protected:
  // The authority is created once for the suite and shared by the fake servers of its tests.
  static void SetUpTestSuite() { ca_ = new testing::TestIMAuthority(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    testing::ChatDbTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    ding_ = std::make_unique<testing::FakeDingTalk>(*ca_, kDingToken, "");
    tg_ = std::make_unique<testing::FakeTelegram>(*ca_, kBotToken);
    owner_ = AddUser("owner");
    site_ = AddSite(owner_, "k1");
    const std::string doc =
        std::string(R"({"dingtalk":{"webhook":"https://oapi.dingtalk.com/robot/send?access_token=)") + kDingToken +
        R"("},"telegram":{"bot_token":")" + kBotToken + R"(","chat_id":"-1001234567890"}})";
    // The stored key is the slot of the day before kDay, so the 21:30 slot of kDay is still open.
    ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET notify_config = ?, report_daily_enabled = 1,"
                                    " report_daily_hour = 21, report_daily_minute = 30,"
                                    " last_daily_report_key = '2026-11-17@21:30' WHERE id = ?",
                                    {doc, site_})
                    .ok());
    const uint16_t ding = ding_->Port(), tg = tg_->Port();
    // The counter outlives a single test, so each SetUp in the process gets a send clock one
    // minute further ahead than the one before.
    static std::atomic<int> minute{0};
    const auto shift = std::chrono::hours(24 * 400) + std::chrono::minutes(++minute);
    // The empty deleter lends the fixture's database to the worker without giving up ownership.
    // The clock callback reads now_ when called, which lets Pass change the time of a worker that
    // already exists.
    worker_ = std::make_unique<DailyReportWorker>(DailyReportWorkerDeps{
        .database = [this] { return std::shared_ptr<Database>(&db(), [](Database*) {}); },
        .now = [this] { return now_; },
        .send_env =
            [ding, tg, shift] {
              return IMSendEnv{.now = std::chrono::system_clock::now() + shift,
                               .telegram_proxy = "",
                               .route = *ParseIMServiceRoute(testing::IMRouteText(ding, 0, tg), ca_->CAFile())};
            },
        .site_url = [] { return std::string("https://q.example"); }});
  }
  void Pass(int64_t at) {
    now_ = at;
    worker_->RunPass();
  }
  // A missing row reads as "?", so it cannot be mistaken for an empty key.
  std::string Key() {
    auto row = db_->Row("SELECT last_daily_report_key FROM qd_sites WHERE id = " + std::to_string(site_));
    return row ? RowText(*row, "last_daily_report_key") : "?";
  }

  static inline testing::TestIMAuthority* ca_ = nullptr;
  // As a member it is set before SetUp runs and restored after TearDown, so the worker's slot keys
  // are in UTC for the whole test.
  testing::ScopedTimeZone zone_{"UTC"};
  std::unique_ptr<testing::FakeDingTalk> ding_;
  std::unique_ptr<testing::FakeTelegram> tg_;
  std::unique_ptr<DailyReportWorker> worker_;
  int64_t now_ = 0;
  int64_t owner_ = 0, site_ = 0;
};

TEST_F(DailyReportWorkerTest, TheReportGoesOutOnceAtItsMinute) {
  Pass(At(21, 29));
  EXPECT_TRUE(ding_->Requests().empty());
  Pass(At(21, 30));
  EXPECT_EQ(ding_->Requests().size(), 1u);
  EXPECT_EQ(tg_->Requests().size(), 1u);
  EXPECT_EQ(Key(), "2026-11-18@21:30");
  Pass(At(21, 31));
  EXPECT_EQ(ding_->Requests().size(), 1u);
  EXPECT_EQ(tg_->Requests().size(), 1u);
  // One event row per channel; the pass at 21:31 adds none.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_notify_events WHERE event_type = 'daily_report'"), 2);
}

// Delivery is tracked per channel. The failed Telegram request is counted by the fake as well, so
// after the second pass DingTalk stands at 1 request and Telegram at 2, and the key moves on just
// then.
TEST_F(DailyReportWorkerTest, OnlyTheFailedChannelIsRetriedAndOnlyAFewTimes) {
  tg_->SetFailing(true);
  Pass(At(21, 30));
  EXPECT_EQ(Key(), "2026-11-17@21:30");  // not every channel has it yet
  tg_->SetFailing(false);
  Pass(At(21, 31));
  EXPECT_EQ(ding_->Requests().size(), 1u);
  EXPECT_EQ(tg_->Requests().size(), 2u);
  EXPECT_EQ(Key(), "2026-11-18@21:30");

  // A channel that keeps failing is tried kDailyReportAttempts times; the
  // report counts as sent since the other channel has it.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET last_daily_report_key = '' WHERE id = ?", {site_}).ok());
  tg_->SetFailing(true);
  // Ten passes, 21:40 to 21:49, show where the attempts stop. DingTalk takes the report on one of
  // them and is not asked again, which brings its total to 2.
  for (int m = 40; m < 50; ++m) Pass(At(21, m));
  EXPECT_EQ(ding_->Requests().size(), 2u);
  EXPECT_EQ(tg_->Requests().size(), 2u + kDailyReportAttempts);
  EXPECT_EQ(Key(), "2026-11-18@21:30");
}

// When no channel took the report the key keeps its old value, so it is the used-up attempts, not
// the key, that stop further requests that day.
TEST_F(DailyReportWorkerTest, ASlotNoChannelTookIsGivenUpAndSitesNotEnabledAreNeverConsidered) {
  ding_->SetFailing(true);
  tg_->SetFailing(true);
  for (int m = 30; m < 40; ++m) Pass(At(21, m));
  EXPECT_EQ(ding_->Requests().size(), static_cast<std::size_t>(kDailyReportAttempts));
  EXPECT_EQ(Key(), "2026-11-17@21:30");
  Pass(At(24, 0));  // the next day's minute has not come
  EXPECT_EQ(ding_->Requests().size(), static_cast<std::size_t>(kDailyReportAttempts));

  ding_->SetFailing(false);
  tg_->SetFailing(false);
  // Both channels work again and the next day's slot is due, so the switched-off column is what
  // holds the report back. Each switch is put back before the next, to be tried alone.
  for (const char* off : {"report_daily_enabled = 0", "status = 0"}) {
    ASSERT_TRUE(db().UpdatePrepared(std::string("UPDATE qd_sites SET ") + off + " WHERE id = ?", {site_}).ok());
    Pass(At(24 + 21, 30));
    ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET report_daily_enabled = 1, status = 1 WHERE id = ?", {site_}).ok());
  }
  // The site itself is enabled again here, which leaves the disabled owner as the reason nothing
  // is sent. The request count is still that of the first day.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_users SET status = 0 WHERE id = ?", {owner_}).ok());
  Pass(At(24 + 21, 31));
  EXPECT_EQ(ding_->Requests().size(), static_cast<std::size_t>(kDailyReportAttempts));
}

}  // namespace
}  // namespace quendal
