// The chat figures of one visitor shown in the agent console's visitor panel.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "infra/db/database.h"

namespace quendal {

struct VisitorChatStats {
  int64_t total_sessions = 0;      // qd_sessions rows of the visitor, any status
  int64_t sessions_today = 0;      // of those, created since today's local midnight
  int64_t consecutive_days = 0;    // ConsecutiveChatDays of the days with sessions
  int64_t first_session_time = 0;  // smallest created_at (Unix seconds); 0 when none
};

// The number of consecutive local calendar days, ending today (or yesterday
// when today is not among them), that appear in `days` (texts "YYYY-MM-DD";
// empty texts are ignored). Today is the local date of `now`.
int64_t ConsecutiveChatDays(const std::vector<std::string>& days, std::time_t now);

// Unix time of 00:00 local time on the local date of `now`.
std::time_t LocalMidnight(std::time_t now);

// Reads the figures of `visitor_id` from qd_sessions through `db`, with
// "today" taken from `now`. A visitor id below 1 gives zeros; a failed read
// gives 0 for its figure (the panel shows what it could read).
VisitorChatStats LoadVisitorChatStats(Database& db, int64_t visitor_id, std::time_t now);

}  // namespace quendal
