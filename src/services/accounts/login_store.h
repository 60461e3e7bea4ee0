// The users-and-logins store: the login columns of qd_users (the digest of
// the current login token, its expiry, the last login's address and time),
// the account a login names, and the qd_agents row every login makes sure
// of. The token itself never reaches this store, only its digest.
//
// Statements that end or extend a login name the digest they act on, so a
// request holding an old token cannot touch a login made meanwhile.
//
// Thread-safety: stateless; every function may run on any thread with any
// Database. Errors: a failed statement is an error; "no such row" is an
// empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/result.h"
#include "services/accounts/session_user.h"

namespace quendal {

// The columns login_token and token_expire_at are NOT NULL: these stand for
// "nobody is logged in" (a digest is never empty, so no token matches).
inline constexpr std::string_view kNoLoginDigest = "";
inline constexpr int64_t kNoLoginExpiry = 0;

// The login columns of an active account.
struct LoginRecord {
  SessionUser user;
  std::optional<std::string> token_digest;  // empty when the column is NULL
  int64_t token_expire_at = 0;              // Unix seconds; 0 never expires
};

// The active account with this id and user name. The name is compared by
// the column's collation, which ignores letter case: callers that need the
// exact name compare record.user.username themselves.
Result<std::optional<LoginRecord>> FindActiveLoginRecord(Database& db, int64_t user_id, std::string_view username);

// The active account with this id.
Result<std::optional<SessionUser>> FindActiveSessionUser(Database& db, int64_t user_id);

// The role column of any account, active or not.
Result<std::optional<int>> ReadUserRole(Database& db, int64_t user_id);

// A login to store over the account's current one.
struct NewLogin {
  int64_t user_id = 0;
  std::string token_digest{};
  int64_t expire_at = 0;
  std::string client_ip{};
  int64_t now = 0;  // last_time and updated_at
};
Status StoreLogin(Database& db, const NewLogin& login);

// Moves the expiry of the login with this digest to `expire_at` (and
// updated_at to `now`); nothing when the row holds another digest.
Status ExtendLoginIfCurrent(Database& db, int64_t user_id, std::string_view token_digest, int64_t expire_at,
                            int64_t now);

// Gives the login with this digest a new digest (its expiry unchanged):
// whoever still holds the old token is logged out. False when the row
// holds another digest (nothing changed).
Result<bool> ReplaceLoginIfCurrent(Database& db, int64_t user_id, std::string_view token_digest,
                                   std::string_view new_digest, int64_t now);

// Ends the login with this digest; nothing when the row holds another one.
Status ClearLoginIfCurrent(Database& db, int64_t user_id, std::string_view token_digest);

// Ends whatever login the account has.
Status ClearLogin(Database& db, int64_t user_id);

// Creates the account's qd_agents row, named `display_name` and stamped
// `now`, unless it has one. When the lookup fails the insert is still
// tried: the unique key on user_id keeps a second row out.
Status EnsureAgentRowOf(Database& db, int64_t user_id, std::string_view display_name, int64_t now);

}  // namespace quendal
