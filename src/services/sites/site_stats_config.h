// One site's statistics settings: its figures of today and of the last
// week beside its daily-report schedule, the save of that schedule,
// and the test send of today's report.
//
// The report itself is the notification subsystem's: the test send reaches
// it through the DailyReportTestSender that start-up installs. Until one is
// installed no channel counts as able to carry the report.
//
// Windows: "today" is the server's local calendar day [00:00, next 00:00);
// the week runs from 00:00 UTC of the UTC date kSiteStatsWeekDays - 1 days
// before now up to and including now.
//
// Thread-safety: stateless but for the installed sender, which may be
// replaced while requests run (a send already under way keeps its own).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// Days of the week's figures, today included.
inline constexpr int64_t kSiteStatsWeekDays = 7;

// The schedule as the owner's form gives it.
struct SiteReportScheduleForm {
  bool enabled = false;
  int hour = 0;
  int minute = 0;
};

// `enabled` is on for exactly "1", "on" or "true"; `hour` and `minute` are
// read by ReadFormIntInRange with their defaults and ranges.
SiteReportScheduleForm ReadSiteReportScheduleForm(std::string_view enabled, std::string_view hour,
                                                  std::string_view minute);

// The trimmed text as a decimal integer moved into [min, max]; an empty or
// non-numeric text gives `fallback`, moved into the range the same way.
int ReadFormIntInRange(std::string_view text, int fallback, int min, int max);

// The local calendar day of `now`: [since, until) in Unix seconds.
struct LocalDayRange {
  int64_t since = 0;
  int64_t until = 0;
};
LocalDayRange LocalDayOf(int64_t now);

// 00:00 UTC of the UTC date kSiteStatsWeekDays - 1 days before `now`.
int64_t SiteStatsWeekStart(int64_t now);

// The payload of the active site `site_id` of `user_id`: site_ref (as given,
// trimmed), site_id, site_name, widget_connected, stats_today {sessions,
// visitors, messages, queued, active, leads}, stats_7d (the week) {sessions, visitors,
// messages}, report_daily_enabled, report_daily_hour, report_daily_minute,
// report_daily_schedule, report_im_ready, report_im_channels. An empty
// object when no such site is found; a failed read of the site is an error,
// a failed count is 0.
Result<nlohmann::ordered_json> BuildSiteStatsConfigPayload(Database& db, int64_t site_id, std::string_view site_ref,
                                                           int64_t user_id, int64_t now);

// Saves the schedule of the active site (and clears the day's sent mark).
Status SaveSiteStatsConfig(Database& db, int64_t site_id, int64_t user_id, const SiteReportScheduleForm& form,
                           int64_t now);

// What the test send hands the notification subsystem.
struct DailyReportTestInput {
  int64_t site_id = 0;
  int64_t user_id = 0;
  std::string site_name = {};
  std::string username = {};
  std::string notify_config = {};
  int64_t now = 0;
};

// How a test send ended.
enum class DailyReportTestStatus {
  kSent,         // at least one channel took the report
  kNoChannel,    // no channel can carry the report
  kBuildFailed,  // the report could not be made
  kSendFailed,   // every channel failed; `failure` says why (no credential in it)
};
struct DailyReportTestResult {
  DailyReportTestStatus status = DailyReportTestStatus::kNoChannel;
  std::string failure = {};
};

// Builds today's report of the site and sends it to its ready channels,
// waiting for every send.
using DailyReportTestSender = std::function<DailyReportTestResult(Database& db, const DailyReportTestInput& input)>;

// Installs the sender (an empty one restores the default, kNoChannel).
void SetDailyReportTestSender(DailyReportTestSender sender);

// The outcome of the test send as the owner reads it.
struct DailyReportTestReply {
  int status = 200;     // HTTP status
  std::string message = {};  // translated
};

// The test send of the active site `site_id` of `user_id` (owner's name
// `username`): 404 handlers.sites.not_found for no such site, 400
// handlers.stats.daily_need_im while no channel is ready, 500
// handlers.stats.daily_gen_failed, 400 handlers.stats.daily_send_failed_prefix
// + the failure, else 200 with handlers.stats.daily_test_sent_to (the
// channel labels joined by "、"). A failed read of the site is an error.
Result<DailyReportTestReply> SendSiteDailyReportTest(Database& db, int64_t site_id, int64_t user_id,
                                                     std::string_view username, int64_t now);

}  // namespace quendal
