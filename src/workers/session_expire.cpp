/*
 * Closes idle chat sessions from a detached thread that wakes on a fixed time grid. A run first
 * selects candidate ids, then tries to close them one at a time, and broadcasts only after a close
 * has succeeded. The tick arithmetic is a pure function of its arguments, so it can be checked
 * without waiting.
 */
#include "workers/session_expire.h"

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "infra/ws/ws_envelope.h"
#include "platform/log.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_sessions.h"

namespace quendal {
namespace {

constexpr std::string_view kReason = "idle_timeout";

bool DebugOn() {
  const ConfigPtr config = GetConfig();
  return config && config->app.debug;
}

}  // namespace

void StartSessionExpireWorker(SessionExpireDeps deps) {
  std::thread([deps = std::move(deps)] { SessionExpireLoop(deps); }).detach();
}

void SessionExpireLoop(const SessionExpireDeps& deps) {
  auto tick = std::chrono::steady_clock::now() + kSessionExpireInterval;
  (void)RunSessionExpire(deps);
  for (;;) {
    // Returns at once when the last run outlasted the tick: that tick is the
    // one kept.
    std::this_thread::sleep_until(tick);
    tick = NextSessionExpireTick(tick, std::chrono::steady_clock::now(), kSessionExpireInterval);
    (void)RunSessionExpire(deps);
  }
}

int RunSessionExpire(const SessionExpireDeps& deps, const std::function<void()>& after_select) {
  // This one cutoff serves both the selection and the recheck at closing, although the clock is
  // read again for the closing time.
  const int64_t idle_before = deps.now() - kSessionIdleLimitSeconds;
  Result<std::vector<int64_t>> due = DueIdleSessionIDs(deps.db, idle_before, kSessionExpireBatch);
  if (!due.ok()) {
    log::Info("session expire: query: " + due.error().message);
    return 0;
  }
  if (after_select) after_select();

  const int64_t now = deps.now();
  int closed = 0;
  for (const int64_t id : *due) {
    if (!CloseIdleSessionIfDue(deps.db, id, now, idle_before)) continue;
    ++closed;
    deps.hub.BroadcastSession(id, WSEnvelope("session.closed", {{"session_id", id}, {"reason", kReason}}));
    BroadcastSessionUpdated(deps.hub, SessionSiteOwner(deps.db, id), id, {{"closed", true}, {"reason", kReason}});
  }
  if (closed > 0 && DebugOn()) {
    log::Info("session expire: auto-closed " + std::to_string(closed) + " idle session(s)");
  }
  return closed;
}

std::chrono::steady_clock::time_point NextSessionExpireTick(std::chrono::steady_clock::time_point tick,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration interval) {
  if (interval <= std::chrono::steady_clock::duration::zero()) return now;
  auto next = tick + interval;
  // With tick 0, interval 300 and now 750, next is 300 and moves by (450 / 300 + 1) * 300 = 600 to
  // 900. When now falls exactly on a tick, the +1 still gives a later one.
  if (next <= now) next += ((now - next) / interval + 1) * interval;
  return next;
}

}  // namespace quendal
