/*
 * Turns one site's row and its window counts into the statistics payload, saves the daily-report
 * schedule, and runs a test send of the report. The payload and the test send both start by
 * loading the site by its id and its owner's id, and stop there when no row comes back. Form text
 * becomes a schedule within range in ReadSiteReportScheduleForm, which has to run before
 * SaveSiteStatsConfig. The one piece of shared state is the process-wide sender: a mutex guards
 * swapping and reading the pointer, not the send itself.
 */
#include "services/sites/site_stats_config.h"

#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/site_notify_config.h"
#include "services/sites/site_payload.h"
#include "services/sites/stats_store.h"

namespace quendal {
namespace {

constexpr int kHourMin = 0;
constexpr int kHourMax = 23;
constexpr int kMinuteMin = 0;
constexpr int kMinuteMax = 59;
constexpr int64_t kSecondsPerDay = 86400;
constexpr std::string_view kChannelJoiner = "、";

struct SenderState {
  std::mutex mu;
  std::shared_ptr<const DailyReportTestSender> sender;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// installing a sender does not depend on the order in which other statics are set up.
SenderState& Sender() {
  static SenderState state;
  return state;
}

// Copies the shared pointer under the lock. The copy keeps the callable alive after the lock is
// released, so a slow send neither blocks SetDailyReportTestSender nor loses its target when the
// sender is replaced.
std::shared_ptr<const DailyReportTestSender> CurrentSender() {
  SenderState& s = Sender();
  std::lock_guard lock(s.mu);
  return s.sender;
}

// Takes 64 bits so that the comparison comes before the narrowing: 5000000000 for an hour becomes
// 23 instead of wrapping in the cast to int.
int Clamp(int64_t value, int min, int max) {
  if (value < min) return min;
  if (value > max) return max;
  return static_cast<int>(value);
}

}  // namespace

int ReadFormIntInRange(std::string_view text, int fallback, int min, int max) {
  const std::string_view t = text::TrimSpace(text);
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is skipped by hand.
  if (!t.empty() && *begin == '+') ++begin;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // This test has to precede the overflow test: from_chars moves ptr past all the digits even when
  // the number does not fit, so "12x" and a huge number followed by letters both give the
  // fallback. A lone "+" is caught by begin == end.
  if (t.empty() || ptr != end || begin == end) return Clamp(fallback, min, max);
  // The text is a whole number too large for 64 bits, so its sign alone decides which end of the
  // range it lands on.
  if (ec == std::errc::result_out_of_range) return t.front() == '-' ? min : max;
  if (ec != std::errc()) return Clamp(fallback, min, max);
  return Clamp(value, min, max);
}

SiteReportScheduleForm ReadSiteReportScheduleForm(std::string_view enabled, std::string_view hour,
                                                  std::string_view minute) {
  // The switch is compared untrimmed and case-sensitively, so "ON" means off, while the numbers
  // are trimmed first: hour " 7 " gives 7, "25" gives 23 and "abc" gives kSiteReportDefaultHour.
  return {.enabled = enabled == "1" || enabled == "on" || enabled == "true",
          .hour = ReadFormIntInRange(hour, kSiteReportDefaultHour, kHourMin, kHourMax),
          .minute = ReadFormIntInRange(minute, kSiteReportDefaultMinute, kMinuteMin, kMinuteMax)};
}

LocalDayRange LocalDayOf(int64_t now) {
  const std::time_t at = static_cast<std::time_t>(now);
  std::tm day{};
  if (::localtime_r(&at, &day) == nullptr) return {now, now + kSecondsPerDay};
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies at midnight, which may differ from its
  // state at `now`.
  day.tm_isdst = -1;
  std::tm next = day;
  // mktime normalises day 32 into the next month. Stepping the calendar day instead of adding
  // 86400 seconds keeps the end at local midnight on days of 23 or 25 hours.
  next.tm_mday += 1;
  return {static_cast<int64_t>(std::mktime(&day)), static_cast<int64_t>(std::mktime(&next))};
}

int64_t SiteStatsWeekStart(int64_t now) {
  // The second modulo keeps the remainder non-negative for times before 1970. For now = 1000000
  // the remainder is 49600 and midnight is 950400; taking off six days gives 432000.
  const int64_t utc_midnight = now - (((now % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay);
  return utc_midnight - (kSiteStatsWeekDays - 1) * kSecondsPerDay;
}

Result<nlohmann::ordered_json> BuildSiteStatsConfigPayload(Database& db, int64_t site_id, std::string_view site_ref,
                                                           int64_t user_id, int64_t now) {
  Result<std::optional<DbRow>> site = LoadStatsConfigSite(db, site_id, user_id);
  if (!site.ok()) return site.error();
  if (!site->has_value()) return nlohmann::ordered_json::object();
  const DbRow& row = **site;

  const LocalDayRange today = LocalDayOf(now);
  // The flags differ because today's window stops short of the next midnight, while the week's
  // includes `now` itself.
  const SiteWindowCounts day = CountSiteWindow(db, site_id, today.since, today.until, false);
  const SiteWindowCounts week = CountSiteWindow(db, site_id, SiteStatsWeekStart(now), now, true);
  const std::vector<std::string> channels = SiteDailyReportChannelLabels(RowText(row, "notify_config"));

  nlohmann::ordered_json p;
  p["site_ref"] = std::string(text::TrimSpace(site_ref));
  p["site_id"] = RowInt(row, "id");
  p["site_name"] = RowText(row, "name");
  p["widget_connected"] = SiteWidgetConnected(row, now);
  // Sessions, visitors and messages belong to today's window; queued and active come from the
  // loaded row, and the lead count takes no window at all.
  p["stats_today"] = {{"sessions", day.sessions},
                      {"visitors", day.visitors},
                      {"messages", day.messages},
                      {"queued", RowInt(row, "queued_count")},
                      {"active", RowInt(row, "active_count")},
                      {"leads", CountSiteLeads(db, site_id)}};
  p["stats_7d"] = {{"sessions", week.sessions}, {"visitors", week.visitors}, {"messages", week.messages}};
  p["report_daily_enabled"] = RowInt(row, "report_daily_enabled") != 0;
  p["report_daily_hour"] = SiteReportDailyHour(&row);
  p["report_daily_minute"] = SiteReportDailyMinute(&row);
  p["report_daily_schedule"] = SiteReportDailySchedule(&row);
  p["report_im_ready"] = !channels.empty();
  p["report_im_channels"] = channels;
  return p;
}

Status SaveSiteStatsConfig(Database& db, int64_t site_id, int64_t user_id, const SiteReportScheduleForm& form,
                           int64_t now) {
  // No range check is made here: hour and minute are passed on as the form holds them.
  return SaveSiteReportSchedule(db, site_id, user_id, form.enabled, form.hour, form.minute, now);
}

void SetDailyReportTestSender(DailyReportTestSender sender) {
  // An empty function becomes a null pointer, which is what the test send checks for before
  // calling.
  auto next = sender ? std::make_shared<const DailyReportTestSender>(std::move(sender)) : nullptr;
  SenderState& s = Sender();
  std::lock_guard lock(s.mu);
  s.sender = std::move(next);
}

Result<DailyReportTestReply> SendSiteDailyReportTest(Database& db, int64_t site_id, int64_t user_id,
                                                     std::string_view username, int64_t now) {
  Result<std::optional<DbRow>> site = LoadStatsConfigSite(db, site_id, user_id);
  if (!site.ok()) return site.error();
  if (!site->has_value()) return DailyReportTestReply{404, T("handlers.sites.not_found")};
  const DbRow& row = **site;
  const std::string notify_config = RowText(row, "notify_config");
  const std::vector<std::string> channels = SiteDailyReportChannelLabels(notify_config);
  const DailyReportTestReply need_im{400, T("handlers.stats.daily_need_im")};
  if (channels.empty()) return need_im;

  const std::shared_ptr<const DailyReportTestSender> sender = CurrentSender();
  // A missing sender gets the same answer as a site without channels, so the owner sees one
  // message for both.
  if (!sender) return need_im;
  const DailyReportTestResult sent = (*sender)(db, {.site_id = site_id,
                                                    .user_id = user_id,
                                                    .site_name = RowText(row, "name"),
                                                    .username = std::string(username),
                                                    .notify_config = notify_config,
                                                    .now = now});
  switch (sent.status) {
    case DailyReportTestStatus::kNoChannel:
      return need_im;
    case DailyReportTestStatus::kBuildFailed:
      return DailyReportTestReply{500, T("handlers.stats.daily_gen_failed")};
    case DailyReportTestStatus::kSendFailed:
      return DailyReportTestReply{400, T("handlers.stats.daily_send_failed_prefix") + sent.failure};
    case DailyReportTestStatus::kSent:
      break;
  }
  // Joins the labels read before the send, with the separator only between them: "A" and "B" give
  // "A、B", a single label stands alone.
  std::string joined;
  for (const std::string& label : channels) {
    if (!joined.empty()) joined += kChannelJoiner;
    joined += label;
  }
  return DailyReportTestReply{200, Tf("handlers.stats.daily_test_sent_to", joined)};
}

}  // namespace quendal
