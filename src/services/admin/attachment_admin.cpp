/*
 * Lists, measures and removes stored attachments for the administrator and the retention worker.
 * Both removal paths, by id and by age, first try the one process-wide mutex, then load rows as
 * RemovalRow values and pass them to RemoveAttachmentRows, which works through them one at a time.
 * The list path turns its filters into one shared condition, counts with it, clamps the page to
 * that count and only then reads the rows. The retention run reads the live configuration, works
 * out a cut-off time and goes through the same purge as any other caller.
 */
#include "services/admin/attachment_admin.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "config/config.h"
#include "infra/db/row_reader.h"
#include "platform/http/url.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/admin/admin_rows.h"
#include "services/admin/attachment_admin_testing.h"
#include "services/chat/chat_attachment.h"
#include "services/chat/chat_types.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

// The escape character of every LIKE pattern here, bound as a value.
constexpr std::string_view kLikeEscape = "\\";

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
// TryPurgeLock and the testing hook both reach the mutex here, so they contend for the same lock.
std::mutex& PurgeMutex() {
  static std::mutex mu;
  return mu;
}

using K = AdminColumnKind;

// The names must match the SELECT list of ListAttachments, where site_name and username are
// aliases of joined columns. A column added to one place has to be added to the other.
const AdminColumns& ListColumns() {
  static const AdminColumns columns = {
      {"id"},          {"user_id"},           {"site_id"},           {"session_id"},
      {"uploader_type"}, {"uploader_id"},     {"msg_type", K::kText}, {"storage_key", K::kText},
      {"file_name", K::kText}, {"mime", K::kText}, {"size_bytes"},   {"created_at"},
      {"site_name", K::kText}, {"username", K::kText}};
  return columns;
}

// The rows to remove: id, session_id and storage_key.
struct RemovalRow {
  int64_t id = 0;
  int64_t session_id = 0;
  std::string storage_key;
};

// Trims each storage key, so a key of nothing but white space becomes empty and
// RemoveOneAttachment then leaves messages and files alone for that row.
std::vector<RemovalRow> RemovalRows(const std::vector<DbRow>& rows) {
  std::vector<RemovalRow> out;
  out.reserve(rows.size());
  for (const DbRow& row : rows) {
    out.push_back({RowInt(row, "id"), RowInt(row, "session_id"),
                   std::string(text::TrimSpace(RowText(row, "storage_key")))});
  }
  return out;
}

// Works in three steps whose order matters: messages, file, row. A row with an empty key goes
// straight to the row delete, and one without a positive session id skips just the message
// rewrite.
Status RemoveOneAttachment(Database& db, const RemovalRow& row) {
  if (!row.storage_key.empty() && row.session_id > 0) {
    // The key is searched as a substring of the message content. Without EscapeLike the underscore
    // in a key such as "a_b" would be a wildcard and also match "axb". The session and type
    // conditions keep the rewrite away from other sessions and from plain text messages that
    // mention the key.
    const std::string pattern = "%" + EscapeLike(row.storage_key) + "%";
    Result<int64_t> rewritten = db.UpdatePrepared(
        "UPDATE qd_messages SET msg_type = ?, content = ? WHERE session_id = ? AND msg_type IN (?, ?)"
        " AND content LIKE ? ESCAPE ?",
        {kMsgTypeText, kAttachmentRemovedNotice, row.session_id, kMsgTypeImage, kMsgTypeFile, pattern, kLikeEscape});
    if (!rewritten.ok()) return rewritten.error();
  }
  if (!row.storage_key.empty()) {
    // A key that SafeUploadFSPath does not accept skips the file step, and the row is still
    // deleted below. The error_code overload of remove reports a failure through ec instead of
    // throwing.
    if (Result<std::string> path = SafeUploadFSPath(row.storage_key); path.ok()) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);  // a file already gone, or not removable, is no reason to stop
    }
  }
  if (row.id <= 0) return Status::Ok();
  Result<int64_t> deleted = db.DeletePrepared("DELETE FROM qd_attachments WHERE id = ?", {row.id});
  if (!deleted.ok()) return deleted.error();
  return Status::Ok();
}

// Removes the rows in order; the first failure ends the run.
Result<int64_t> RemoveAttachmentRows(Database& db, const std::vector<RemovalRow>& rows) {
  int64_t removed = 0;
  for (const RemovalRow& row : rows) {
    if (Status st = RemoveOneAttachment(db, row); !st) return st.error();
    // Counts rows that were worked through without an error; the number of rows the DELETE itself
    // changed is not looked at.
    ++removed;
  }
  return removed;
}

// Never waits. The caller must test owns_lock() and keep the returned object alive for the whole
// run, because its destructor releases the mutex.
std::unique_lock<std::mutex> TryPurgeLock() { return std::unique_lock<std::mutex>(PurgeMutex(), std::try_to_lock); }

}  // namespace

// Waits for the mutex, unlike TryPurgeLock, so the caller holds it for certain once this returns.
std::unique_lock<std::mutex> HoldAttachmentPurgeLockForTesting() { return std::unique_lock<std::mutex>(PurgeMutex()); }

// Below 1024 the count is printed whole; above that it is divided down and shown with one decimal.
// 1536 gives "1.5 KB"; 1048576 is still 1024 after the first division, so the loop moves on once
// and gives "1.0 MB".
std::string FormatByteSize(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr std::string_view kUnits = "KMGT";
  double divisor = 1024;
  std::size_t unit = 0;
  // The test on unit stops at the last letter of kUnits, which keeps the index in range and leaves
  // very large counts in TB.
  while (static_cast<double>(bytes) / divisor >= 1024 && unit + 1 < kUnits.size()) {
    divisor *= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(bytes) / divisor, kUnits[unit]);
  return buf;
}

// A single pass over the input, so the backslashes it adds are not escaped again. The text 50%_a
// comes out as 50\%\_a. It works only in a pattern whose ESCAPE character is the backslash, as the
// queries here bind it.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// One query gathers every figure. SUM over no rows is NULL in SQL, hence the COALESCE around each
// sum. The arguments follow the placeholders by position: the image type twice, the file type
// twice, then the start of the day.
Result<AttachmentStats> LoadAttachmentStats(Database& db, int64_t today_start) {
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
      "SELECT COUNT(*) AS total_count, COALESCE(SUM(size_bytes), 0) AS total_bytes,"
      " COALESCE(SUM(CASE WHEN msg_type = ? THEN 1 ELSE 0 END), 0) AS image_count,"
      " COALESCE(SUM(CASE WHEN msg_type = ? THEN size_bytes ELSE 0 END), 0) AS image_bytes,"
      " COALESCE(SUM(CASE WHEN msg_type = ? THEN 1 ELSE 0 END), 0) AS file_count,"
      " COALESCE(SUM(CASE WHEN msg_type = ? THEN size_bytes ELSE 0 END), 0) AS file_bytes,"
      " COALESCE(SUM(CASE WHEN created_at >= ? THEN 1 ELSE 0 END), 0) AS today_count"
      " FROM qd_attachments",
      {kMsgTypeImage, kMsgTypeImage, kMsgTypeFile, kMsgTypeFile, today_start});
  if (!row.ok()) return row.error();
  AttachmentStats s;
  if (!row->has_value()) return s;
  const DbRow& r = **row;
  s.total_count = RowInt(r, "total_count");
  s.total_bytes = RowInt(r, "total_bytes");
  s.image_count = RowInt(r, "image_count");
  s.image_bytes = RowInt(r, "image_bytes");
  s.file_count = RowInt(r, "file_count");
  s.file_bytes = RowInt(r, "file_bytes");
  s.today_count = RowInt(r, "today_count");
  return s;
}

// An unknown kind becomes empty, which ListAttachments reads as no filter rather than as an error.
std::string NormalizeAttachmentKind(std::string_view kind) {
  const std::string k = text::AsciiLower(text::TrimSpace(kind));
  return k == kMsgTypeImage || k == kMsgTypeFile ? k : std::string();
}

// The count and the page query share one condition and one argument list, so the total fits the
// rows shown. Each condition appends its arguments in the order of its placeholders; keep that
// when adding a filter.
Result<AttachmentPage> ListAttachments(Database& db, std::string_view kind, std::string_view search, int64_t page) {
  const std::string k = NormalizeAttachmentKind(kind);
  const std::string q(text::RunePrefix(text::TrimSpace(search), kAttachmentSearchMaxRunes));

  std::string where;
  DbArgs args;
  if (!k.empty()) {
    where += " AND a.msg_type = ?";
    args.push_back(k);
  }
  if (!q.empty()) {
    where += " AND a.file_name LIKE ? ESCAPE ?";
    args.push_back("%" + EscapeLike(q) + "%");
    args.push_back(kLikeEscape);
  }
  // Each condition starts with " AND", which is four characters. Cutting them from " AND
  // a.msg_type = ?" leaves " a.msg_type = ?" to follow " WHERE".
  const std::string cond = where.empty() ? std::string() : " WHERE" + where.substr(4);

  Result<std::optional<DbValue>> total = db.GetOnePrepared("SELECT COUNT(*) FROM qd_attachments a" + cond, args);
  if (!total.ok()) return total.error();
  AttachmentPage out;
  out.total = ValueInt(*total);
  // Rounds up: 41 rows at 20 a page give (41 + 19) / 20 = 3 pages. No rows would give 0, so max
  // keeps it at 1, which the clamp below needs as a valid upper bound.
  out.total_pages = std::max<int64_t>(1, (out.total + kAttachmentPageSize - 1) / kAttachmentPageSize);
  out.page = std::clamp<int64_t>(page, 1, out.total_pages);

  // LIMIT and OFFSET come last in the statement, so their values go after the filter's. Page 3
  // skips (3 - 1) * 20 = 40 rows.
  DbArgs page_args = args;
  page_args.push_back(kAttachmentPageSize);
  page_args.push_back((out.page - 1) * kAttachmentPageSize);
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT a.id, a.user_id, a.site_id, a.session_id, a.uploader_type, a.uploader_id, a.msg_type, a.storage_key,"
      " a.file_name, a.mime, a.size_bytes, a.created_at, COALESCE(s.name, '') AS site_name,"
      " COALESCE(u.username, '') AS username"
      " FROM qd_attachments a LEFT JOIN qd_sites s ON s.id = a.site_id LEFT JOIN qd_users u ON u.id = a.user_id" +
          cond + " ORDER BY a.id DESC LIMIT ? OFFSET ?",
      page_args);
  if (!rows.ok()) return rows.error();
  for (const DbRow& row : *rows) {
    nlohmann::json item = AdminRowJSON(row, ListColumns());
    item["size_label"] = FormatByteSize(RowInt(row, "size_bytes"));
    out.rows.push_back(std::move(item));
  }
  return out;
}

// Filters the ids before touching the lock or the database: 5, 5, -1, 3 becomes 5, 3.
Result<int64_t> DeleteAttachmentsByIDs(Database& db, const std::vector<int64_t>& ids) {
  std::vector<int64_t> wanted;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    // The limit counts accepted ids, so duplicates and non-positive ids do not use up places.
    if (wanted.size() >= kAttachmentDeleteMaxIDs) break;
    if (id > 0 && seen.insert(id).second) wanted.push_back(id);
  }
  if (wanted.empty()) return int64_t{0};

  // Held until the function returns, so the rows read below cannot be taken by another removal run
  // of this process in between.
  std::unique_lock<std::mutex> lock = TryPurgeLock();
  if (!lock.owns_lock()) return Error{std::string(kErrAttachmentPurgeBusy)};

  std::string marks;
  DbArgs args;
  for (int64_t id : wanted) {
    // Three ids give "?, ?, ?"; the ids themselves are bound, not written into the statement.
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(id);
  }
  Result<std::vector<DbRow>> rows =
      db.GetAllPrepared("SELECT id, session_id, storage_key FROM qd_attachments WHERE id IN (" + marks + ")", args);
  if (!rows.ok()) return rows.error();
  // In the order the ids were given.
  std::vector<RemovalRow> found = RemovalRows(*rows);
  std::vector<RemovalRow> ordered;
  // SQL promises no order for an IN list, so the rows are matched back to the ids. An id without a
  // row is passed over and not counted. With at most 50 ids the nested loop stays small.
  for (int64_t id : wanted) {
    for (const RemovalRow& r : found) {
      if (r.id == id) ordered.push_back(r);
    }
  }
  return RemoveAttachmentRows(db, ordered);
}

// Rows created exactly at the cut-off stay, since the comparison is strict.
Result<int64_t> PurgeAttachmentsBefore(Database& db, int64_t cutoff) {
  if (cutoff <= 0) return int64_t{0};
  std::unique_lock<std::mutex> lock = TryPurgeLock();
  if (!lock.owns_lock()) return Error{std::string(kErrAttachmentPurgeBusy)};

  int64_t removed = 0;
  // Each round queries from the start without an offset, because the rows of the previous round
  // are gone by then. One call removes at most 20 * 100 = 2000 rows; older rows beyond that wait
  // for a later call.
  for (int batch = 0; batch < kAttachmentPurgeMaxBatches; ++batch) {
    Result<std::vector<DbRow>> rows = db.GetAllPrepared(
        "SELECT id, session_id, storage_key FROM qd_attachments WHERE created_at > 0 AND created_at < ?"
        " ORDER BY id ASC LIMIT ?",
        {cutoff, kAttachmentPurgeBatchRows});
    if (!rows.ok()) return rows.error();
    if (rows->empty()) break;
    Result<int64_t> n = RemoveAttachmentRows(db, RemovalRows(*rows));
    if (!n.ok()) return n.error();
    removed += *n;
    // A batch that is not full means no older rows were left, which saves one more query.
    if (static_cast<int64_t>(rows->size()) < kAttachmentPurgeBatchRows) break;
  }
  return removed;
}

int64_t AttachmentRetentionDays() {
  const ConfigPtr config = GetConfig();
  return config ? config->visitor.EffectiveAttachmentRetentionDays() : 0;
}

Status SaveAttachmentRetentionDays(int64_t days) {
  // -5 is stored as 0, which turns the retention run off, and 9999 as 3650.
  const int64_t kept = std::clamp<int64_t>(days, 0, kAttachmentRetentionMaxDays);
  return UpdateAndSave([kept](Config& c) {
    c.visitor.attachment_retention_days = kept;
    return Status::Ok();
  });
}

// Kind "image", search "cat" and page 2 give "/admin/attachments?page=2&q=cat&type=image". Page 1
// is the default and is left out.
std::string AttachmentPageURL(std::string_view kind, std::string_view search, int64_t page) {
  std::string query;
  auto add = [&query](std::string_view key, std::string_view value) {
    query += query.empty() ? "" : "&";
    query += std::string(key) + "=" + http::QueryEscape(value);
  };
  if (page > 1) add("page", std::to_string(page));
  if (!search.empty()) add("q", search);
  if (!kind.empty()) add("type", kind);
  return query.empty() ? "/admin/attachments" : "/admin/attachments?" + query;
}

// With now at 1000000 and 7 days the cut-off is 1000000 - 604800 = 395200. The configuration
// snapshot is taken once, so the day count in the log is the one used for the purge.
void RunAttachmentRetention(Database& db, int64_t now) {
  const ConfigPtr config = GetConfig();
  if (!config) return;
  const int64_t days = config->visitor.EffectiveAttachmentRetentionDays();
  if (days < 1) return;
  Result<int64_t> removed = PurgeAttachmentsBefore(db, now - days * kSecondsPerDay);
  if (!removed.ok()) {
    log::Info("attachment retention: " + removed.error().message);
    return;
  }
  if (*removed > 0 && config->app.debug) {
    log::Info("attachment retention: purged " + std::to_string(*removed) + " files older than " +
              std::to_string(days) + " days");
  }
}

}  // namespace quendal
