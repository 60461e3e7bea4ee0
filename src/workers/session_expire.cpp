#include "workers/session_expire.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "infra/ws/ws_envelope.h"
#include "platform/log.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_types.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr std::string_view kReason = "idle_timeout";

// The idle time of a session, as SQL over the qd_sessions columns.
constexpr std::string_view kIdleTimeSql =
    "(CASE WHEN last_message_at > 0 THEN last_message_at WHEN updated_at > 0 THEN updated_at"
    " ELSE created_at END)";

bool DebugOn() {
  const ConfigPtr config = GetConfig();
  return config && config->app.debug;
}

// Closes one selected session when it is still due; true when it did.
bool CloseIdleSession(Database& db, int64_t id, int64_t now, int64_t idle_before) {
  auto changed = db.UpdatePrepared(
      "UPDATE qd_sessions SET status = ?, closed_at = ?, updated_at = ?"
      " WHERE id = ? AND status IN (?, ?) AND " +
          std::string(kIdleTimeSql) + " < ?",
      {SessionStatusClosed, now, now, id, SessionStatusQueued, SessionStatusActive, idle_before});
  if (!changed.ok() || *changed < 1) return false;

  (void)db.InsertPrepared(
      "INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content, created_at)"
      " VALUES (?, ?, 0, ?, ?, ?)",
      {id, SenderSystem, kMsgTypeSystem, kIdleClosedNotice, now});

  WSHub().BroadcastSession(id, WSEnvelope("session.closed", {{"session_id", id}, {"reason", kReason}}));
  BroadcastSessionUpdated(SessionSiteOwner(id), id, {{"closed", true}, {"reason", kReason}});
  return true;
}

// One run. The selection is judged as of `select_now`; the close uses
// `close_now` when given, else the clock read after the selection.
int RunExpire(int64_t select_now, std::optional<int64_t> close_now, const std::function<void()>& after_select) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db) return 0;

  const int64_t idle_before = select_now - kSessionIdleLimitSeconds;
  auto rows = db->GetAllPrepared("SELECT id FROM qd_sessions WHERE status IN (?, ?) AND " + std::string(kIdleTimeSql) +
                                     " < ? ORDER BY id ASC LIMIT ?",
                                 {SessionStatusQueued, SessionStatusActive, idle_before, kSessionExpireBatch});
  if (!rows.ok()) {
    log::Info("session expire: query: " + rows.error().message);
    return 0;
  }
  if (after_select) after_select();

  const int64_t now = close_now.value_or(ChatNow());
  int closed = 0;
  for (const DbRow& row : *rows) {
    const auto it = row.find("id");
    const int64_t id = it == row.end() ? 0 : ValueInt(it->second);
    if (id <= 0) continue;
    if (CloseIdleSession(*db, id, now, idle_before)) ++closed;
  }
  if (closed > 0 && DebugOn()) {
    log::Info("session expire: auto-closed " + std::to_string(closed) + " idle session(s)");
  }
  return closed;
}

}  // namespace

void StartSessionExpireWorker() { std::thread(SessionExpireLoop).detach(); }

void SessionExpireLoop() {
  auto tick = std::chrono::steady_clock::now() + kSessionExpireInterval;
  (void)RunSessionExpire();
  for (;;) {
    // Returns at once when the last run outlasted the tick: that tick is the
    // one kept.
    std::this_thread::sleep_until(tick);
    tick = NextSessionExpireTick(tick, std::chrono::steady_clock::now(), kSessionExpireInterval);
    (void)RunSessionExpire();
  }
}

int RunSessionExpire() { return RunExpire(ChatNow(), std::nullopt, {}); }

int RunSessionExpireAt(int64_t now, const std::function<void()>& after_select) {
  return RunExpire(now, now, after_select);
}

std::chrono::steady_clock::time_point NextSessionExpireTick(std::chrono::steady_clock::time_point tick,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration interval) {
  if (interval <= std::chrono::steady_clock::duration::zero()) return now;
  auto next = tick + interval;
  if (next <= now) next += ((now - next) / interval + 1) * interval;
  return next;
}

}  // namespace quendal
