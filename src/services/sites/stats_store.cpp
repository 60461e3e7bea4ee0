/*
 * Builds and runs the prepared statements behind an owner's statistics and one site's report
 * settings. The windowed, grouped reads first turn their scope into a SQL fragment with one bound
 * argument, splice it into the statement and copy the rows into plain structs. Placeholders are
 * positional, so each argument list must follow the order of the question marks in its text. These
 * reads hand a database error on to the caller, while the plain counts of one site turn it into 0.
 * No state is kept between calls.
 */
#include "services/sites/stats_store.h"

#include <utility>

#include "infra/db/row_reader.h"
#include "services/chat/chat_types.h"
#include "services/sites/site_store.h"

namespace quendal {
namespace {

// The single quotes belong to the constant because it is spliced into the statement as a SQL
// literal. The day text it yields must match the keys of UserStatsDayWindow character for
// character, since BuildUserStatsData finds a day's slot by that text.
constexpr std::string_view kDayFormat = "'%Y-%m-%d'";
// The moment a closed session ended.
constexpr std::string_view kCloseTime = "(CASE WHEN s.closed_at > 0 THEN s.closed_at ELSE s.updated_at END)";

// The FROM tail and the WHERE head of a scope, for rows whose site is
// `site_column`; the scope's one argument goes first among the WHERE's.
struct ScopeSQL {
  // Starts with a space when not empty, so it can be appended straight after a table name or a
  // join condition.
  std::string join;
  // One condition with exactly one question mark; callers continue it with AND.
  std::string where;
  DbArg arg;
};

// A positive site id is compared on the counted table's own column and needs no join. Otherwise
// qd_sites is joined to reach the owner. For "s.site_id" with user 7 and site 0, the condition is
// "st.user_id = ?" and the argument is 7. The column goes into the text as it stands, so it must
// be a name fixed in the code, never a value.
ScopeSQL Scope(const StatsScope& scope, std::string_view site_column) {
  if (scope.site_id > 0) return {"", std::string(site_column) + " = ?", scope.site_id};
  return {" JOIN qd_sites st ON st.id = " + std::string(site_column), "st.user_id = ?", scope.user_id};
}

// Reads the columns by the aliases d, site_id and c, which the given statement must therefore
// define.
Result<std::vector<StatsDayCount>> DayCounts(Database& db, const std::string& sql, const DbArgs& args) {
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<StatsDayCount> out;
  out.reserve(rows->size());
  for (const DbRow& row : *rows) out.push_back({RowText(row, "d"), RowInt(row, "site_id"), RowInt(row, "c")});
  return out;
}

// A caller cannot tell a failed query from a true count of zero, so this suits only figures where
// that difference does not matter.
int64_t CountOrZero(Database& db, const std::string& sql, const DbArgs& args) {
  Result<std::optional<DbValue>> one = db.GetOnePrepared(sql, args);
  return one.ok() ? ValueInt(*one) : 0;
}

}  // namespace

// Each case only names its time column, table and site column, and the lambda writes the rest. A
// day without rows gives no entry, so the caller fills the gaps.
Result<std::vector<StatsDayCount>> CountStatsSeries(Database& db, const StatsScope& scope, StatsSeries series,
                                                    int64_t start, int64_t end) {
  // Rows of `from` whose `time_column` lies in the window, per day and site.
  auto grouped = [&](std::string_view time_column, std::string_view from, std::string_view site_column,
                     std::string extra, DbArgs args) {
    const ScopeSQL sc = Scope(scope, site_column);
    // The same time expression picks the rows and names their day, so a row is counted on the day
    // that brought it into the window.
    const std::string sql = "SELECT FROM_UNIXTIME(" + std::string(time_column) + ", " + std::string(kDayFormat) +
                            ") AS d, " + std::string(site_column) + " AS site_id, COUNT(*) AS c FROM " +
                            std::string(from) + sc.join + " WHERE " + sc.where + " AND " + std::string(time_column) +
                            " BETWEEN ? AND ?" + extra + " GROUP BY d, " + std::string(site_column) + " ORDER BY d";
    DbArgs all{sc.arg, start, end};
    // The placeholders of `extra` stand behind the window's in the text, so their arguments go
    // last.
    all.insert(all.end(), args.begin(), args.end());
    return DayCounts(db, sql, all);
  };
  switch (series) {
    case StatsSeries::kSessions:
      return grouped("s.created_at", "qd_sessions s", "s.site_id", "", {});
    case StatsSeries::kVisitors:
      return grouped("v.first_seen_at", "qd_visitors v", "v.site_id", "", {});
    case StatsSeries::kClosed:
      // The status condition is needed because the close time falls back to updated_at, which
      // would otherwise let sessions that are still open count as closed.
      return grouped(kCloseTime, "qd_sessions s", "s.site_id", " AND s.status = ?", {SessionStatusClosed});
  }
  // Every enumerator returns above, so only a value outside the enum gets here.
  return Error{"unknown series"};
}

Result<std::vector<StatsDayMessages>> CountStatsMessageSeries(Database& db, const StatsScope& scope, int64_t start,
                                                              int64_t end) {
  const ScopeSQL sc = Scope(scope, "s.site_id");
  // A comparison yields 1 or 0, so each SUM counts the messages of one sender type. With three
  // visitor messages, two agent messages and one of another type, c is 6, v is 3 and a is 2. Both
  // sender placeholders stand in the SELECT list, so they are bound ahead of the scope's argument.
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT FROM_UNIXTIME(m.created_at, " + std::string(kDayFormat) +
          ") AS d, s.site_id AS site_id, COUNT(*) AS c, SUM(m.sender_type = ?) AS v, SUM(m.sender_type = ?) AS a"
          " FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id" +
          sc.join + " WHERE " + sc.where + " AND m.created_at BETWEEN ? AND ? GROUP BY d, s.site_id ORDER BY d",
      {SenderVisitor, SenderAgent, sc.arg, start, end});
  if (!rows.ok()) return rows.error();
  std::vector<StatsDayMessages> out;
  out.reserve(rows->size());
  for (const DbRow& row : *rows) {
    out.push_back({RowText(row, "d"), RowInt(row, "site_id"), RowInt(row, "c"), RowInt(row, "v"), RowInt(row, "a")});
  }
  return out;
}

Result<std::map<int64_t, int64_t>> CountStatsSessionStatus(Database& db, const StatsScope& scope, int64_t start,
                                                           int64_t end) {
  const ScopeSQL sc = Scope(scope, "s.site_id");
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT s.status AS status, COUNT(*) AS c FROM qd_sessions s" + sc.join + " WHERE " + sc.where +
          " AND s.created_at BETWEEN ? AND ? GROUP BY s.status",
      {sc.arg, start, end});
  if (!rows.ok()) return rows.error();
  std::map<int64_t, int64_t> out;
  // Sessions are picked by creation time but grouped by the status they hold now. A status without
  // sessions has no entry, which a reader must take as zero.
  for (const DbRow& row : *rows) out[RowInt(row, "status")] = RowInt(row, "c");
  return out;
}

Result<std::vector<StatsNameCount>> CountStatsTopList(Database& db, const StatsScope& scope, StatsTopList list,
                                                      int64_t start, int64_t end, std::string_view empty_label,
                                                      int64_t limit) {
  std::string name;
  std::string from;
  std::string time_column;
  std::string_view site_column = "v.site_id";
  switch (list) {
    case StatsTopList::kReferrers:
      name = "s.referrer";
      from = "qd_sessions s";
      time_column = "s.created_at";
      site_column = "s.site_id";
      break;
    case StatsTopList::kBrowsers:
      name = "v.browser";
      break;
    case StatsTopList::kOs:
      name = "v.os";
      break;
    case StatsTopList::kDevices:
      name = "v.device_type";
      break;
    case StatsTopList::kCountries:
      name = "v.ip_country";
      break;
    case StatsTopList::kRegions:
      // CONCAT_WS skips NULL parts, so turning empty parts into NULL avoids stray separators:
      // country A, no region and city C give "A · C". With all three empty the result is an empty
      // string, which the statement below replaces with the label.
      name = "CONCAT_WS(' · ', NULLIF(v.ip_country, ''), NULLIF(v.ip_region, ''), NULLIF(v.ip_city, ''))";
      break;
  }
  // Still empty for every list but the referrers: the visitor lists share this table and time
  // column.
  if (from.empty()) {
    from = "qd_visitors v";
    time_column = "v.last_seen_at";
  }
  const ScopeSQL sc = Scope(scope, site_column);
  // The label's placeholder stands in the SELECT list, so it is bound before the scope's argument.
  // Only text set in the switch above is spliced in as a column or table.
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT COALESCE(NULLIF(" + name + ", ''), ?) AS stat_name, COUNT(*) AS stat_count FROM " + from + sc.join +
          " WHERE " + sc.where + " AND " + time_column +
          " BETWEEN ? AND ? GROUP BY stat_name ORDER BY stat_count DESC LIMIT ?",
      {std::string(empty_label), sc.arg, start, end, limit});
  if (!rows.ok()) return rows.error();
  std::vector<StatsNameCount> out;
  out.reserve(rows->size());
  for (const DbRow& row : *rows) out.push_back({RowText(row, "stat_name"), RowInt(row, "stat_count")});
  return out;
}

// BuildUserStatsData relies on this descending id order to rank sites with equal session counts.
Result<std::vector<DbRow>> ListUserStatsSites(Database& db, int64_t user_id) {
  return db.GetAllPrepared("SELECT id, name FROM qd_sites WHERE user_id = ? AND status = ? ORDER BY id DESC",
                           {user_id, kSiteStatusActive});
}

Result<std::optional<DbRow>> LoadStatsConfigSite(Database& db, int64_t site_id, int64_t user_id) {
  // Counting in subqueries keeps the result at one row and gives 0 for a site without sessions.
  // Their two status placeholders come first in the text, hence first in the arguments.
  return db.GetRowPrepared(
      "SELECT st.id AS id, st.name AS name, st.notify_config AS notify_config,"
      " st.widget_last_seen_at AS widget_last_seen_at, st.report_daily_enabled AS report_daily_enabled,"
      " st.report_daily_hour AS report_daily_hour, st.report_daily_minute AS report_daily_minute,"
      " (SELECT COUNT(*) FROM qd_sessions s WHERE s.site_id = st.id AND s.status = ?) AS queued_count,"
      " (SELECT COUNT(*) FROM qd_sessions s WHERE s.site_id = st.id AND s.status = ?) AS active_count"
      " FROM qd_sites st WHERE st.id = ? AND st.user_id = ? AND st.status = ?",
      {SessionStatusQueued, SessionStatusActive, site_id, user_id, kSiteStatusActive});
}

SiteWindowCounts CountSiteWindow(Database& db, int64_t site_id, int64_t since, int64_t until, bool until_inclusive) {
  // An exclusive end lets neighbouring windows share a bound without counting a row twice: with
  // [0, 100) and [100, 200), a row at 100 falls only into the second.
  const std::string upper = until_inclusive ? " <= ?" : " < ?";
  SiteWindowCounts c;
  c.sessions = CountOrZero(db, "SELECT COUNT(*) FROM qd_sessions WHERE site_id = ? AND created_at >= ? AND created_at" + upper,
                           {site_id, since, until});
  c.visitors = CountOrZero(
      db, "SELECT COUNT(*) FROM qd_visitors WHERE site_id = ? AND first_seen_at >= ? AND first_seen_at" + upper,
      {site_id, since, until});
  // The site is matched on the session, which is why messages need the join here.
  c.messages = CountOrZero(db,
                           "SELECT COUNT(*) FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id"
                           " WHERE s.site_id = ? AND m.created_at >= ? AND m.created_at" + upper,
                           {site_id, since, until});
  return c;
}

int64_t CountSiteLeads(Database& db, int64_t site_id) {
  return CountOrZero(db, "SELECT COUNT(*) FROM qd_visitors WHERE site_id = ? AND lead_level > 0", {site_id});
}

Status SaveSiteReportSchedule(Database& db, int64_t site_id, int64_t user_id, bool enabled, int hour, int minute,
                              int64_t now) {
  // Hour and minute are stored as given. The result tells whether the statement ran, not whether a
  // row matched.
  Result<int64_t> changed = db.UpdatePrepared(
      "UPDATE qd_sites SET report_daily_enabled = ?, report_daily_hour = ?, report_daily_minute = ?,"
      " last_daily_report_key = '', updated_at = ? WHERE id = ? AND user_id = ? AND status = ?",
      {enabled ? 1 : 0, hour, minute, now, site_id, user_id, kSiteStatusActive});
  if (!changed.ok()) return changed.error();
  return Status::Ok();
}

}  // namespace quendal
