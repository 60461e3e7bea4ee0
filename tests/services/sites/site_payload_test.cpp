// The site payload, the site list's row map and the schedule readers, built
// from hand-made rows (no database).
#include "services/sites/site_payload.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/account_test_env.h"
#include "services/chat_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/alerts/site_notify_config.h"

namespace quendal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The list tests pass this fixed clock in and derive last-seen times as kNow minus an age, so
// their results do not depend on when the suite runs.
constexpr int64_t kNow = 1700000000;

// Each test takes a row from Site(), overwrites the columns it cares about and hands it to the
// readers directly. The language packs have to be in place before a payload is built, because
// several expected values are translated labels.
class SitePayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Load("payload-secret");
    // A fatal failure inside a helper only returns from that helper. The wrapper ends SetUp as
    // well, and the test body then does not run without its texts.
    ASSERT_NO_FATAL_FAILURE(testing::UseShippedLanguagePacks());
  }
  // Locale state outlives the fixture object, so it is reset here to keep one test's packs from
  // reaching the next.
  void TearDown() override { ResetLocalesForTesting(); }

  // A full row of site 7 as the table gives it.
  static DbRow Site(const std::string& widget_config = "", const std::string& notify_config = "{}") {
    // Values are wrapped in int64_t or std::string so each cell holds exactly the type meant.
    // There is no session_count column, daily reports are off, and a last-seen time of 0 stands
    // for a widget that never called in.
    return DbRow{
        {"id", int64_t{7}},
        {"user_id", int64_t{3}},
        {"site_key", std::string("sk_quendal_000000000000000000000007")},
        {"site_secret", std::string("0123456789abcdef0123456789abcdef")},
        {"name", std::string("Shop")},
        {"allowed_domains", std::string("[]")},
        {"widget_config", widget_config},
        {"notify_config", notify_config},
        {"status", int64_t{1}},
        {"report_daily_enabled", int64_t{0}},
        {"report_daily_hour", int64_t{21}},
        {"report_daily_minute", int64_t{30}},
        {"last_daily_report_key", std::string("")},
        {"widget_last_seen_at", int64_t{0}},
        {"created_at", int64_t{100}},
        {"updated_at", int64_t{200}},
    };
  }

  // An empty result is recorded as a failure and turned into null JSON, so the helper never reads
  // an empty optional.
  static ordered_json Payload(const DbRow& row, int64_t sessions = 0) {
    auto p = SiteRowToPayload(row, sessions);
    EXPECT_TRUE(p.has_value());
    return p.value_or(ordered_json());
  }

  testing::TempConfig config_;
};

// Without a row the session count of 3 does not matter: there is no payload at all. The schedule
// readers still answer, with 21:30 as the time and "not set" as the label.
TEST_F(SitePayloadTest, NoRowGivesNoPayloadAndTheDefaultSchedule) {
  EXPECT_FALSE(SiteRowToPayload(nullptr, 3).has_value());
  EXPECT_EQ(SiteReportDailyHour(nullptr), 21);
  EXPECT_EQ(SiteReportDailyMinute(nullptr), 30);
  EXPECT_EQ(SiteReportDailySchedule(nullptr), "21:30");
  EXPECT_EQ(SiteReportDailyLabel(nullptr), T("handlers.stats.not_set"));
}

// The accepted range is 0 to 23 for the hour and 0 to 59 for the minute. The cases sit on both
// edges: 24 and 60, or -1 and -1, give 21:30, while 0 and 0 are a real midnight and must not be
// taken for missing values.
TEST_F(SitePayloadTest, ScheduleReadersKeepOnlyValidClockValues) {
  struct Case {
    // DbValue lets one table mix integers, numeric text and an empty value.
    DbValue hour, minute, enabled;
    const char* schedule;
    bool labelled;  // the label is the schedule rather than "not set"
  };
  // Numeric text is read as a number and padded, so "8" and "5" give 08:05, while "x" with an
  // empty minute gives 21:30. An enabled value of 2 counts as on.
  const std::vector<Case> cases = {
      {int64_t{24}, int64_t{60}, int64_t{1}, "21:30", true},
      {int64_t{-1}, int64_t{-1}, int64_t{1}, "21:30", true},
      {int64_t{0}, int64_t{0}, int64_t{1}, "00:00", true},
      {int64_t{23}, int64_t{59}, int64_t{0}, "23:59", false},
      {int64_t{21}, int64_t{7}, int64_t{2}, "21:07", true},
      {std::string("8"), std::string("5"), std::string("1"), "08:05", true},
      {std::string("x"), DbValue{}, int64_t{0}, "21:30", false},
  };
  for (const Case& c : cases) {
    // A new row for each case keeps the columns set by one case out of the next.
    DbRow row = Site();
    row["report_daily_hour"] = c.hour;
    row["report_daily_minute"] = c.minute;
    row["report_daily_enabled"] = c.enabled;
    SCOPED_TRACE(c.schedule);
    EXPECT_EQ(SiteReportDailySchedule(&row), c.schedule);
    EXPECT_EQ(SiteReportDailyLabel(&row), c.labelled ? c.schedule : T("handlers.stats.not_set"));
    const ordered_json p = Payload(row);
    EXPECT_EQ(p["report_daily_schedule"], c.schedule);
    // One flag serves both checks, since the label shows the time exactly when the report is
    // switched on.
    EXPECT_EQ(p["report_daily_enabled"], c.labelled);
  }
}

// An empty widget_config is the text "", not "{}", and must still produce the full set of keys
// with their defaults.
TEST_F(SitePayloadTest, PayloadOfASiteWithoutWidgetSettingsShowsTheDefaultsUnderSortedKeys) {
  const ordered_json p = Payload(Site(""));
  std::vector<std::string> keys;
  // ordered_json walks its keys in insertion order, so this list shows the order the payload
  // really has. A plain json object would sort the keys itself and hide a difference.
  for (const auto& item : p.items()) keys.push_back(item.key());
  // The names are grouped by subject for reading and sorted below. A key added to the payload
  // needs an entry here, at any position.
  const std::vector<std::string> want = {
      "id", "site_ref", "name", "site_key", "site_secret", "identity_verify", "allowed_domains", "primary_color",
      "widget_locale", "widget_title", "welcome_message", "send_button_type", "send_button_value",
      "launcher_button_type", "launcher_button_value", "position_side", "position_right", "position_left",
      "position_bottom", "position_panel_bottom", "session_count", "dingtalk_enabled", "feishu_enabled",
      "dingtalk_has_webhook", "feishu_has_webhook", "dingtalk_webhook_mask", "feishu_webhook_mask",
      "dingtalk_has_secret", "feishu_has_secret", "telegram_enabled", "telegram_has_bot_token",
      "telegram_has_chat_id", "telegram_bot_token_mask", "telegram_chat_id_mask", "dingtalk_timeout_sec",
      "dingtalk_rate_limit", "dingtalk_cooldown_sec", "dingtalk_merge_window_sec",
      "dingtalk_takeover_snooze_minutes", "dingtalk_message_format", "feishu_timeout_sec", "feishu_rate_limit",
      "feishu_cooldown_sec", "feishu_merge_window_sec", "feishu_takeover_snooze_minutes", "feishu_message_format",
      "telegram_timeout_sec", "telegram_rate_limit", "telegram_cooldown_sec", "telegram_merge_window_sec",
      "telegram_takeover_snooze_minutes", "telegram_message_format", "report_daily_enabled", "report_daily_hour",
      "report_daily_minute", "report_daily_schedule", "report_daily_label", "report_im_ready",
      "report_im_channels", "notify_channels"};
  // Every key, once, in sorted order: the payload is a map.
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);

  EXPECT_EQ(p["id"], 7);
  // The reference is decoded instead of compared as text, so the test demands that it leads back
  // to 7 without fixing its encoded form.
  Result<int64_t> decoded = DecodeSiteRef(p["site_ref"].get<std::string>());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, 7);
  // The site's own secret appears in full here, unlike the alert credentials, which are masked.
  EXPECT_EQ(p["site_secret"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(p["identity_verify"], "required");
  EXPECT_EQ(p["primary_color"], "#2563eb");
  EXPECT_EQ(p["widget_title"], "在线客服");
  EXPECT_EQ(p["position_side"], "right");
  EXPECT_EQ(p["position_right"], "20");
  EXPECT_EQ(p["position_left"], "20");
  EXPECT_EQ(p["position_bottom"], "20");
  // The panel offset has no number by default, while the other three offsets show 20.
  EXPECT_EQ(p["position_panel_bottom"], "");
  // The stored "[]" is shown as empty text because the payload gives domains as lines.
  EXPECT_EQ(p["allowed_domains"], "");
  // The expected limits come from parsing "{}", so a change of the policy defaults needs no edit
  // here.
  EXPECT_EQ(p["dingtalk_timeout_sec"], ParseSiteNotifyDingTalkPolicy("{}").timeout_sec);
  EXPECT_EQ(p["telegram_rate_limit"], ParseSiteNotifyTelegramPolicy("{}").rate_limit_per_minute);
}

// A stored value wins over its default even when it is empty or of an unexpected type; the offsets
// are the exception and are reduced to their number as text.
TEST_F(SitePayloadTest, StoredWidgetValuesKeepTheirTypeAndPositionsShowTheirNumber) {
  DbRow row = Site(R"({"widget_title":42,"primary_color":"","position":"left","position_left":"1.5rem",)"
                   R"("position_bottom":"auto","position_panel_bottom":"80px","identity_verify":"off",)"
                   R"("ai_api_key":"sk-never-shown"})");
  row["allowed_domains"] = std::string(R"(["a.com","*.b.com"])");
  const ordered_json p = Payload(row);
  // JSON comparison tells 42 from "42", so this also proves that the number was not turned into
  // text.
  EXPECT_EQ(p["widget_title"], 42);
  EXPECT_EQ(p["primary_color"], "");
  EXPECT_EQ(p["position_side"], "left");
  EXPECT_EQ(p["position_left"], "1.5");
  EXPECT_EQ(p["position_bottom"], "20");  // no number in "auto"
  EXPECT_EQ(p["position_panel_bottom"], "80");
  EXPECT_EQ(p["identity_verify"], "off");
  EXPECT_EQ(p["allowed_domains"], "a.com\n*.b.com");
  // Searching the whole dump catches the key wherever it might appear, not just under its own
  // name.
  EXPECT_EQ(p.dump().find("sk-never-shown"), std::string::npos);
}

// A count of 0 from the caller means "look in the row", and a missing column then gives 0. With 9
// in the column, a given 0 shows 9 but a given 4 shows 4.
TEST_F(SitePayloadTest, SessionCountIsTheGivenCountElseTheRowsColumn) {
  DbRow row = Site();
  EXPECT_EQ(Payload(row, 3)["session_count"], 3);
  EXPECT_EQ(Payload(row, 0)["session_count"], 0);
  row["session_count"] = int64_t{9};
  EXPECT_EQ(Payload(row, 0)["session_count"], 9);
  EXPECT_EQ(Payload(row, 4)["session_count"], 4);
}

// Three views of the same notify_config must agree: the badges, the channels that can carry a
// report, and the ready flag.
TEST_F(SitePayloadTest, AlertChannelsShowOnlyMaskedCredentials) {
  struct Case {
    const char* name;
    std::string notify;
    // Comparing two ordered_json objects follows key order too, so the order of fields inside a
    // badge is part of the expectation.
    ordered_json badges;
    ordered_json report_channels;
  };
  // A channel with credentials and no "enabled" entry counts as on, as the third case shows. The
  // two placeholder badges have no channel name and are not clickable.
  const std::vector<Case> cases = {
      {"nothing stored",
       "{}",
       ordered_json::parse(R"([{"label":"未配置","badge_class":"text-bg-light text-muted border","clickable":false}])"),
       ordered_json::array()},
      {"dingtalk switched off",
       R"({"dingtalk":{"enabled":false,"webhook":"https://oapi.dingtalk.com/robot/send?access_token=t"}})",
       ordered_json::parse(R"([{"label":"已关闭","badge_class":"text-bg-secondary","clickable":false}])"),
       ordered_json::array()},
      {"dingtalk and telegram ready",
       R"({"dingtalk":{"webhook":"https://oapi.dingtalk.com/robot/send?access_token=abcd1234567890wxyz",)"
       R"("secret":"SECdingsecret"},"telegram":{"bot_token":"123456:ABCDEFGHIJ","chat_id":"-1001234567"}})",
       ordered_json::parse(R"([{"channel":"dingtalk","label":"钉钉","badge_class":"text-bg-success","clickable":true},)"
                           R"({"channel":"telegram","label":"Telegram","badge_class":"text-bg-info","clickable":true}])"),
       ordered_json::array({"钉钉", "Telegram"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json p = Payload(Site("", c.notify));
    EXPECT_EQ(p["notify_channels"], c.badges);
    EXPECT_EQ(SiteNotifyChannelsJSON(c.notify), c.badges);
    EXPECT_EQ(p["report_im_channels"], c.report_channels);
    EXPECT_EQ(p["report_im_ready"], !c.report_channels.empty());
  }

  // This picks the third case by index, so the DingTalk and Telegram case has to stay in that
  // place.
  const ordered_json p = Payload(Site("", cases[2].notify));
  EXPECT_EQ(p["dingtalk_enabled"], true);
  EXPECT_EQ(p["dingtalk_has_secret"], true);
  // Just the token inside the address is shortened: abcd1234567890wxyz keeps its first and last
  // four characters.
  EXPECT_EQ(p["dingtalk_webhook_mask"], "https://oapi.dingtalk.com/robot/send?access_token=abcd...wxyz");
  EXPECT_EQ(p["telegram_bot_token_mask"], "1234...GHIJ");
  // The chat id has 11 characters and keeps three at each end, where the 17-character bot token
  // keeps four.
  EXPECT_EQ(p["telegram_chat_id_mask"], "-10...567");
  EXPECT_EQ(p["feishu_enabled"], false);
  const std::string dumped = p.dump();
  // The masks hold only pieces of these values, so finding a complete one means that it leaked.
  for (const char* secret : {"SECdingsecret", "abcd1234567890wxyz", "123456:ABCDEFGHIJ", "-1001234567"}) {
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
  }
}

// The exact key set is compared, so a field such as site_secret cannot slip into the list
// unnoticed.
TEST_F(SitePayloadTest, ListRowsHoldOnlyWhatTheListShows) {
  DbRow row = Site(R"({"widget_title":"","primary_color":"","ai_api_key":"sk-x"})",
                   R"({"feishu":{"webhook":"https://open.feishu.cn/open-apis/bot/v2/hook/tok","secret":"fs"}})");
  // A recognisable text shows that the list takes the reference from the row as it is.
  row["site_ref"] = std::string("REF");
  row["session_count"] = int64_t{4};
  row["active_session_count"] = int64_t{0};
  row["today_session_count"] = int64_t{2};
  const json item = SiteListRow(row, kNow);

  std::set<std::string> keys;
  for (const auto& entry : item.items()) keys.insert(entry.key());
  EXPECT_EQ(keys, (std::set<std::string>{"id", "site_ref", "name", "site_key", "widget_title", "primary_color",
                                         "widget_connected", "filter_state", "session_count", "active_session_count",
                                         "today_session_count", "notify_channels", "report_daily_enabled",
                                         "report_daily_schedule", "report_daily_label", "widget_last_seen_at",
                                         "created_at", "updated_at"}));
  // An empty title or colour is replaced by its default in the list.
  EXPECT_EQ(item["widget_title"], T("handlers.sites.default_widget_title"));
  EXPECT_EQ(item["primary_color"], "#2563eb");
  EXPECT_EQ(item["site_ref"], "REF");
  EXPECT_EQ(item["session_count"], 4);
  EXPECT_EQ(item["today_session_count"], 2);
  // List badges use capitalised field names, while the payload's badges use lower-case ones; a
  // reader of one form will not find the fields of the other.
  EXPECT_EQ(item["notify_channels"],
            json::parse(R"([{"Channel":"feishu","Label":"飞书","BadgeClass":"text-bg-success","Clickable":true}])"));
  EXPECT_EQ(item["report_daily_enabled"], false);
  EXPECT_EQ(item["report_daily_label"], T("handlers.stats.not_set"));

  // The payload of the same row keeps the empty texts.
  const ordered_json p = Payload(row);
  EXPECT_EQ(p["widget_title"], "");
  EXPECT_EQ(p["primary_color"], "");
}

// A widget counts as connected up to and including 86400 seconds after its last ping. Open
// sessions take precedence in filter_state: with a ping 86401 seconds old and one open session the
// row is "active" although not connected.
TEST_F(SitePayloadTest, ConnectionAndFilterStateFollowTheLastPingAndOpenSessions) {
  struct Case {
    int64_t seen_ago;  // -1: never seen
    int64_t open_sessions;
    bool connected;
    const char* state;
  };
  const std::vector<Case> cases = {
      {-1, 0, false, "not_connected"}, {0, 0, true, "connected"},       {86400, 0, true, "connected"},
      {86401, 0, false, "not_connected"}, {86401, 1, false, "active"}, {10, 2, true, "active"},
  };
  for (const Case& c : cases) {
    DbRow row = Site();
    // An age of 0 stores kNow itself, and only the -1 marker stores 0, so "just seen" and "never
    // seen" stay apart.
    row["widget_last_seen_at"] = c.seen_ago < 0 ? int64_t{0} : kNow - c.seen_ago;
    row["active_session_count"] = c.open_sessions;
    SCOPED_TRACE(std::to_string(c.seen_ago) + " " + std::to_string(c.open_sessions));
    EXPECT_EQ(SiteWidgetConnected(row, kNow), c.connected);
    const json item = SiteListRow(row, kNow);
    EXPECT_EQ(item["widget_connected"], c.connected);
    EXPECT_EQ(item["filter_state"], c.state);
  }
}

}  // namespace
}  // namespace quendal
