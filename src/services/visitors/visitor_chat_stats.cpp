/*
 * Computes a visitor's chat figures with separate queries on qd_sessions, taking "today" from the
 * caller's time in the process's local zone. LoadVisitorChatStats fetches the distinct days as
 * texts and ConsecutiveChatDays walks back over them. The streak relies on the database session
 * using the same time zone, because FROM_UNIXTIME forms those texts there.
 */
#include "services/visitors/visitor_chat_stats.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "infra/db/row_reader.h"

namespace quendal {
namespace {

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The zero padding must match the '%Y-%m-%d' of the query, since days are compared as text.
std::string DayText(const std::chrono::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

int64_t CountOrZero(Database& db, std::string_view sql, const DbArgs& args) {
  auto value = db.GetOnePrepared(sql, args);
  return value.ok() ? ValueInt(*value) : 0;
}

}  // namespace

int64_t ConsecutiveChatDays(const std::vector<std::string>& days, std::time_t now) {
  std::set<std::string> seen;
  for (const std::string& d : days) {
    if (!d.empty()) seen.insert(d);
  }
  if (seen.empty()) return 0;

  using namespace std::chrono;
  const std::tm tm = LocalTm(now);
  // Counting in sys_days steps correctly over month ends and leap days, and clock changes cannot
  // skip or repeat a day.
  sys_days cursor = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                                day{static_cast<unsigned>(tm.tm_mday)}};
  // With today 2024-03-02 and the days 03-01, 02-29 and 02-27, the cursor starts at 03-01, counts
  // two days and stops at the missing 02-28.
  if (!seen.count(DayText(year_month_day{cursor}))) cursor -= std::chrono::days{1};

  int64_t count = 0;
  while (seen.count(DayText(year_month_day{cursor}))) {
    ++count;
    cursor -= std::chrono::days{1};
  }
  return count;
}

std::time_t LocalMidnight(std::time_t now) {
  std::tm tm = LocalTm(now);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether summer time holds at midnight; on a changeover day it can differ
  // from the flag at `now`.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

VisitorChatStats LoadVisitorChatStats(Database& db, int64_t visitor_id, std::time_t now) {
  VisitorChatStats stats;
  if (visitor_id < 1) return stats;

  stats.total_sessions = CountOrZero(db, "SELECT COUNT(*) FROM qd_sessions WHERE visitor_id = ?", {visitor_id});
  stats.sessions_today = CountOrZero(db, "SELECT COUNT(*) FROM qd_sessions WHERE visitor_id = ? AND created_at >= ?",
                                     {visitor_id, static_cast<int64_t>(LocalMidnight(now))});
  stats.first_session_time =
      CountOrZero(db, "SELECT MIN(created_at) FROM qd_sessions WHERE visitor_id = ?", {visitor_id});

  auto rows = db.GetAllPrepared(
      "SELECT DISTINCT FROM_UNIXTIME(created_at, '%Y-%m-%d') AS d FROM qd_sessions WHERE visitor_id = ? "
      "ORDER BY d DESC",
      {visitor_id});
  if (rows.ok()) {
    std::vector<std::string> days;
    days.reserve(rows->size());
    // A day that reads as "" is passed over by ConsecutiveChatDays.
    for (const DbRow& row : *rows) days.push_back(RowText(row, "d"));
    stats.consecutive_days = ConsecutiveChatDays(days, now);
  }
  return stats;
}

}  // namespace quendal
