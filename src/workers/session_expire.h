// The idle-session worker: closes open chat sessions in which nothing has
// happened for more than six hours, leaves a notice in each conversation
// and tells the widgets and agent consoles at once.
//
// Idle time of a session: last_message_at when above 0, else updated_at when
// above 0, else created_at. A session is due when it is queued or active and
// its idle time is earlier than now minus 21,600 seconds. A run closes at
// most 200 due sessions, lowest ids first; the close repeats the due
// condition, so a session that was ended or got a message after the
// selection is left alone and not announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "infra/db/db_value.h"

namespace quendal {

inline constexpr int64_t kSessionIdleLimitSeconds = 21600;
inline constexpr int64_t kSessionExpireBatch = 200;
inline constexpr std::chrono::seconds kSessionExpireInterval{300};

// Starts SessionExpireLoop on a thread of its own for the life of the
// process and returns at once. Start-up calls it once.
void StartSessionExpireWorker();

// Runs RunSessionExpire at once and then on every tick of a 300-second
// ticker; a run that outlasts the interval is followed at once by one more,
// and missed ticks are not made up. Never returns.
[[noreturn]] void SessionExpireLoop();

// One run: selects the due sessions, closes each (status 2, closed_at and
// updated_at now), stores the closing notice and sends "session.closed" to
// the session's room and "session.updated" to every agent console. Gives the
// number of sessions closed; nothing without a database.
int RunSessionExpire();

// RunSessionExpire as of the Unix time `now`, for both the selection and the
// close; `after_select`, when set, runs between the two.
int RunSessionExpireAt(int64_t now, const std::function<void()>& after_select = {});

// The tick to wait for after `tick`, when the loop woke for `tick` at `now`
// (later than `tick` when the last run outlasted it): the first tick of the
// interval's grid that is still ahead of `now`, so missed ticks are dropped.
std::chrono::steady_clock::time_point NextSessionExpireTick(std::chrono::steady_clock::time_point tick,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration interval);

}  // namespace quendal
