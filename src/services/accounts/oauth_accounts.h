// Linked sign-on identities (table qd_oauth_identities) and the local
// accounts they name: finding, e-mail linking or creating the account of an
// identity, linking an identity to a logged-in account, and the status and
// removal of links.
//
// A (provider, subject) pair names at most one account and an account has at
// most one identity per provider; the table's unique keys hold both rules
// when two sign-ons race. Subjects are compared byte for byte: the table's
// case-insensitive collation would otherwise let a subject that differs from
// another only in letter case (or accents) sign on as that other account.
//
// Accounts made here have role kRoleUser and status kUserStatusActive; only
// active accounts are found. A failed statement is an error (or, for a link,
// the code "oauth_failed"), never "no account".
//
// Thread-safety: stateless; safe from any thread with any Database.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_model.h"
#include "infra/db/database.h"
#include "platform/result.h"
#include "services/accounts/oauth_claims.h"
#include "services/accounts/oauth_client.h"

namespace quendal {

struct OAuthAccount {
  int64_t user_id = 0;
  std::string username;
};

// The site quota of an account made by sign-on: quota.default_max_sites, or
// a fallback when that is below 1.
int64_t OAuthDefaultMaxSites(const Config& config);

// A sign-on that has come back from the provider with its claims.
struct OAuthSignOn {
  const Config& config;
  const OAuthUserClaims* claims = nullptr;
  std::string_view client_address{};
  int64_t now = 0;  // created_at, reg_time and the other stamps
};

// The active account of the identity (provider label of config.oauth2 and
// claims.sub); else, when trust_email_link is on and the provider says the
// e-mail address is verified, the first active account with that address
// (trimmed, letter case ignored), to which the identity is then linked;
// else a new account (the default site quota, a random placeholder
// password, reg_ip and last_ip = client_address) and its identity, made in
// one transaction that is rolled back on every failure and when the context
// is cancelled before it commits. Errors: "claims nil", "oauth2 nil" (no
// oauth2 block), "sql db nil", "lastInsertId", the database's and the
// naming's errors.
Result<OAuthAccount> OAuthFindOrCreateUser(const OAuthCallContext& ctx, Database& db, const OAuthSignOn& sign_on);

// Links the identity to the account `user_id`, stamped `now`: "" on success
// (also when it is already linked to that account), else
// "oauth_subject_taken" (linked to another account), "oauth_already_linked"
// (the account has an identity of this provider) or "oauth_failed" (missing
// input or a database failure).
std::string OAuthLinkForUser(Database& db, const OAuth2Config* settings, int64_t user_id,
                             const OAuthUserClaims* claims, int64_t now);

// Whether the account has an identity of that provider label.
Result<bool> OAuthUserHasIdentity(Database& db, int64_t user_id, std::string_view provider);

// {"linked": bool, "provider": text, "ready": bool}: ready is OAuth2Ready;
// provider is the provider label when ready and the id is positive, else "";
// linked is true when, besides, the account has an identity of that label.
// The error of the identity lookup when it fails.
Result<nlohmann::json> OAuthStatusForUser(Database& db, int64_t user_id);

// The number of identities of the account over all providers.
Result<int64_t> CountUserOAuthLinks(Database& db, int64_t user_id);

// Deletes the account's identities of that provider label; the rows deleted.
Result<int64_t> OAuthDeleteUserIdentities(Database& db, int64_t user_id, std::string_view provider);

}  // namespace quendal
