/*
 * Stores, queries, measures and purges page events kept in a main table and in monthly tables
 * whose names end in a month key. New events go to the main table; a query finds the existing
 * tables in information_schema, keeps those whose month can touch the range and merges them with
 * UNION ALL. Table names are pasted into the SQL, which cannot bind identifiers, so they pass
 * IsVisitorEventTableName first. Month limits follow the process's local time zone.
 */
#include "services/visitors/visitor_events.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// Lower bound of a range without a start, and the key of a time that localtime_r cannot convert.
constexpr std::string_view kFirstMonthKey = "197001";
constexpr std::string_view kLegacyLabelKey = "admin.vet.month_legacy_label";
constexpr std::string_view kMonthLabelFormatKey = "admin.vet.month_label_fmt";
constexpr int64_t kBytesPerUnit = 1024;

// The catalogue's test of an event table name, with its two arguments.
constexpr std::string_view kCatalogueNameTest = "(table_name = ? OR table_name REGEXP ?)";

// The order must follow the two placeholders of kCatalogueNameTest: the exact name, then the
// pattern.
DbArgs CatalogueNameArgs() {
  return {std::string(kVisitorEventTable), std::string(kVisitorEventMonthlyTableRegexp)};
}

// The purge asks this before MonthKeyOf, which cuts off the end of a name without checking it.
bool IsMonthlyTableName(std::string_view name) {
  return name != kVisitorEventTable && IsVisitorEventTableName(name);
}

// The six digits of a monthly table's name.
std::string_view MonthKeyOf(std::string_view table) { return table.substr(table.size() - kVisitorEventMonthDigits); }

// Year and month are zero-padded, so keys compare as text in time order;
// VisitorEventTablesForRange depends on that.
std::string MonthKeyOfUnix(int64_t t) {
  const std::time_t at = static_cast<std::time_t>(t);
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) return std::string(kFirstMonthKey);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d", local.tm_year + 1900, local.tm_mon + 1);
  return buf;
}

int64_t NowOr(int64_t now) { return now > 0 ? now : static_cast<int64_t>(std::time(nullptr)); }

// A whole decimal number of the text.
std::optional<int> ParseDecimal(std::string_view digits) {
  int value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Testing ptr against the end refuses trailing characters: "1x" gives nothing instead of 1.
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return value;
}

// Sorted ascending, duplicates dropped.
std::vector<std::string> SortedNames(std::set<std::string> names) {
  return std::vector<std::string>(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

}  // namespace

// Accepts the main table's name, alone or followed by "_" and exactly the month digits. The month
// itself is not checked: digits such as 202413 pass here and are refused later by
// EventMonthEndUnix.
bool IsVisitorEventTableName(std::string_view name) {
  if (name == kVisitorEventTable) return true;
  const std::size_t prefix = kVisitorEventTable.size() + 1;
  if (name.size() != prefix + kVisitorEventMonthDigits) return false;
  if (name.substr(0, kVisitorEventTable.size()) != kVisitorEventTable || name[kVisitorEventTable.size()] != '_') {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A `t` below 1 is replaced by `now`, and a `now` of 0 or less by the system clock.
std::string VisitorEventTableForUnix(int64_t t, int64_t now) {
  return std::string(kVisitorEventTable) + "_" + MonthKeyOfUnix(t < 1 ? NowOr(now) : t);
}

// IF NOT EXISTS makes repeated calls harmless, so InsertVisitorEvent can call this each time. It
// also means that a column changed in this text does not reach a table that already exists.
Status EnsureVisitorEventTable(Database& db, std::string_view table) {
  if (!IsVisitorEventTableName(table)) return Error{"invalid visitor event table: " + std::string(table)};
  const std::string ddl =
      "CREATE TABLE IF NOT EXISTS `" + std::string(table) +
      "` (\n"
      "  `id` BIGINT(20) NOT NULL AUTO_INCREMENT,\n"
      "  `visitor_id` BIGINT(20) NOT NULL,\n"
      "  `site_id` BIGINT(20) NOT NULL,\n"
      "  `event_type` VARCHAR(32) NOT NULL DEFAULT 'page_view',\n"
      "  `url` VARCHAR(512) NOT NULL DEFAULT '',\n"
      "  `title` VARCHAR(256) NOT NULL DEFAULT '',\n"
      "  `duration_sec` INT(11) NOT NULL DEFAULT 0,\n"
      "  `created_at` INT(11) NOT NULL DEFAULT 0,\n"
      "  PRIMARY KEY (`id`),\n"
      "  KEY `idx_site_created` (`site_id`, `created_at`),\n"
      "  KEY `idx_visitor_created` (`visitor_id`, `created_at`)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='访客浏览轨迹分表'";
  Result<int64_t> done = db.UpdatePrepared(ddl);
  if (!done.ok()) return done.error();
  return Status::Ok();
}

Status InsertVisitorEvent(Database& db, const VisitorEvent& event) {
  if (Status st = EnsureVisitorEventTable(db, kVisitorEventTable); !st) return st;
  // A blank type is stored as a page view. The URL and title are passed on uncut, against columns
  // of 512 and 256 characters.
  std::string type(text::TrimSpace(event.event_type));
  if (type.empty()) type = kVisitorEventPageView;
  Result<int64_t> id = db.InsertPrepared(
      "INSERT INTO " + std::string(kVisitorEventTable) +
          " (visitor_id, site_id, event_type, url, title, duration_sec, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {event.visitor_id, event.site_id, type, event.url, event.title, event.duration_sec, event.created_at});
  if (!id.ok()) return id.error();
  return Status::Ok();
}

Result<std::vector<std::string>> ListVisitorEventTables(Database& db) {
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT TABLE_NAME AS table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND " +
          std::string(kCatalogueNameTest),
      CatalogueNameArgs());
  if (!rows.ok()) return rows.error();
  std::set<std::string> names;
  for (const DbRow& row : *rows) {
    // Lowering the case lets a name match however the server reports it, and the set folds
    // spellings that differ only in case into one.
    std::string name = text::AsciiLower(RowText(row, "table_name"));
    if (IsVisitorEventTableName(name)) names.insert(std::move(name));
  }
  return SortedNames(std::move(names));
}

// With `since` in March 2024 and `until` in May, the tables 202403 to 202405 are kept. The choice
// is by whole months; the exact seconds are left to the created_at tests of the statement. With
// neither limit set, the full list is returned.
Result<std::vector<std::string>> VisitorEventTablesForRange(Database& db, int64_t since, int64_t until, int64_t now) {
  Result<std::vector<std::string>> all = ListVisitorEventTables(db);
  if (!all.ok() || (since <= 0 && until <= 0)) return all;
  const std::string first = since > 0 ? MonthKeyOfUnix(since) : std::string(kFirstMonthKey);
  const std::string last = MonthKeyOfUnix(until > 0 ? until : NowOr(now));
  std::vector<std::string> kept;
  for (std::string& table : *all) {
    // The main table carries no month in its name, so it can hold rows of any range and is kept
    // every time.
    if (table == kVisitorEventTable) {
      kept.push_back(std::move(table));
      continue;
    }
    const std::string_view key = MonthKeyOf(table);
    if (key >= first && key <= last) kept.push_back(std::move(table));
  }
  return kept;
}

// The placeholders of the conditions recur in every SELECT, so their arguments are repeated for
// each table, with the paging values last. Two tables with site_id 7, since 100, limit 20 and
// offset 40 give the arguments 7, 100, 7, 100, 20, 40.
VisitorEventStatement BuildVisitorEventStatement(const std::vector<std::string>& tables,
                                                 const VisitorEventQuery& query) {
  std::string condition = "1=1";
  DbArgs per_table;
  const auto add = [&](int64_t value, std::string_view test) {
    // Zero or less means that the filter is not set.
    if (value <= 0) return;
    condition += " AND ";
    condition += test;
    per_table.push_back(value);
  };
  add(query.visitor_id, "e.visitor_id=?");
  add(query.site_id, "e.site_id=?");
  add(query.since, "e.created_at>=?");
  add(query.until, "e.created_at<=?");

  // The column list goes into the SQL as it stands and must include created_at and id, because the
  // outer ORDER BY sorts on them.
  const std::string columns = query.columns.empty() ? std::string(kVisitorEventDefaultColumns) : query.columns;
  VisitorEventStatement st;
  std::string union_sql;
  for (const std::string& table : tables) {
    if (!IsVisitorEventTableName(table)) continue;
    if (!union_sql.empty()) union_sql += " UNION ALL ";
    union_sql += "SELECT " + columns + " FROM " + table + " e WHERE " + condition;
    st.args.insert(st.args.end(), per_table.begin(), per_table.end());
  }
  if (union_sql.empty()) return st;
  const std::string direction = query.ascending ? "ASC" : "DESC";
  st.sql = "SELECT * FROM (" + union_sql + ") AS merged ORDER BY created_at " + direction + ", id " + direction;
  if (query.limit > 0) {
    st.sql += " LIMIT ?";
    st.args.push_back(query.limit);
    // MySQL has no OFFSET without LIMIT, so an offset given without a limit is ignored.
    if (query.offset > 0) {
      st.sql += " OFFSET ?";
      st.args.push_back(query.offset);
    }
  }
  return st;
}

Result<std::vector<DbRow>> QueryVisitorEvents(Database& db, const VisitorEventQuery& query) {
  Result<std::vector<std::string>> tables = VisitorEventTablesForRange(db, query.since, query.until, query.now);
  if (!tables.ok()) return tables.error();
  const VisitorEventStatement st = BuildVisitorEventStatement(*tables, query);
  // Empty SQL means that no table fits the range; that is an empty result, not an error.
  if (st.sql.empty()) return std::vector<DbRow>{};
  return db.GetAllPrepared(st.sql, st.args);
}

// Needs one catalogue query and then one aggregate query per table, so its cost grows with the
// tables and their rows. The first query that fails makes the whole listing fail.
Result<std::vector<VisitorEventTableMeta>> ListVisitorEventTableMeta(Database& db) {
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT TABLE_NAME AS table_name, TABLE_ROWS AS table_rows, DATA_LENGTH AS data_length,"
      " INDEX_LENGTH AS index_length FROM information_schema.tables WHERE table_schema = DATABASE() AND " +
          std::string(kCatalogueNameTest) + " ORDER BY table_name DESC",
      CatalogueNameArgs());
  if (!rows.ok()) return rows.error();

  std::vector<VisitorEventTableMeta> out;
  std::set<std::string> seen;
  for (const DbRow& row : *rows) {
    std::string name = text::AsciiLower(RowText(row, "table_name"));
    if (!IsVisitorEventTableName(name) || !seen.insert(name).second) continue;
    VisitorEventTableMeta m;
    m.row_count = RowInt(row, "table_rows");
    m.data_size = RowInt(row, "data_length") + RowInt(row, "index_length");
    m.data_size_label = FormatEventBytes(m.data_size);
    const bool legacy = name == kVisitorEventTable;
    m.is_legacy = legacy;
    // InsertVisitorEvent writes to the main table, so that table carries the current flag, not the
    // newest monthly one.
    m.is_current_month = legacy;
    m.month_key = legacy ? std::string(kVisitorEventLegacyMonthKey) : std::string(MonthKeyOf(name));
    m.month_label = legacy ? T(kLegacyLabelKey) : FormatEventMonthLabel(m.month_key);

    Result<std::optional<DbRow>> span = db.GetRowPrepared(
        "SELECT MIN(created_at) AS min_at, MAX(created_at) AS max_at, COUNT(*) AS cnt FROM " + name);
    if (!span.ok()) return span.error();
    if (span->has_value()) {
      m.min_created_at = RowInt(**span, "min_at");
      m.max_created_at = RowInt(**span, "max_at");
      // TABLE_ROWS is only an estimate for InnoDB, so a positive exact count replaces it.
      if (const int64_t count = RowInt(**span, "cnt"); count > 0) m.row_count = count;
    }
    // Moved this late because the month key and the span query above still read the name.
    m.table_name = std::move(name);
    out.push_back(std::move(m));
  }
  // Monthly tables newest first, the main table last.
  std::stable_sort(out.begin(), out.end(), [](const VisitorEventTableMeta& a, const VisitorEventTableMeta& b) {
    if (a.is_legacy != b.is_legacy) return b.is_legacy;
    return a.table_name > b.table_name;
  });
  return out;
}

std::string FormatEventMonthLabel(std::string_view month_key) {
  if (month_key.size() != kVisitorEventMonthDigits) return std::string(month_key);
  const std::string year(month_key.substr(0, 4));
  std::string month(month_key.substr(4));
  // "03" becomes "3". For "00" no other digit is found, the whole text is erased and the next line
  // puts "0" back.
  month.erase(0, month.find_first_not_of('0'));
  if (month.empty()) month = "0";
  return Tf(kMonthLabelFormatKey, year, month);
}

std::string FormatEventBytes(int64_t bytes) {
  if (bytes <= 0) return "0 B";
  if (bytes < kBytesPerUnit) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  constexpr std::size_t kLastUnit = std::size(kUnits) - 1;
  double size = static_cast<double>(bytes) / static_cast<double>(kBytesPerUnit);
  std::size_t unit = 0;
  // 1536 bytes start as 1.5 and stay "1.5 KB"; 1048576 start as 1024, are divided once more and
  // give "1.0 MB". The bound on the unit leaves larger sizes in TB, as in "2048.0 TB".
  while (size >= static_cast<double>(kBytesPerUnit) && unit < kLastUnit) {
    size /= static_cast<double>(kBytesPerUnit);
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", size, kUnits[unit]);
  return buf;
}

// Gives the last second of the month in local time: midnight on the first of the next month, minus
// one.
Result<int64_t> EventMonthEndUnix(std::string_view month_key) {
  if (month_key.size() != kVisitorEventMonthDigits) return Error{"bad month key"};
  const std::optional<int> year = ParseDecimal(month_key.substr(0, 4));
  const std::optional<int> month = ParseDecimal(month_key.substr(4));
  if (!year || !month) return Error{"bad month key: " + std::string(month_key)};
  if (*month < 1 || *month > 12) return Error{"bad month"};
  std::tm next{};
  next.tm_year = (*month == 12 ? *year + 1 : *year) - 1900;
  // tm_mon counts from 0, so the key's month number already names the following month: 3 for March
  // means April. December wraps to 0, with the year raised above.
  next.tm_mon = *month == 12 ? 0 : *month;
  next.tm_mday = 1;
  next.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&next)) - 1;
}

// The count adds one for each dropped table and the number of rows for each DELETE. A failure
// stops the run with its status set; the count then tells what was already removed, which is not
// rolled back.
VisitorEventPurge PurgeVisitorEventsBefore(Database& db, int64_t cutoff) {
  VisitorEventPurge purge;
  if (cutoff <= 0) return purge;
  Result<std::vector<std::string>> tables = ListVisitorEventTables(db);
  if (!tables.ok()) {
    purge.status = tables.error();
    return purge;
  }
  for (const std::string& table : *tables) {
    if (IsMonthlyTableName(table)) {
      Result<int64_t> month_end = EventMonthEndUnix(MonthKeyOf(table));
      // Digits that form no month leave the table alone, neither dropped nor trimmed.
      if (!month_end.ok()) continue;
      // When even the month's last second lies before the cutoff, dropping the table replaces
      // deleting its rows. With a cutoff in mid-March, 202402 is dropped and 202403 is trimmed
      // below. This relies on a monthly table holding only rows of its own month.
      if (*month_end < cutoff) {
        Result<int64_t> dropped = db.DeletePrepared("DROP TABLE IF EXISTS " + table);
        if (!dropped.ok()) {
          purge.status = dropped.error();
          return purge;
        }
        ++purge.count;
        continue;
      }
    }
    Result<int64_t> deleted = db.DeletePrepared("DELETE FROM " + table + " WHERE created_at < ?", {cutoff});
    if (!deleted.ok()) {
      purge.status = deleted.error();
      return purge;
    }
    purge.count += *deleted;
  }
  return purge;
}

}  // namespace quendal
