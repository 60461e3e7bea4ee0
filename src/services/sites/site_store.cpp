/*
 * Holds the SQL for sites and for the per-owner figures drawn from sessions, visitors and
 * messages, with run-time values bound as parameters. Functions taking a Database stand alone;
 * those taking a DbConn are steps of a caller's transaction and need the same connection
 * throughout. Creating a site relies on this order: LockOwnerMaxSites, CountOwnerActiveSites, then
 * InsertActiveSite. Database errors are passed up unchanged, and single-row reads report a missing
 * row as an empty optional, so callers can tell the two apart.
 */
#include "services/sites/site_store.h"

#include "infra/db/row_reader.h"
#include "services/chat/chat_types.h"

namespace quendal {
namespace {

// Shared by the plain and the locking read so that both pick a row by the same condition. The
// arguments go in the order site, owner, status.
constexpr std::string_view kOwnedActiveSiteSQL = "SELECT * FROM qd_sites WHERE id = ? AND user_id = ? AND status = ?";

// One COUNT(*) statement; a missing value counts as 0.
Result<int64_t> Count(Database& db, std::string_view sql, const DbArgs& args) {
  // A failed query stays an error and is not turned into 0, so a caller can choose how to treat
  // it.
  Result<std::optional<DbValue>> value = db.GetOnePrepared(sql, args);
  if (!value.ok()) return value.error();
  return ValueInt(*value);
}

}  // namespace

// The key alone identifies the site here, with no owner involved. The status condition makes the
// key of a deleted site look like an unknown one.
Result<std::optional<DbRow>> LoadActiveSiteByKey(Database& db, std::string_view site_key) {
  return db.GetRowPrepared("SELECT * FROM qd_sites WHERE site_key = ? AND status = ?",
                           {std::string(site_key), kSiteStatusActive});
}

Result<std::optional<int64_t>> LoadActiveSiteUpdatedAt(Database& db, std::string_view site_key) {
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
      "SELECT updated_at FROM qd_sites WHERE site_key = ? AND status = ?", {std::string(site_key), kSiteStatusActive});
  if (!row.ok()) return row.error();
  // An empty optional means no active site has this key, which is different from a stored time of
  // 0.
  if (!row->has_value()) return std::optional<int64_t>();
  return std::optional<int64_t>(RowInt(**row, "updated_at"));
}

// A site that is missing, deleted or owned by someone else gives the same empty result, so the
// caller cannot tell which it was.
Result<std::optional<DbRow>> LoadOwnedActiveSite(Database& db, int64_t user_id, int64_t site_id) {
  return db.GetRowPrepared(kOwnedActiveSiteSQL, {site_id, user_id, kSiteStatusActive});
}

Result<std::optional<DbRow>> LoadOwnedActiveSiteForUpdate(DbConn& conn, int64_t user_id, int64_t site_id) {
  // FOR UPDATE holds the row lock until the transaction ends, so the caller must have one open;
  // under autocommit the lock would be gone as soon as the statement finished.
  return conn.GetRowPrepared(std::string(kOwnedActiveSiteSQL) + " LIMIT 1 FOR UPDATE",
                             {site_id, user_id, kSiteStatusActive});
}

Result<std::optional<DbRow>> LoadOwnedSiteWithSessionCount(Database& db, int64_t user_id, int64_t site_id) {
  // The count is a subquery rather than a join, so a site without sessions still gives its row,
  // with a count of 0. Sessions of every status are counted.
  return db.GetRowPrepared(
      "SELECT s.*, (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id) AS session_count"
      " FROM qd_sites s WHERE s.id = ? AND s.user_id = ? AND s.status = ? LIMIT 1",
      {site_id, user_id, kSiteStatusActive});
}

Result<std::vector<DbRow>> LoadOwnerSiteList(Database& db, int64_t user_id, int64_t day_start) {
  // Placeholders bind in the order they appear in the text, so the values of the subqueries come
  // before the owner and the site status. Moving a subquery means moving its arguments too. A
  // session created exactly at day_start counts as today's.
  return db.GetAllPrepared(
      "SELECT s.*,"
      " (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id) AS session_count,"
      " (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id AND ss.status IN (?, ?)) AS active_session_count,"
      " (SELECT COUNT(*) FROM qd_sessions ss WHERE ss.site_id = s.id AND ss.created_at >= ?) AS today_session_count"
      " FROM qd_sites s WHERE s.user_id = ? AND s.status = ? ORDER BY s.id DESC",
      {SessionStatusQueued, SessionStatusActive, day_start, user_id, kSiteStatusActive});
}

Result<std::vector<DbRow>> LoadOwnerSitesByUpdate(Database& db, int64_t user_id) {
  // Reads named columns instead of the whole row, so a caller needing another field must add it
  // here. The id breaks ties between sites updated in the same second, which keeps the order
  // stable.
  return db.GetAllPrepared(
      "SELECT st.id, st.name, st.site_key, st.widget_config, st.widget_last_seen_at, st.updated_at,"
      " (SELECT COUNT(*) FROM qd_sessions s WHERE s.site_id = st.id) AS session_count,"
      " (SELECT COUNT(*) FROM qd_sessions s WHERE s.site_id = st.id AND s.status IN (?, ?))"
      " AS active_session_count"
      " FROM qd_sites st WHERE st.user_id = ? AND st.status = ?"
      " ORDER BY st.updated_at DESC, st.id DESC",
      {SessionStatusQueued, SessionStatusActive, user_id, kSiteStatusActive});
}

Result<std::optional<DbValue>> LoadOwnerMaxSites(Database& db, int64_t user_id) {
  // Gives the stored value uninterpreted; SiteLimitFromMaxSites turns a missing or non-positive
  // one into the default.
  return db.GetOnePrepared("SELECT max_sites FROM qd_users WHERE id = ? LIMIT 1", {user_id});
}

Result<std::optional<DbValue>> LockOwnerMaxSites(DbConn& conn, int64_t user_id) {
  // The owner's row serves as the lock because it exists even when the owner has no sites yet.
  // With a limit of 5 and 4 sites, two concurrent creations queue here: the first counts 4 and
  // inserts, the second waits for its commit and then counts 5.
  return conn.GetOnePrepared("SELECT max_sites FROM qd_users WHERE id = ? LIMIT 1 FOR UPDATE", {user_id});
}

Result<int64_t> CountOwnerActiveSites(DbConn& conn, int64_t user_id) {
  // Has to run after LockOwnerMaxSites on the same connection; a count taken before the lock could
  // be out of date by the time of the insert.
  Result<std::optional<DbValue>> value = conn.GetOnePrepared(
      "SELECT COUNT(*) FROM qd_sites WHERE user_id = ? AND status = ?", {user_id, kSiteStatusActive});
  if (!value.ok()) return value.error();
  return ValueInt(*value);
}

Result<int64_t> CountOwnerSessionsSince(Database& db, int64_t user_id, int64_t since) {
  // The join checks the owner but not the site's status, so sessions of soft-deleted sites are
  // included. The other owner-wide counts below work the same way.
  return Count(db,
               "SELECT COUNT(*) FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
               " WHERE st.user_id = ? AND s.created_at >= ?",
               {user_id, since});
}

Result<int64_t> CountOwnerSessionsInStatus(Database& db, int64_t user_id, int64_t status) {
  return Count(db,
               "SELECT COUNT(*) FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
               " WHERE st.user_id = ? AND s.status = ?",
               {user_id, status});
}

Result<int64_t> CountOwnerVisitorsSince(Database& db, int64_t user_id, int64_t since) {
  // Counts by first sight, so a visitor who came before `since` and returned later is not
  // included.
  return Count(db,
               "SELECT COUNT(*) FROM qd_visitors v JOIN qd_sites st ON st.id = v.site_id"
               " WHERE st.user_id = ? AND v.first_seen_at >= ?",
               {user_id, since});
}

Result<int64_t> CountOwnerMessagesSince(Database& db, int64_t user_id, int64_t since) {
  // Messages are tied to a session, not to a site, so reaching the owner takes two joins.
  return Count(db,
               "SELECT COUNT(*) FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id"
               " JOIN qd_sites st ON st.id = s.site_id"
               " WHERE st.user_id = ? AND m.created_at >= ?",
               {user_id, since});
}

Result<int64_t> CountOwnerLeadVisitors(Database& db, int64_t user_id) {
  return Count(db,
               "SELECT COUNT(*) FROM qd_visitors v JOIN qd_sites st ON st.id = v.site_id"
               " WHERE st.user_id = ? AND v.lead_level > 0",
               {user_id});
}

Result<int64_t> UpdateOwnedActiveSite(Database& db, int64_t user_id, int64_t site_id, const SiteFormColumns& columns,
                                      int64_t now) {
  // The CASE replaces a notify_config that is NULL, empty or all whitespace with '{}' and writes
  // any other value back as it was, so saving the site form cannot overwrite notification
  // settings.
  return db.UpdatePrepared(
      "UPDATE qd_sites SET name = ?, allowed_domains = ?, widget_config = ?, updated_at = ?,"
      " notify_config = CASE WHEN notify_config IS NULL OR notify_config REGEXP '^[[:space:]]*$' THEN '{}'"
      " ELSE notify_config END"
      " WHERE id = ? AND user_id = ? AND status = ?",
      {columns.name, columns.allowed_domains, columns.widget_config, now, site_id, user_id, kSiteStatusActive});
}

Result<int64_t> InsertActiveSite(DbConn& conn, const NewSiteRow& row) {
  // notify_config and the active status are fixed here rather than taken from the row. `now` is
  // bound twice, so a new site starts with equal created_at and updated_at.
  return conn.InsertPrepared(
      "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config,"
      " status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '{}', ?, ?, ?)",
      {row.user_id, row.site_key, row.site_secret, row.columns.name, row.columns.allowed_domains,
       row.columns.widget_config, kSiteStatusActive, row.now, row.now});
}

Result<int64_t> MarkOwnedSiteDeleted(Database& db, int64_t user_id, int64_t site_id, int64_t now) {
  // The row stays in the table with a new status, so sessions and visitors that refer to its id
  // can still be joined to it.
  return db.UpdatePrepared("UPDATE qd_sites SET status = ?, updated_at = ? WHERE id = ? AND user_id = ?",
                           {kSiteStatusDeleted, now, site_id, user_id});
}

Result<int64_t> UpdateOwnedActiveSiteSecret(Database& db, int64_t user_id, int64_t site_id, std::string_view secret,
                                            int64_t now) {
  // The secret and updated_at change in one statement, so no reader can see the new secret with
  // the old time.
  return db.UpdatePrepared(
      "UPDATE qd_sites SET site_secret = ?, updated_at = ? WHERE id = ? AND user_id = ? AND status = ?",
      {std::string(secret), now, site_id, user_id, kSiteStatusActive});
}

Result<int64_t> StampActiveSiteWidgetSeen(Database& db, int64_t site_id, int64_t now, int64_t min_interval) {
  // The interval test sits inside the UPDATE, so frequent widget requests need no read first and
  // do not rewrite the row each time. With now = 1000 and min_interval = 60 the bound is 940: a
  // stamp of 939 is renewed, one of 940 is kept. A stamp of 0 is replaced whatever the interval.
  return db.UpdatePrepared(
      "UPDATE qd_sites SET widget_last_seen_at = ? WHERE id = ? AND status = ?"
      " AND (widget_last_seen_at = 0 OR widget_last_seen_at < ?)",
      {now, site_id, kSiteStatusActive, now - min_interval});
}

Result<std::optional<std::string>> LoadActiveSiteSecret(Database& db, int64_t site_id) {
  auto row = db.GetRowPrepared("SELECT site_secret FROM qd_sites WHERE id = ? AND status = ?",
                               {site_id, kSiteStatusActive});
  if (!row.ok()) return row.error();
  // Keeps "no active site" apart from a site whose stored secret is empty text.
  if (!row->has_value()) return std::optional<std::string>{};
  return std::optional<std::string>(RowText(**row, "site_secret"));
}

}  // namespace quendal
