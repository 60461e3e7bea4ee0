// The retention worker: removes old visitor events and then old chat
// attachments, once at start and then every kRetentionInterval.
//
// Every run reads the live configuration again, so a changed retention
// setting takes effect at the next run. The events older than
// visitor.events_retention_days (EffectiveEventsRetentionDays) are purged
// with PurgeVisitorEventsBefore; the attachment purge belongs to the
// attachment administration and is reached through the deps.
//
// Thread-safety: runs never overlap: the loop runs them one after another on
// its own thread, and a run started by hand waits for one under way.
// Failures are logged and the next run tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "infra/db/database.h"
#include "services/visitors/visitor_events.h"

namespace quendal {

inline constexpr std::chrono::seconds kRetentionInterval{21600};
inline constexpr int64_t kRetentionSecondsPerDay = 86400;

// What the worker works with.
struct RetentionDeps {
  // The process's database at the moment of a run; empty while it has none,
  // and then nothing is purged.
  std::function<std::shared_ptr<Database>()> db = {};
  std::function<int64_t()> now = {};  // the clock, in Unix seconds
  // One purge of old attachments; it reads its own setting, logs its own
  // failures and never fails its caller. Empty: attachments are kept.
  std::function<void()> purge_attachments = {};
};

// Starts RetentionLoop on a thread of its own for the life of the process and
// returns at once. Start-up calls it once.
void StartVisitorEventRetention(RetentionDeps deps);

// Runs RunRetention at once and then on every tick of a kRetentionInterval
// ticker; a run that outlasts the interval is followed at once by one more,
// and missed ticks are not made up. Never returns.
[[noreturn]] void RetentionLoop(const RetentionDeps& deps);

// One run: the event purge, then the attachment purge.
void RunRetention(const RetentionDeps& deps);

// One event purge with the cutoff now minus the retention days. Logs
// "visitor events retention: <error>" on failure and, with app.debug, the
// count of a purge that removed something. Without a database it does
// nothing and gives a count of 0.
VisitorEventPurge RunVisitorEventRetention(const RetentionDeps& deps);

}  // namespace quendal
