// The daily-report worker: once a minute, from the next whole minute, it
// finds the sites whose report is due and sends each through
// services/alerts/daily_report.h.
//
// A site's report is due at the first pass at or after its local time on
// each day, until its slot key "<day>@HH:MM" is stored in
// last_daily_report_key (emptied whenever the schedule is saved). The
// channels that received the report are remembered for the slot, so a
// failing channel is retried alone, at most kDailyReportAttempts passes in
// all; the key is written once every ready channel has it, or once the
// attempts are spent and at least one channel has it. A slot in which no
// channel got the report is left alone after its attempts; its key stays.
// The memory of a slot lives in the worker and is lost on restart.
//
// Thread-safety: one worker runs its passes one after another on its own
// thread; RunPass must not be called from two threads at once. Errors are
// logged (debug only) and never stop the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infra/db/database.h"
#include "services/alerts/im_senders.h"

namespace quendal {

inline constexpr std::chrono::seconds kDailyReportInterval{60};
// Passes that try one slot's report, the first included.
inline constexpr int kDailyReportAttempts = 3;
inline constexpr int64_t kDefaultDailyReportHour = 21;
inline constexpr int64_t kDefaultDailyReportMinute = 30;

// "2026-11-18@21:30": the local day of `now` and the time (out-of-range
// values replaced by the defaults).
std::string DailyReportSlotKey(int64_t now, int64_t hour, int64_t minute);

// Due unless the trimmed stored key is the slot key of `now`, once the
// local time of `now` has reached the scheduled time.
bool SiteDailyReportShouldRun(int64_t now, int64_t hour, int64_t minute, std::string_view stored_key);

struct DailyReportWorkerDeps {
  // The open database, null while there is none.
  std::function<std::shared_ptr<Database>()> database;
  std::function<int64_t()> now;  // Unix seconds
  std::function<IMSendEnv()> send_env;
  std::function<std::string()> site_url;  // the installation's public address
};

class DailyReportWorker {
 public:
  explicit DailyReportWorker(DailyReportWorkerDeps deps) : deps_(std::move(deps)) {}

  // One pass over every enabled site of an active owner, all at one time.
  void RunPass();

 private:
  struct SlotProgress {
    std::string slot;
    std::set<std::string> delivered;  // channel keys
    int attempts = 0;
  };

  DailyReportWorkerDeps deps_;
  std::unordered_map<int64_t, SlotProgress> progress_;  // by site id; at most one entry per site
};

// Starts the loop on a thread of its own for the life of the process:
// a pass at the next whole minute, then one every kDailyReportInterval;
// passes never overlap and missed ticks are not made up.
void StartDailyReportWorker(DailyReportWorkerDeps deps);

}  // namespace quendal
