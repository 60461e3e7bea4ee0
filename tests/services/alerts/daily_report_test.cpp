// The daily report: its day in local time, its figures, texts and delivery
// against the local service stand-ins.
#include "services/alerts/daily_report.h"

#include <gtest/gtest.h>

#include <string>

#include "infra/db/row_reader.h"
#include "services/chat_test_env.h"
#include "support/fake_im.h"
#include "support/test_helpers.h"

namespace quendal {
namespace {

constexpr const char* kDingToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kBotToken = "123456789:AAEhBOweik6ad9r_QXMENQjcrGbqCr4K-ab";

using testing::ScopedTimeZone;

TEST(DailyReportDay, CalendarDaysInLocalTimeIncludingDaylightSavingChanges) {
  ScopedTimeZone zone("Europe/Berlin");
  struct Case {
    int64_t at;
    const char* key;
    const char* label;
    int64_t since, hours;
  };
  for (const Case& c : {
           Case{1774777200 + 3600, "2026-03-29", "2026年3月29日", 1774738800, 23},  // spring forward
           Case{1792882800, "2026-10-25", "2026年10月25日", 1792879200, 25},        // fall back
           Case{1795734000 - 1, "2026-11-26", "2026年11月26日", 1795647600, 24},    // a second before midnight
           Case{1795734000, "2026-11-27", "2026年11月27日", 1795734000, 24},        // midnight itself
       }) {
    const DailyReportDay d = DailyReportDayRange(c.at);
    EXPECT_EQ(d.day_key, c.key);
    EXPECT_EQ(d.day_label, c.label);
    EXPECT_EQ(d.since, c.since) << c.key;
    EXPECT_EQ(d.until - d.since, c.hours * 3600) << c.key;
  }
}

SiteDailyReport Report(const std::string& notify_config = "{}") {
  return {.site_id = 7,
          .site_name = "A&B <shop>",
          .user_id = 3,
          .day = {.day_key = "2026-11-08", .day_label = "2026年11月8日"},
          .widget_connected = true,
          .session_count = 4,
          .queued_count = 1,
          .active_count = 2,
          .visitor_count = 5,
          .message_count = 9,
          .lead_tagged = 6,
          .notify_config = notify_config};
}

TEST(DailyReportTexts, MarkdownLinkFollowsDingTalksFormatAndTelegramIsPlain) {
  const DailyReportTexts t = BuildSiteDailyReportMarkdown(Report(), "https://q.example//");
  EXPECT_EQ(t.title, "A&B <shop> - 日报 · 2026年11月8日");
  EXPECT_EQ(t.stats_url, "https://q.example/user/stats?site_id=7");
  EXPECT_EQ(t.button, "查看数据统计");
  EXPECT_EQ(t.markdown,
            "#### 📊 站点数据日报\n\n> **2026年11月8日** · **A&B <shop>** 运营摘要\n\n---\n\n"
            "**Widget**：已接入\n\n**今日会话**：4\n\n**今日新访客**：5\n\n**今日消息**：9\n\n"
            "**当前排队 / 进行中**：1 / 2\n\n**已标记线索**：6\n\n"
            "\n\n[查看数据统计](https://q.example/user/stats?site_id=7)");
  for (const char* format : {"ActionCard", "actioncard"}) {
    const std::string doc = std::string(R"({"dingtalk":{"message_format":")") + format + "\"}}";
    EXPECT_EQ(BuildSiteDailyReportMarkdown(Report(doc), "https://q.example").markdown.find("[查看数据统计]"),
              std::string::npos)
        << format;
  }
  SiteDailyReport blank = Report();
  blank.site_name = " ";
  EXPECT_EQ(BuildSiteDailyReportMarkdown(blank, "").title, "站点 - 日报 · 2026年11月8日");

  EXPECT_EQ(BuildDailyReportTelegramHTML(t.title, t.markdown),
            "<b>📊 客服数据日报</b>\n\nA&amp;B &lt;shop&gt; - 日报 · 2026年11月8日\n\n📊 站点数据日报\n"
            "2026年11月8日 · A&amp;B &lt;shop&gt; 运营摘要\nWidget：已接入\n今日会话：4\n今日新访客：5\n今日消息：9\n"
            "当前排队 / 进行中：1 / 2\n已标记线索：6\n[查看数据统计](https://q.example/user/stats?site_id=7)");
}

class DailyReportDbTest : public testing::ChatDbTest {
 protected:
  static void SetUpTestSuite() { ca_ = new testing::TestIMAuthority(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  IMSendEnv Env(uint16_t ding, uint16_t tg) {
    static std::atomic<int> minute{0};
    return {.now = std::chrono::system_clock::now() + std::chrono::hours(24 * 300) + std::chrono::minutes(++minute),
            .telegram_proxy = "",
            .route = *ParseIMServiceRoute(testing::IMRouteText(ding, 0, tg), ca_->CAFile())};
  }
  static std::string Channels() {
    return std::string(R"({"dingtalk":{"webhook":"https://oapi.dingtalk.com/robot/send?access_token=)") + kDingToken +
           R"("},"telegram":{"bot_token":")" + kBotToken + R"(","chat_id":"-1001234567890"}})";
  }
  static inline testing::TestIMAuthority* ca_ = nullptr;
};

TEST_F(DailyReportDbTest, FiguresCountTheDayAndTheStateNow) {
  ScopedTimeZone zone("UTC");
  const int64_t since = 1795651200;  // 2026-11-26 00:00 UTC
  const int64_t until = since + 86400;
  const int64_t owner = AddUser("owner");
  const int64_t site = AddSite(owner, "k1");
  const int64_t other = AddSite(owner, "k2");
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET widget_last_seen_at = ? WHERE id = ?", {until - 86400, site}).ok());
  const int64_t v1 = AddVisitor(site, "v1"), v2 = AddVisitor(site, "v2");
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_visitors SET first_seen_at = ?, lead_level = 2 WHERE id = ?", {since, v1}).ok());
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_visitors SET first_seen_at = ? WHERE id = ?", {until, v2}).ok());
  const int64_t s_day = AddSession(site, v1, 1), s_next = AddSession(site, v2, 0), s_other = AddSession(other, v1, 0);
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sessions SET created_at = ? WHERE id IN (?, ?)", {since, s_day, s_other}).ok());
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sessions SET created_at = ? WHERE id = ?", {until, s_next}).ok());
  for (const auto& [session, at] : {std::pair{s_day, since}, {s_day, until - 1}, {s_next, until}, {s_other, since}}) {
    Insert("INSERT INTO qd_messages (session_id, sender_type, content, created_at) VALUES (?, 1, 'x', ?)", {session, at});
  }
  auto build = [&](int64_t now) {
    Result<SiteDailyReport> r =
        BuildSiteDailyReport(db(), {.site_id = site, .user_id = owner, .day_of = since + 3600, .now = now});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : SiteDailyReport{};
  };
  const SiteDailyReport r = build(until);
  EXPECT_TRUE(r.widget_connected);  // exactly a day ago
  EXPECT_FALSE(build(until + 1).widget_connected);
  EXPECT_EQ(r.session_count, 1);
  EXPECT_EQ(r.visitor_count, 1);
  EXPECT_EQ(r.message_count, 2);
  EXPECT_EQ(r.queued_count, 1);
  EXPECT_EQ(r.active_count, 1);
  EXPECT_EQ(r.lead_tagged, 1);
  EXPECT_EQ(r.day.since, since);
  EXPECT_EQ(BuildSiteDailyReport(db(), {.site_id = 0, .user_id = owner}).error().message, kErrDailyReportArgs);
}

TEST_F(DailyReportDbTest, DeliveryReportsEachChannelAndRecordsEvents) {
  testing::FakeDingTalk ding(*ca_, kDingToken, "");
  testing::FakeTelegram tg(*ca_, kBotToken);
  tg.SetFailing(true);
  SiteDailyReport report = Report(Channels());
  const DailyReportDelivery d =
      SendSiteDailyReport(db(), report, {.env = Env(ding.Port(), tg.Port()), .site_url = "https://q.example", .now = 50});
  EXPECT_EQ(d.sent, std::vector<std::string>{"dingtalk"});
  EXPECT_EQ(d.failed, std::vector<std::string>{"telegram"});
  ASSERT_FALSE(d.status.ok());
  EXPECT_EQ(d.status.error().message, "telegram send failed: Bad Request: chat not found");
  ASSERT_EQ(ding.Requests().size(), 1u);
  EXPECT_EQ(ding.Requests()[0].json["markdown"]["title"], "A&B <shop> - 日报 · 2026年11月8日");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_notify_events WHERE event_type = 'daily_report' AND session_id = 3"
                       " AND merged_count = 1"),
            2);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_notify_events WHERE channel = 'telegram' AND sent = 0"), 1);

  // A skipped channel is not sent again; nothing left to send is no success.
  tg.SetFailing(false);
  const DailyReportDelivery retry = SendSiteDailyReport(
      db(), report, {.env = Env(ding.Port(), tg.Port()), .site_url = "", .now = 60, .skip_channels = {"dingtalk"}});
  EXPECT_TRUE(retry.status.ok());
  EXPECT_EQ(retry.sent, std::vector<std::string>{"telegram"});
  EXPECT_EQ(ding.Requests().size(), 1u);
  EXPECT_EQ(SendSiteDailyReport(db(), Report(), {.env = Env(0, 0)}).status.error().message, kErrIMNotifyNotConfigured);
}

TEST_F(DailyReportDbTest, TheTestSendSucceedsWhenAnyChannelGotIt) {
  testing::FakeDingTalk ding(*ca_, kDingToken, "");
  testing::FakeTelegram tg(*ca_, kBotToken);
  tg.SetFailing(true);
  const int64_t owner = AddUser("owner");
  const int64_t site = AddSite(owner, "k1");
  const int64_t stranger = AddUser("stranger");
  ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?", {Channels(), site}).ok());
  EXPECT_TRUE(SendSiteDailyReportOnce(db(), site, owner, Env(ding.Port(), tg.Port()), "https://q.example", 100).ok());
  ding.SetFailing(true);
  Status both = SendSiteDailyReportOnce(db(), site, owner, Env(ding.Port(), tg.Port()), "https://q.example", 100);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(SendSiteDailyReportOnce(db(), site, stranger, Env(ding.Port(), tg.Port()), "", 100).error().message,
            kErrDailyReportArgs);
  EXPECT_EQ(ding.Requests().size(), 2u);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites WHERE last_daily_report_key <> ''"), 0);
}

}  // namespace
}  // namespace quendal
