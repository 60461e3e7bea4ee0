/*
 * Runs the purge on a detached thread that holds its own copy of the deps for as long as it loops.
 * Each pass takes one process-wide mutex, then purges events before attachments. The event purge
 * can also be called directly, and then it takes no lock.
 */
#include "workers/retention.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "config/config.h"
#include "platform/log.h"
#include "workers/session_expire.h"

namespace quendal {
namespace {

// Held for the whole of a run.
std::mutex& RunLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void StartVisitorEventRetention(RetentionDeps deps) {
  std::thread([deps = std::move(deps)] { RetentionLoop(deps); }).detach();
}

void RetentionLoop(const RetentionDeps& deps) {
  // Taken before the first run, so the time that run needs does not shift the later ticks.
  auto tick = std::chrono::steady_clock::now() + kRetentionInterval;
  RunRetention(deps);
  for (;;) {
    std::this_thread::sleep_until(tick);
    tick = NextSessionExpireTick(tick, std::chrono::steady_clock::now(), kRetentionInterval);
    RunRetention(deps);
  }
}

void RunRetention(const RetentionDeps& deps) {
  std::lock_guard lock(RunLock());
  (void)RunVisitorEventRetention(deps);
  if (deps.purge_attachments) deps.purge_attachments();
}

VisitorEventPurge RunVisitorEventRetention(const RetentionDeps& deps) {
  const ConfigPtr config = GetConfig();
  // Without a loaded configuration a default VisitorConfig supplies the days.
  const int64_t days = config ? config->visitor.EffectiveEventsRetentionDays() : VisitorConfig{}.EffectiveEventsRetentionDays();
  const std::shared_ptr<Database> db = deps.db ? deps.db() : nullptr;
  if (!db) return {};
  // For 90 days the cutoff is 90 * 86400 = 7776000 seconds before now.
  const int64_t cutoff = deps.now() - days * kRetentionSecondsPerDay;
  VisitorEventPurge purge = PurgeVisitorEventsBefore(*db, cutoff);
  if (!purge.status) {
    log::Info("visitor events retention: " + purge.status.error().message);
  } else if (purge.count > 0 && config && config->app.debug) {
    log::Info("visitor events retention: purged " + std::to_string(purge.count) + " rows/tables before cutoff");
  }
  return purge;
}

}  // namespace quendal
