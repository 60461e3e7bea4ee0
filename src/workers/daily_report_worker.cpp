/*
 * Sends each site's daily report once its local time has come, with a pass every minute on a
 * detached thread. A pass reads the enabled sites, drops those not yet due or already marked in
 * the database, builds the report and sends it to the channels that still lack it. Two records
 * decide what happens next: the slot key stored on the site row ends the slot for good, while
 * progress_ holds the attempts and the channels served so far.
 */
#include "workers/daily_report_worker.h"

#include <ctime>
#include <thread>
#include <vector>

#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/daily_report.h"
#include "services/alerts/site_notify_config.h"
#include "workers/session_expire.h"

namespace quendal {
namespace {

// Hour and minute are replaced independently: 25:10 becomes 21:10, while 0 is a valid value for
// both.
int64_t ReportHour(int64_t hour) { return hour < 0 || hour > 23 ? kDefaultDailyReportHour : hour; }
int64_t ReportMinute(int64_t minute) { return minute < 0 || minute > 59 ? kDefaultDailyReportMinute : minute; }

// Minutes since midnight, 0 to 1439, in the time zone of the process.
int64_t LocalMinuteOfDay(int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 60 + local.tm_min;
}

void WriteSlotKey(Database& db, int64_t site_id, const std::string& key, int64_t user_id, int64_t now) {
  (void)db.UpdatePrepared("UPDATE qd_sites SET last_daily_report_key = ?, updated_at = ? WHERE id = ?",
                          {key, now, site_id});
  log::Debug("[daily_report] sent " + key + " site=" + std::to_string(site_id) + " user=" + std::to_string(user_id));
}

}  // namespace

// The time is part of the key, so a schedule changed during the day gives a new key, and the site
// can become due again that day. The range checks keep both numbers at two digits, which fits the
// buffer.
std::string DailyReportSlotKey(int64_t now, int64_t hour, int64_t minute) {
  char time[16];
  std::snprintf(time, sizeof time, "@%02d:%02d", static_cast<int>(ReportHour(hour)),
                static_cast<int>(ReportMinute(minute)));
  return DailyReportDayRange(now).day_key + time;
}

bool SiteDailyReportShouldRun(int64_t now, int64_t hour, int64_t minute, std::string_view stored_key) {
  if (text::TrimSpace(stored_key) == DailyReportSlotKey(now, hour, minute)) return false;
  // For 21:30 the threshold is 1290: 21:29 (1289) is too early, and every minute from 21:30 to
  // 23:59 is due. After midnight the count restarts at 0, so a slot missed the day before is not
  // made up.
  return LocalMinuteOfDay(now) >= ReportHour(hour) * 60 + ReportMinute(minute);
}

void DailyReportWorker::RunPass() {
  const int64_t now = deps_.now();
  const std::shared_ptr<Database> db = deps_.database ? deps_.database() : nullptr;
  if (!db) return;
  auto rows = db->GetAllPrepared(
      "SELECT s.id AS id, s.user_id AS user_id, s.name AS name, s.notify_config AS notify_config,"
      " s.last_daily_report_key AS last_daily_report_key, s.report_daily_hour AS report_daily_hour,"
      " s.report_daily_minute AS report_daily_minute, u.username AS username"
      " FROM qd_sites s JOIN qd_users u ON u.id = s.user_id"
      " WHERE s.status = 1 AND s.report_daily_enabled = 1 AND u.status = 1");
  if (!rows.ok()) {
    log::Debug("[daily_report] query failed: " + rows.error().message);
    return;
  }
  const std::string today = DailyReportDayRange(now).day_key;
  // Slot keys begin with their day, so this forgets the entries of earlier days, including those
  // of sites the query no longer returns.
  std::erase_if(progress_, [&today](const auto& entry) { return !entry.second.slot.starts_with(today); });

  for (const DbRow& row : *rows) {
    const int64_t site_id = RowInt(row, "id"), user_id = RowInt(row, "user_id");
    if (site_id <= 0 || user_id <= 0) continue;
    const int64_t hour = RowInt(row, "report_daily_hour"), minute = RowInt(row, "report_daily_minute");
    if (!SiteDailyReportShouldRun(now, hour, minute, RowText(row, "last_daily_report_key"))) continue;
    const std::string notify_config = RowText(row, "notify_config");
    // Checked before any attempt is counted, so a site without a ready channel stays due and can
    // still send later in the day.
    if (SiteDailyReportChannelLabels(notify_config).empty()) {
      log::Debug("[daily_report] skip site=" + std::to_string(site_id) + ": im channel not ready");
      continue;
    }
    const std::string slot = DailyReportSlotKey(now, hour, minute);
    SlotProgress& progress = progress_[site_id];
    // A new entry has an empty slot and is filled here as well; a changed schedule starts over
    // with no attempts and no served channels.
    if (progress.slot != slot) progress = {.slot = slot, .delivered = {}, .attempts = 0};
    // Holds back a slot whose attempts are spent without any delivery; its entry stays in the map
    // for that purpose.
    if (progress.attempts >= kDailyReportAttempts) continue;

    Result<SiteDailyReport> report = BuildSiteDailyReport(*db, {.site_id = site_id,
                                                                 .user_id = user_id,
                                                                 .site_name = RowText(row, "name"),
                                                                 .username = RowText(row, "username"),
                                                                 .notify_config = notify_config,
                                                                 .day_of = now,
                                                                 .now = now});
    // A failed build uses up no attempt, so the next pass tries again.
    if (!report.ok()) {
      log::Debug("[daily_report] build failed site=" + std::to_string(site_id) + ": " + report.error().message);
      continue;
    }
    const DailyReportDelivery d = SendSiteDailyReport(
        *db, *report,
        {.env = deps_.send_env(), .site_url = deps_.site_url(), .now = now, .skip_channels = progress.delivered});
    // Merged before the status is looked at, because a failed send may still have reached some
    // channels, and those must be skipped next time.
    progress.delivered.insert(d.sent.begin(), d.sent.end());
    ++progress.attempts;
    if (d.status.ok()) {
      WriteSlotKey(*db, site_id, slot, user_id, now);
      // Erasing invalidates `progress`, so nothing may use it after this; `slot` is a separate
      // copy.
      progress_.erase(site_id);
      continue;
    }
    log::Debug("[daily_report] send failed site=" + std::to_string(site_id) + ": " + d.status.error().message);
    // If one channel succeeds and another fails in all three passes, attempts is 3 and delivered
    // is not empty, so the key is written and the slot ends.
    if (progress.attempts >= kDailyReportAttempts && !progress.delivered.empty()) {
      WriteSlotKey(*db, site_id, slot, user_id, now);
      progress_.erase(site_id);
    }
  }
}

void StartDailyReportWorker(DailyReportWorkerDeps deps) {
  // The thread is never joined and owns the callbacks, so whatever they refer to must live as long
  // as the process.
  std::thread([deps = std::move(deps)]() mutable {
    DailyReportWorker worker(std::move(deps));
    const auto wall = std::chrono::system_clock::now();
    const auto next_minute = std::chrono::floor<std::chrono::minutes>(wall) + std::chrono::minutes(1);
    // The wall clock only sets the distance to the first tick: at 10:00:42 it is 18 seconds.
    // Waiting then runs on the steady clock, which changes to the system time do not move.
    auto tick = std::chrono::steady_clock::now() + (next_minute - wall);
    for (;;) {
      std::this_thread::sleep_until(tick);
      worker.RunPass();
      tick = NextSessionExpireTick(tick, std::chrono::steady_clock::now(), kDailyReportInterval);
    }
  }).detach();
}

}  // namespace quendal
