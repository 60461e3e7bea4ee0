// The idle-session worker: closes open chat sessions in which nothing has
// happened for longer than kSessionIdleLimitSeconds, leaves a notice in
// each conversation and tells the widgets and agent consoles at once.
//
// Idle time and the due condition: DueIdleSessionIDs (services/chat/
// chat_sessions.h). A run closes at most kSessionExpireBatch due sessions,
// lowest ids first; the close repeats the due condition, so a session that
// was ended or got a message after the selection is left alone and not
// announced.
//
// Thread-safety: runs may overlap with any chat work; the worker itself
// runs them one after another on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "infra/db/database.h"
#include "infra/ws/hub.h"

namespace quendal {

inline constexpr int64_t kSessionIdleLimitSeconds = 21600;
inline constexpr int64_t kSessionExpireBatch = 200;
inline constexpr std::chrono::seconds kSessionExpireInterval{300};

// What the worker works with; the database and hub must outlive it.
struct SessionExpireDeps {
  Database& db;
  Hub& hub;
  std::function<int64_t()> now;  // the clock, in Unix seconds
};

// Starts SessionExpireLoop on a thread of its own for the life of the
// process and returns at once. Start-up calls it once.
void StartSessionExpireWorker(SessionExpireDeps deps);

// Runs RunSessionExpire at once and then on every tick of a
// kSessionExpireInterval ticker; a run that outlasts the interval is
// followed at once by one more, and missed ticks are not made up. Never
// returns.
[[noreturn]] void SessionExpireLoop(const SessionExpireDeps& deps);

// One run: selects the sessions due as of the clock, closes each (the
// closed status, closed_at and updated_at as of the clock read again after
// the selection), stores the closing notice and sends "session.closed"
// {session_id, reason} to the session's room and "session.updated" to the
// agent consoles that may see it. `after_select`, when set, runs between
// the selection and the closing. Gives the number of sessions closed; a
// failed selection is logged and closes none.
int RunSessionExpire(const SessionExpireDeps& deps, const std::function<void()>& after_select = {});

// The tick to wait for after `tick`, when the loop woke for `tick` at `now`
// (later than `tick` when the last run outlasted it): the first tick of the
// interval's grid that is still ahead of `now`, so missed ticks are dropped.
std::chrono::steady_clock::time_point NextSessionExpireTick(std::chrono::steady_clock::time_point tick,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration interval);

}  // namespace quendal
