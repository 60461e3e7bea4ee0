// Page events of widget visitors (one row per page a visitor opened): the
// event table, its reader across the monthly tables, the administrator's
// table listing and the purge of old events.
//
// Events are always written to the main table kVisitorEventTable, which the
// first insert creates. Monthly tables (kVisitorEventTable + "_" + YYYYMM,
// local time) have the same columns; nothing here creates or writes them,
// but where they exist they are read, listed and purged with the main table.
// Every table name is checked with IsVisitorEventTableName before it is put
// into a statement's text; values always travel as "?" arguments.
//
// Thread-safety: stateless; every function may run on any thread at once on
// the caller's database. Errors: the database's messages, passed on; a
// failed read is never an empty list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

inline constexpr std::string_view kVisitorEventTable = "qd_visitor_events";
// The digits after kVisitorEventTable + "_" in a monthly table's name.
inline constexpr std::size_t kVisitorEventMonthDigits = 6;
// The same name test as IsVisitorEventTableName, for the catalogue's REGEXP.
inline constexpr std::string_view kVisitorEventMonthlyTableRegexp = "^qd_visitor_events_[0-9]{6}$";
// The stored type of an event given without one.
inline constexpr std::string_view kVisitorEventPageView = "page_view";
// The month key of the main table in the administrator's listing.
inline constexpr std::string_view kVisitorEventLegacyMonthKey = "legacy";
// The select list of QueryVisitorEvents when the query names none.
inline constexpr std::string_view kVisitorEventDefaultColumns =
    "e.id, e.visitor_id, e.site_id, e.event_type, e.url, e.title, e.duration_sec, e.created_at";

// One page event.
struct VisitorEvent {
  int64_t visitor_id = 0;
  int64_t site_id = 0;
  std::string event_type = {};  // trimmed; kVisitorEventPageView when blank
  std::string url = {};
  std::string title = {};
  int64_t duration_sec = 0;
  int64_t created_at = 0;  // Unix seconds
};

// What to read; a number of 0 or less sets no condition.
struct VisitorEventQuery {
  int64_t visitor_id = 0;
  int64_t site_id = 0;
  int64_t since = 0;  // Unix seconds, inclusive
  int64_t until = 0;  // Unix seconds, inclusive
  int64_t limit = 0;
  int64_t offset = 0;      // only with a limit
  bool ascending = false;  // otherwise newest first
  // A fixed select list of the caller's own code (never outside input) over
  // the alias "e"; "" for kVisitorEventDefaultColumns. It must hold id and
  // created_at, by which the rows are ordered.
  std::string columns = {};
  // The clock (Unix seconds) that names the current month, which ends a
  // range given with a start and no end; 0 reads the system clock.
  int64_t now = 0;
};

// One event table as the administrator's page shows it.
struct VisitorEventTableMeta {
  std::string table_name = {};
  std::string month_key = {};    // kVisitorEventLegacyMonthKey for the main table, else the month's digits
  std::string month_label = {};  // FormatEventMonthLabel, or the text of "admin.vet.month_legacy_label"
  int64_t row_count = 0;    // exact when the table holds rows, else the catalogue's estimate
  int64_t data_size = 0;    // bytes of data and index
  std::string data_size_label = {};  // FormatEventBytes(data_size)
  int64_t min_created_at = 0;   // 0 for an empty table
  int64_t max_created_at = 0;
  bool is_current_month = false;  // true for the main table only
  bool is_legacy = false;         // true for the main table only
  bool can_drop = false;          // always false
};

// True for kVisitorEventTable and for kVisitorEventTable + "_" +
// kVisitorEventMonthDigits ASCII digits, compared exactly (callers
// lower-case names from the catalogue).
bool IsVisitorEventTableName(std::string_view name);

// The monthly table name of Unix time `t` in local time; a `t` below 1
// means `now`.
std::string VisitorEventTableForUnix(int64_t t, int64_t now);

// Runs the table's CREATE TABLE IF NOT EXISTS. A name that fails
// IsVisitorEventTableName fails with "invalid visitor event table: <name>"
// before any statement.
Status EnsureVisitorEventTable(Database& db, std::string_view table);

// Ensures the main table, then inserts the event into it.
Status InsertVisitorEvent(Database& db, const VisitorEvent& event);

// The event tables of the current schema, lower-cased, without duplicates,
// in ascending byte order (the main table first, then the months oldest
// first).
Result<std::vector<std::string>> ListVisitorEventTables(Database& db);

// The tables that can hold events of [since, until]: all of them when
// neither bound is above 0; otherwise the main table and the monthly tables
// from the month of `since` (197001 when not above 0) to the month of
// `until` (the month of `now` when not above 0). Order as above.
Result<std::vector<std::string>> VisitorEventTablesForRange(Database& db, int64_t since, int64_t until, int64_t now);

// The statement QueryVisitorEvents runs over `tables` (names that fail
// IsVisitorEventTableName are left out), with its arguments in order; empty
// when no table is left. For tools that look at the plan (EXPLAIN).
struct VisitorEventStatement {
  std::string sql = {};
  DbArgs args = {};
};
VisitorEventStatement BuildVisitorEventStatement(const std::vector<std::string>& tables,
                                                 const VisitorEventQuery& query);

// The events matching `query` across the tables of its range, ordered by
// created_at and then id (both ascending or both descending), with LIMIT
// and then OFFSET when a limit is above 0. No table gives an empty list.
Result<std::vector<DbRow>> QueryVisitorEvents(Database& db, const VisitorEventQuery& query);

// The administrator's listing: monthly tables newest first, the main table
// last. Row counts and sizes come from the catalogue; each table's first
// and last created_at and, when it holds rows, its exact count are read
// from the table. Labels are in the current language.
Result<std::vector<VisitorEventTableMeta>> ListVisitorEventTableMeta(Database& db);

// The text of "admin.vet.month_label_fmt" with the year and the month
// without leading zeros; a key of another length than
// kVisitorEventMonthDigits unchanged.
std::string FormatEventMonthLabel(std::string_view month_key);

// "0 B" for 0 or less, "%d B" below 1024, else "%.1f KB" / MB / GB / TB
// (larger sizes stay in TB).
std::string FormatEventBytes(int64_t bytes);

// The last second (local time) of the month "YYYYMM". Errors: "bad month
// key" for a key of another length than kVisitorEventMonthDigits or digits
// that do not read, "bad month" for a month outside 1..12.
Result<int64_t> EventMonthEndUnix(std::string_view month_key);

// What a purge did: rows deleted plus tables dropped, and the error that
// stopped it (what was done before the error stays done).
struct VisitorEventPurge {
  int64_t count = 0;
  Status status;
};

// Deletes the events created before `cutoff` from the main table and the
// monthly tables, dropping a monthly table whose month ended before the
// cutoff. A cutoff of 0 or less does nothing. A monthly table whose digits
// are no month is skipped; the first database error stops the purge.
VisitorEventPurge PurgeVisitorEventsBefore(Database& db, int64_t cutoff);

}  // namespace quendal
