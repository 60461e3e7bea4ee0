#include "services/accounts/oauth_accounts.h"

#include <ctime>
#include <memory>
#include <optional>

#include "infra/db/database.h"
#include "platform/http/http_client.h"
#include "services/accounts/oauth_codes.h"
#include "services/accounts/oauth_username.h"
#include "services/accounts/password.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t IntColumn(const DbRow& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return 0;
  if (const auto* v = std::get_if<int64_t>(&it->second)) return *v;
  if (const auto* v = std::get_if<uint64_t>(&it->second)) return static_cast<int64_t>(*v);
  return 0;
}

std::string TextColumn(const DbRow& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return {};
  if (const auto* v = std::get_if<std::string>(&it->second)) return *v;
  return {};
}

OAuthAccount AccountFromRow(const DbRow& row) { return {IntColumn(row, "id"), TextColumn(row, "username")}; }

// The subject column compares without regard to case and accents: each
// lookup adds a byte-exact test beside the one that can use the index.

Status CheckNotCancelled(const OAuthCallContext& ctx) {
  if (ctx.cancel.cancelled()) return Error{std::string(http::kErrCanceled)};
  return Status::Ok();
}

// Creates the account and its identity in one transaction.
Result<OAuthAccount> CreateAccount(const OAuthCallContext& ctx, Database& db, const Config& config,
                                   const std::string& provider, const OAuthUserClaims& claims,
                                   std::string_view client_address) {
  Result<std::string> name = OAuthEnsureUsername(db, OAuthPickUsername(claims.PreferredUsername, claims.Email,
                                                                       claims.Sub),
                                                 claims.Sub);
  if (!name) return name.error();
  Result<std::string> hash = HashPassword(OAuthPlaceholderPassword());
  if (!hash) return hash.error();
  const int64_t quota = OAuthDefaultMaxSites(config);
  std::shared_ptr<DbPool> pool = db.Pool();
  if (!pool) return Error{"sql db nil"};

  const std::optional<std::string> email =
      claims.Email.empty() ? std::nullopt : std::optional<std::string>(claims.Email);
  const std::string address(client_address);
  int64_t user_id = 0;
  Status st = pool->WithTransaction([&](DbConn& conn) -> Status {
    if (Status c = CheckNotCancelled(ctx); !c) return c;
    const int64_t now = NowUnix();
    Result<int64_t> id = conn.InsertPrepared(
        "INSERT INTO qd_users (username, email, password, role, status, max_sites, reg_ip, last_ip, reg_time,"
        " last_time, created_at, updated_at) VALUES (?, ?, ?, 2, 1, ?, ?, ?, ?, ?, ?, ?)",
        {*name, email, *hash, quota, address, address, now, now, now, now});
    if (!id) return id.error();
    if (*id == 0) return Error{"lastInsertId"};
    Result<int64_t> link = conn.InsertPrepared(
        "INSERT INTO qd_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
        {provider, claims.Sub, *id, now});
    if (!link) return link.error();
    if (Status c = CheckNotCancelled(ctx); !c) return c;
    user_id = *id;
    return Status::Ok();
  });
  if (!st) return st.error();
  return OAuthAccount{user_id, *name};
}

}  // namespace

int64_t OAuthDefaultMaxSites(const Config& config) {
  return config.quota.default_max_sites < 1 ? 5 : config.quota.default_max_sites;
}

Result<OAuthAccount> OAuthFindOrCreateUser(const OAuthCallContext& ctx, const Config& config,
                                           const OAuthUserClaims* claims, std::string_view client_address) {
  if (claims == nullptr) return Error{"claims nil"};
  std::shared_ptr<Database> db = GetDB();
  if (!db) return Error{"db nil"};
  if (!config.oauth2) return Error{"oauth2 nil"};
  const OAuth2Config& settings = *config.oauth2;
  const std::string provider = settings.ProviderOrDefault();

  Result<std::optional<DbRow>> linked = db->GetRowPrepared(
      "SELECT u.id AS id, u.username AS username FROM qd_users u"
      " JOIN qd_oauth_identities i ON i.user_id = u.id"
      " WHERE u.status = 1 AND i.provider = ? AND i.subject = ? AND i.subject COLLATE utf8mb4_bin = ?"
      " LIMIT 1",
      {provider, claims->Sub, claims->Sub});
  if (!linked) return linked.error();
  if (linked->has_value()) return AccountFromRow(**linked);

  if (settings.trust_email_link && !claims->Email.empty() && claims->EmailVerified) {
    Result<std::optional<DbRow>> by_email = db->GetRowPrepared(
        "SELECT id, username FROM qd_users WHERE status = 1 AND email IS NOT NULL"
        " AND LOWER(TRIM(email)) COLLATE utf8mb4_bin = LOWER(?) ORDER BY id LIMIT 1",
        {claims->Email});
    if (!by_email) return by_email.error();
    if (by_email->has_value()) {
      OAuthAccount account = AccountFromRow(**by_email);
      Result<int64_t> ins = db->InsertPrepared(
          "INSERT INTO qd_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
          {provider, claims->Sub, account.user_id, NowUnix()});
      if (!ins) return ins.error();
      return account;
    }
  }

  return CreateAccount(ctx, *db, config, provider, *claims, client_address);
}

std::string OAuthLinkForUser(const OAuth2Config* settings, int64_t user_id, const OAuthUserClaims* claims) {
  std::shared_ptr<Database> db = GetDB();
  if (settings == nullptr || claims == nullptr || user_id <= 0 || claims->Sub.empty() || !db) {
    return std::string(kOAuthErrFailed);
  }
  const std::string provider = settings->ProviderOrDefault();
  Result<std::optional<DbValue>> owner = db->GetOnePrepared(
      "SELECT user_id FROM qd_oauth_identities"
      " WHERE provider = ? AND subject = ? AND subject COLLATE utf8mb4_bin = ? LIMIT 1",
      {provider, claims->Sub, claims->Sub});
  if (!owner) return std::string(kOAuthErrFailed);
  if (owner->has_value()) {
    const DbValue& v = **owner;
    const int64_t owner_id = std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : 0;
    return owner_id == user_id ? std::string() : std::string(kOAuthErrSubjectTaken);
  }
  Result<bool> has = OAuthUserHasIdentity(user_id, provider);
  if (!has) return std::string(kOAuthErrFailed);
  if (*has) return std::string(kOAuthErrAlreadyLinked);
  Result<int64_t> ins = db->InsertPrepared(
      "INSERT INTO qd_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
      {provider, claims->Sub, user_id, NowUnix()});
  return ins ? std::string() : std::string(kOAuthErrFailed);
}

Result<bool> OAuthUserHasIdentity(int64_t user_id, std::string_view provider) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return Error{"db nil"};
  Result<std::optional<DbValue>> row = db->GetOnePrepared(
      "SELECT id FROM qd_oauth_identities WHERE user_id = ? AND provider = ? LIMIT 1", {user_id, provider});
  if (!row) return row.error();
  return row->has_value();
}

Result<int64_t> CountUserOAuthLinks(int64_t user_id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return Error{"db nil"};
  Result<std::optional<DbValue>> n =
      db->GetOnePrepared("SELECT COUNT(*) FROM qd_oauth_identities WHERE user_id = ?", {user_id});
  if (!n) return n.error();
  return ValueInt(*n);
}

Result<int64_t> OAuthDeleteUserIdentities(int64_t user_id, std::string_view provider) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return Error{"db nil"};
  return db->DeletePrepared("DELETE FROM qd_oauth_identities WHERE user_id = ? AND provider = ?",
                            {user_id, provider});
}

}  // namespace quendal
