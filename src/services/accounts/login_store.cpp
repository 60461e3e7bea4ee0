/*
 * Reads and changes the login state that qd_users keeps per account: one token digest with its
 * expiry. StoreLogin sets the pair, and the functions ending in IfCurrent act only while the
 * digest they are given is still the stored one. That test sits in the WHERE clause, so check and
 * write are a single statement and a request with an outdated digest cannot disturb a newer login.
 * The remaining functions look up active users and roles and create a user's qd_agents row.
 */
#include "services/accounts/login_store.h"

#include "infra/db/row_reader.h"

namespace quendal {
namespace {

// Shared by both user lookups, so their SELECT lists must keep these four columns.
SessionUser UserFromRow(const DbRow& row) {
  SessionUser u;
  u.id = RowInt(row, "id");
  u.username = RowText(row, "username");
  u.email = RowText(row, "email");
  u.role = static_cast<int>(RowInt(row, "role"));
  return u;
}

// Drops the row count: an update that matched no row is reported as success too.
Status Done(const Result<int64_t>& changed) {
  if (!changed.ok()) return changed.error();
  return Status::Ok();
}

}  // namespace

// Id, user name and active status must all match. The digest and expiry are returned unchecked, so
// comparing them is left to the caller.
Result<std::optional<LoginRecord>> FindActiveLoginRecord(Database& db, int64_t user_id, std::string_view username) {
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
      "SELECT id, username, email, role, login_token, token_expire_at FROM qd_users"
      " WHERE id = ? AND username = ? AND status = ?",
      {user_id, username, kUserStatusActive});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<LoginRecord>();
  const DbRow& r = **row;
  LoginRecord record;
  record.user = UserFromRow(r);
  record.token_digest = RowOptionalText(r, "login_token");
  record.token_expire_at = RowInt(r, "token_expire_at");
  return std::optional<LoginRecord>(std::move(record));
}

Result<std::optional<SessionUser>> FindActiveSessionUser(Database& db, int64_t user_id) {
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
      "SELECT id, username, email, role FROM qd_users WHERE id = ? AND status = ?", {user_id, kUserStatusActive});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<SessionUser>();
  return std::optional<SessionUser>(UserFromRow(**row));
}

// Unlike the lookups above this does not filter on status, so it gives the role of inactive
// accounts as well.
Result<std::optional<int>> ReadUserRole(Database& db, int64_t user_id) {
  Result<std::optional<DbValue>> role = db.GetOnePrepared("SELECT role FROM qd_users WHERE id = ?", {user_id});
  if (!role.ok()) return role.error();
  if (!role->has_value()) return std::optional<int>();
  return std::optional<int>(static_cast<int>(ValueInt(**role)));
}

// Overwrites whatever digest was there, so an earlier login of the account stops matching in the
// IfCurrent functions.
Status StoreLogin(Database& db, const NewLogin& login) {
  return Done(db.UpdatePrepared(
      "UPDATE qd_users SET login_token = ?, token_expire_at = ?, last_ip = ?, last_time = ?, updated_at = ?"
      " WHERE id = ?",
      {login.token_digest, login.expire_at, login.client_ip, login.now, login.now, login.user_id}));
}

Status ExtendLoginIfCurrent(Database& db, int64_t user_id, std::string_view token_digest, int64_t expire_at,
                            int64_t now) {
  // Ok does not prove that the expiry moved, since a replaced digest matches no row.
  return Done(db.UpdatePrepared(
      "UPDATE qd_users SET token_expire_at = ?, updated_at = ? WHERE id = ? AND login_token = ?",
      {expire_at, now, user_id, token_digest}));
}

Result<bool> ReplaceLoginIfCurrent(Database& db, int64_t user_id, std::string_view token_digest,
                                   std::string_view new_digest, int64_t now) {
  Result<int64_t> changed = db.UpdatePrepared(
      "UPDATE qd_users SET login_token = ?, updated_at = ? WHERE id = ? AND login_token = ?",
      {new_digest, now, user_id, token_digest});
  if (!changed.ok()) return changed.error();
  // When two requests both try to replace digest A, the first stores its own and gets true; the
  // second no longer finds A and gets false. The expiry is left as it was.
  return *changed > 0;
}

// A late logout with an old digest leaves the newer login in place; ClearLogin below ends
// whichever login is stored.
Status ClearLoginIfCurrent(Database& db, int64_t user_id, std::string_view token_digest) {
  return Done(db.UpdatePrepared(
      "UPDATE qd_users SET login_token = ?, token_expire_at = ? WHERE id = ? AND login_token = ?",
      {kNoLoginDigest, kNoLoginExpiry, user_id, token_digest}));
}

Status ClearLogin(Database& db, int64_t user_id) {
  return Done(db.UpdatePrepared("UPDATE qd_users SET login_token = ?, token_expire_at = ? WHERE id = ?",
                                {kNoLoginDigest, kNoLoginExpiry, user_id}));
}

Status EnsureAgentRowOf(Database& db, int64_t user_id, std::string_view display_name, int64_t now) {
  Result<std::optional<DbValue>> existing = db.GetOnePrepared("SELECT id FROM qd_agents WHERE user_id = ?", {user_id});
  // An existing row keeps its display name. A failed lookup is not returned: the insert is tried
  // anyway and its outcome is the result.
  if (existing.ok() && existing->has_value()) return Status::Ok();
  return Done(db.InsertPrepared("INSERT INTO qd_agents (user_id, display_name, created_at) VALUES (?, ?, ?)",
                                {user_id, display_name, now}));
}

}  // namespace quendal
