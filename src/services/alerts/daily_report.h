// A site's daily report: the figures of one local calendar day (widget
// alive, the day's sessions, new visitors and messages, the chats waiting
// and running now, marked leads), its texts, and its delivery to every
// ready IM channel of the site with a link to the statistics page.
//
// Days are calendar days of the process's local time zone, so a day around
// a daylight-saving change lasts 23 or 25 hours.
//
// Errors: building fails only on missing arguments (a failed count reads as
// 0); a delivery reports each channel's outcome and records one event row
// per send. Thread-safety: every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"
#include "services/alerts/im_senders.h"

namespace quendal {

inline constexpr std::string_view kErrDailyReportArgs = "invalid args";
inline constexpr std::string_view kErrIMNotifyNotConfigured = "im notify not configured";
// The test send's report could not be made (the cause is logged, never shown).
inline constexpr std::string_view kErrDailyReportBuild = "daily report build failed";
// Seconds since the widget last reported in for it to count as connected.
inline constexpr int64_t kWidgetAliveSeconds = 86400;
inline constexpr std::string_view kDailyReportButton = "查看数据统计";

struct DailyReportDay {
  int64_t since = 0;  // local midnight
  int64_t until = 0;  // the next day's local midnight
  std::string day_key;    // "2026-11-08"
  std::string day_label;  // "2026年11月8日"
};

// The local calendar day of `unix_seconds`.
DailyReportDay DailyReportDayRange(int64_t unix_seconds);

struct SiteDailyReport {
  int64_t site_id = 0;
  std::string site_name{};
  int64_t user_id = 0;
  std::string username{};
  DailyReportDay day{};
  bool widget_connected = false;
  int64_t session_count = 0;
  int64_t queued_count = 0;
  int64_t active_count = 0;
  int64_t visitor_count = 0;
  int64_t message_count = 0;
  int64_t lead_tagged = 0;
  std::string notify_config{};
};

struct SiteDailyReportInput {
  int64_t site_id = 0;
  int64_t user_id = 0;
  std::string site_name{};
  std::string username{};
  std::string notify_config{};
  int64_t day_of = 0;  // a time within the day reported
  int64_t now = 0;     // for the widget's liveness
};

// The figures; kErrDailyReportArgs for ids below 1.
Result<SiteDailyReport> BuildSiteDailyReport(Database& db, const SiteDailyReportInput& input);

struct DailyReportTexts {
  std::string title{};
  std::string markdown{};
  std::string stats_url{};
  std::string button{};
};

// `site_url` is the installation's public address (trailing "/" dropped).
DailyReportTexts BuildSiteDailyReportMarkdown(const SiteDailyReport& report, std::string_view site_url);
std::string BuildDailyReportTelegramHTML(std::string_view title, std::string_view markdown);

// What one delivery did, per channel key ("dingtalk", "feishu",
// "telegram").
struct DailyReportDelivery {
  std::vector<std::string> sent{};
  std::vector<std::string> failed{};
  // Ok when every channel tried received it; else the last failure to
  // finish, or kErrIMNotifyNotConfigured when no channel was ready (or
  // every ready one was skipped).
  Status status = Status::Ok();
};

struct DailyReportSendContext {
  IMSendEnv env{};
  std::string site_url{};
  int64_t now = 0;  // the event rows' time
  std::set<std::string> skip_channels{};  // channel keys that already have it
};

// Sends the report to every ready channel not skipped, side by side, and
// records one daily_report event per send (under the owner's user id).
DailyReportDelivery SendSiteDailyReport(Database& db, const SiteDailyReport& report,
                                        const DailyReportSendContext& context);

// The settings page's test send for a site of `owner_user_id`: builds the
// report of the day of `now` and sends it to every ready channel. Ok when
// at least one channel received it; otherwise the error: kErrDailyReportArgs
// for a site that is not the owner's, kErrDailyReportBuild when the report
// could not be made (its cause is logged), kErrIMNotifyNotConfigured, or the
// send's. Never touches the worker's slot key.
Status SendSiteDailyReportOnce(Database& db, int64_t site_id, int64_t owner_user_id, const IMSendEnv& env,
                               std::string_view site_url, int64_t now);

}  // namespace quendal
