// The one place that speaks SQL to the sites table (qd_sites): the reads of a
// site by its public key, by its owner, by id together with its owner, the
// figures the owner's pages show beside their sites, and the writes of the
// site form, the secret and the soft deletion. The owner's quota column
// (qd_users.max_sites) is read here too, because only the site quota uses it.
//
// Every statement that names a site by id also names its owner, and reads
// meant for showing or changing a site take only active rows. Status values
// are bound from the constants below, never written into the statement text.
//
// Thread-safety: stateless; safe from any thread with a database that is.
// Errors: a failed statement is returned as its error, distinct from "no
// such row" (an empty optional) and "no rows" (an empty list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_pool.h"
#include "platform/result.h"

namespace quendal {

// qd_sites.status: a soft-deleted site keeps its row with kSiteStatusDeleted.
inline constexpr int64_t kSiteStatusDeleted = 0;
inline constexpr int64_t kSiteStatusActive = 1;

// ---- One site ----

// The active site of a key (compared as given), every column.
Result<std::optional<DbRow>> LoadActiveSiteByKey(Database& db, std::string_view site_key);
// The updated_at of the active site of a key: one indexed read that tells
// whether a cached copy is still current.
Result<std::optional<int64_t>> LoadActiveSiteUpdatedAt(Database& db, std::string_view site_key);

// The owner's active site, every column; the DbConn form also locks the row
// until the transaction ends.
Result<std::optional<DbRow>> LoadOwnedActiveSite(Database& db, int64_t user_id, int64_t site_id);
Result<std::optional<DbRow>> LoadOwnedActiveSiteForUpdate(DbConn& conn, int64_t user_id, int64_t site_id);

// The owner's active site with every column and session_count (all of its
// sessions, whatever their status).
Result<std::optional<DbRow>> LoadOwnedSiteWithSessionCount(Database& db, int64_t user_id, int64_t site_id);

// ---- An owner's sites ----

// Every active site of the owner, newest id first, each row with every
// column and session_count (all sessions), active_session_count (queued or
// active sessions) and today_session_count (created at or after `day_start`).
Result<std::vector<DbRow>> LoadOwnerSiteList(Database& db, int64_t user_id, int64_t day_start);

// Every active site of the owner, most recently updated first (then newest
// id), with id, name, site_key, widget_config, widget_last_seen_at,
// updated_at, session_count and active_session_count as above.
Result<std::vector<DbRow>> LoadOwnerSitesByUpdate(Database& db, int64_t user_id);

// The owner's qd_users.max_sites (empty for no row or NULL); the DbConn form
// locks the owner's row, which makes the site creations of one owner wait
// for each other.
Result<std::optional<DbValue>> LoadOwnerMaxSites(Database& db, int64_t user_id);
Result<std::optional<DbValue>> LockOwnerMaxSites(DbConn& conn, int64_t user_id);
// The number of the owner's active sites.
Result<int64_t> CountOwnerActiveSites(DbConn& conn, int64_t user_id);

// ---- Figures over the owner's sites (whatever the sites' status) ----

// Sessions created at or after `since`.
Result<int64_t> CountOwnerSessionsSince(Database& db, int64_t user_id, int64_t since);
// Sessions whose status is `status` (a SessionStatus* constant).
Result<int64_t> CountOwnerSessionsInStatus(Database& db, int64_t user_id, int64_t status);
// Visitors first seen at or after `since`.
Result<int64_t> CountOwnerVisitorsSince(Database& db, int64_t user_id, int64_t since);
// Messages created at or after `since`.
Result<int64_t> CountOwnerMessagesSince(Database& db, int64_t user_id, int64_t since);
// Visitors with a lead level above none.
Result<int64_t> CountOwnerLeadVisitors(Database& db, int64_t user_id);

// ---- Writes ----

// The columns the site form writes.
struct SiteFormColumns {
  std::string name;
  std::string allowed_domains;  // JSON array text
  std::string widget_config;    // JSON object text
};

// Rewrites the form columns of the owner's active site with updated_at =
// `now`, turning a blank notify_config into "{}" and keeping any other.
// Gives the number of rows changed.
Result<int64_t> UpdateOwnedActiveSite(Database& db, int64_t user_id, int64_t site_id, const SiteFormColumns& columns,
                                      int64_t now);

// A new active site of the owner with an empty notify_config ("{}").
struct NewSiteRow {
  int64_t user_id = 0;
  std::string site_key;
  std::string site_secret;
  SiteFormColumns columns;
  int64_t now = 0;
};
// Inserts the row inside the caller's transaction; gives its id.
Result<int64_t> InsertActiveSite(DbConn& conn, const NewSiteRow& row);

// Marks the owner's site deleted with updated_at = `now`; gives the rows
// changed.
Result<int64_t> MarkOwnedSiteDeleted(Database& db, int64_t user_id, int64_t site_id, int64_t now);

// Stores a new secret on the owner's active site with updated_at = `now`;
// gives the rows changed (0 when the site is not, or no longer, active).
Result<int64_t> UpdateOwnedActiveSiteSecret(Database& db, int64_t user_id, int64_t site_id, std::string_view secret,
                                            int64_t now);

// ---- What the widget's calls write and read ----

// Stamps the active site's widget_last_seen_at with `now` unless the stamp is
// younger than `min_interval` seconds; gives the rows changed.
Result<int64_t> StampActiveSiteWidgetSeen(Database& db, int64_t site_id, int64_t now, int64_t min_interval);
// The active site's stored secret, untrimmed; none when no active site has
// this id.
Result<std::optional<std::string>> LoadActiveSiteSecret(Database& db, int64_t site_id);

}  // namespace quendal
