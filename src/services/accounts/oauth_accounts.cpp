/*
 * Maps a provider's identity to a local account, and manages such links for an account that
 * already exists. Sign-on tries three sources in order: the stored identity, then a verified
 * e-mail match if the settings allow it, then a new account. A failed lookup returns at once and
 * never falls through to the next source, since that could create a second account for a known
 * person. Lookups and inserts are separate statements, so the table's unique keys decide when two
 * requests race.
 */
#include "services/accounts/oauth_accounts.h"

#include "config/config.h"

#include <memory>
#include <optional>

#include "infra/db/row_reader.h"
#include "platform/http/http_client.h"
#include "services/accounts/oauth_codes.h"
#include "services/accounts/oauth_username.h"
#include "services/accounts/password.h"
#include "services/accounts/session_user.h"

namespace quendal {
namespace {

// An account made by sign-on when the configuration's quota is below 1.
constexpr int64_t kFallbackMaxSites = 5;

OAuthAccount AccountFromRow(const DbRow& row) { return {RowInt(row, "id"), RowText(row, "username")}; }

Result<int64_t> InsertIdentity(Database& db, std::string_view provider, std::string_view subject, int64_t user_id,
                               int64_t now) {
  return db.InsertPrepared(
      "INSERT INTO qd_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
      {provider, subject, user_id, now});
}

// The subject column compares without regard to case and accents: each
// lookup adds a byte-exact test beside the one that can use the index.

Status CheckNotCancelled(const OAuthCallContext& ctx) {
  // Returns the HTTP client's own cancellation error, so a cancelled transaction and a cancelled
  // provider call carry the same error text.
  if (ctx.cancel.cancelled()) return Error{std::string(http::kErrCanceled)};
  return Status::Ok();
}

// Creates the account and its identity in one transaction.
Result<OAuthAccount> CreateAccount(const OAuthCallContext& ctx, Database& db, const Config& config,
                                   const std::string& provider, const OAuthUserClaims& claims,
                                   std::string_view client_address, int64_t now) {
  // The name and the password hash are prepared before the transaction opens, so the name lookup
  // and the hashing do not lengthen it. The name is therefore not reserved until the insert below.
  Result<std::string> name = OAuthEnsureUsername(db, OAuthPickUsername(claims.preferred_username, claims.email,
                                                                       claims.sub),
                                                 claims.sub);
  if (!name) return name.error();
  Result<std::string> hash = HashPassword(OAuthPlaceholderPassword());
  if (!hash) return hash.error();
  const int64_t quota = OAuthDefaultMaxSites(config);
  std::shared_ptr<DbPool> pool = db.Pool();
  if (!pool) return Error{"sql db nil"};

  // An absent address is stored as NULL, not as empty text, which matches the e-mail lookup's IS
  // NOT NULL test.
  const std::optional<std::string> email =
      claims.email.empty() ? std::nullopt : std::optional<std::string>(claims.email);
  const std::string address(client_address);
  int64_t user_id = 0;
  Status st = pool->WithTransaction([&](DbConn& conn) -> Status {
    if (Status c = CheckNotCancelled(ctx); !c) return c;
    Result<int64_t> id = conn.InsertPrepared(
        "INSERT INTO qd_users (username, email, password, role, status, max_sites, reg_ip, last_ip, reg_time,"
        " last_time, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {*name, email, *hash, kRoleUser, kUserStatusActive, quota, address, address, now, now, now, now});
    if (!id) return id.error();
    // An id of 0 names no account, so the identity must not be written with it; returning an error
    // here undoes the account insert too.
    if (*id == 0) return Error{"lastInsertId"};
    // Runs on `conn` rather than through InsertIdentity, which takes the Database: the identity
    // has to belong to the same transaction as the account, so that neither can exist without the
    // other.
    Result<int64_t> link = conn.InsertPrepared(
        "INSERT INTO qd_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, ?)",
        {provider, claims.sub, *id, now});
    if (!link) return link.error();
    // Last chance to stop: a request cancelled while the inserts ran returns an error here and
    // both rows are rolled back.
    if (Status c = CheckNotCancelled(ctx); !c) return c;
    user_id = *id;
    return Status::Ok();
  });
  if (!st) return st.error();
  return OAuthAccount{user_id, *name};
}

}  // namespace

int64_t OAuthDefaultMaxSites(const Config& config) {
  // A configured 0 or -3 gives 5, while 1 and above are used as they are.
  return config.quota.default_max_sites < 1 ? kFallbackMaxSites : config.quota.default_max_sites;
}

Result<OAuthAccount> OAuthFindOrCreateUser(const OAuthCallContext& ctx, Database& db, const OAuthSignOn& sign_on) {
  const OAuthUserClaims* claims = sign_on.claims;
  if (claims == nullptr) return Error{"claims nil"};
  const Config& config = sign_on.config;
  if (!config.oauth2) return Error{"oauth2 nil"};
  const OAuth2Config& settings = *config.oauth2;
  const std::string provider = settings.ProviderOrDefault();

  // The join demands an active account, so the identity of an inactive one finds nothing here. It
  // still cannot move to another account: the branches below insert the same provider and subject,
  // which the unique key refuses.
  Result<std::optional<DbRow>> linked = db.GetRowPrepared(
      "SELECT u.id AS id, u.username AS username FROM qd_users u"
      " JOIN qd_oauth_identities i ON i.user_id = u.id"
      " WHERE u.status = ? AND i.provider = ? AND i.subject = ? AND i.subject COLLATE utf8mb4_bin = ?"
      " LIMIT 1",
      {kUserStatusActive, provider, claims->sub, claims->sub});
  if (!linked) return linked.error();
  if (linked->has_value()) return AccountFromRow(**linked);

  // Both the setting and the provider's verification are needed. Without the verification, anyone
  // who typed another person's address at the provider would sign on as that person.
  if (settings.trust_email_link && !claims->email.empty() && claims->email_verified) {
    // Trimming is applied to the column only, because the claim was trimmed when it was parsed. If
    // several active accounts share the address, the lowest id wins, so the choice is the same on
    // each sign-on.
    Result<std::optional<DbRow>> by_email = db.GetRowPrepared(
        "SELECT id, username FROM qd_users WHERE status = ? AND email IS NOT NULL"
        " AND LOWER(TRIM(email)) COLLATE utf8mb4_bin = LOWER(?) ORDER BY id LIMIT 1",
        {kUserStatusActive, claims->email});
    if (!by_email) return by_email.error();
    if (by_email->has_value()) {
      OAuthAccount account = AccountFromRow(**by_email);
      // The link is stored before the account is returned, so the next sign-on is found by its
      // subject even if the e-mail address changes. If the insert fails, the sign-on fails with
      // it.
      Result<int64_t> ins = InsertIdentity(db, provider, claims->sub, account.user_id, sign_on.now);
      if (!ins) return ins.error();
      return account;
    }
  }

  return CreateAccount(ctx, db, config, provider, *claims, sign_on.client_address, sign_on.now);
}

std::string OAuthLinkForUser(Database& db, const OAuth2Config* settings, int64_t user_id,
                             const OAuthUserClaims* claims, int64_t now) {
  // An empty subject is refused before any query, since it would identify nobody and could be
  // claimed by only one account.
  if (settings == nullptr || claims == nullptr || user_id <= 0 || claims->sub.empty()) {
    return std::string(kOAuthErrFailed);
  }
  const std::string provider = settings->ProviderOrDefault();
  Result<std::optional<DbValue>> owner = db.GetOnePrepared(
      "SELECT user_id FROM qd_oauth_identities"
      " WHERE provider = ? AND subject = ? AND subject COLLATE utf8mb4_bin = ? LIMIT 1",
      {provider, claims->sub, claims->sub});
  if (!owner) return std::string(kOAuthErrFailed);
  // The owner is checked before the account's own links, so repeating a link that already exists
  // succeeds instead of reporting "oauth_already_linked".
  if (owner->has_value()) {
    const int64_t owner_id = ValueInt(**owner);
    return owner_id == user_id ? std::string() : std::string(kOAuthErrSubjectTaken);
  }
  // The subject is free at this point; what remains is the rule of one identity per provider for
  // the account, which a different subject of the same provider would break.
  Result<bool> has = OAuthUserHasIdentity(db, user_id, provider);
  if (!has) return std::string(kOAuthErrFailed);
  if (*has) return std::string(kOAuthErrAlreadyLinked);
  // A concurrent request may have linked the subject or the account since the checks. The unique
  // keys then reject this insert, and the caller sees "oauth_failed" rather than the more exact
  // code.
  Result<int64_t> ins = InsertIdentity(db, provider, claims->sub, user_id, now);
  return ins ? std::string() : std::string(kOAuthErrFailed);
}

Result<bool> OAuthUserHasIdentity(Database& db, int64_t user_id, std::string_view provider) {
  Result<std::optional<DbValue>> row = db.GetOnePrepared(
      "SELECT id FROM qd_oauth_identities WHERE user_id = ? AND provider = ? LIMIT 1", {user_id, provider});
  if (!row) return row.error();
  return row->has_value();
}

Result<int64_t> CountUserOAuthLinks(Database& db, int64_t user_id) {
  Result<std::optional<DbValue>> n =
      db.GetOnePrepared("SELECT COUNT(*) FROM qd_oauth_identities WHERE user_id = ?", {user_id});
  if (!n) return n.error();
  return ValueInt(*n);
}

Result<int64_t> OAuthDeleteUserIdentities(Database& db, int64_t user_id, std::string_view provider) {
  return db.DeletePrepared("DELETE FROM qd_oauth_identities WHERE user_id = ? AND provider = ?",
                            {user_id, provider});
}

Result<nlohmann::json> OAuthStatusForUser(Database& db, int64_t user_id) {
  ConfigPtr config = GetConfig();
  const OAuth2Config* settings = config ? config->OAuth2Ready() : nullptr;
  nlohmann::json status = {{"linked", false}, {"provider", ""}, {"ready", settings != nullptr}};
  // Without usable settings or a real user id the answer is complete already, and no query is
  // made.
  if (settings == nullptr || user_id <= 0) return status;
  const std::string provider = settings->ProviderOrDefault();
  status["provider"] = provider;
  Result<bool> linked = OAuthUserHasIdentity(db, user_id, provider);
  // A failed lookup is reported as an error, so that it is not shown to the user as "not linked".
  if (!linked.ok()) return linked.error();
  status["linked"] = *linked;
  return status;
}

}  // namespace quendal
