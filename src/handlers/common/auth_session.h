// Login sessions and the access checks that handlers begin with.
//
// A user has one current login token. The token itself travels only in the
// cookie kTokenCookie (beside kUserIDCookie and kUserNameCookie); the
// user's row holds its digest and its expiry (services/accounts/login_store.h),
// so a leaked row does not give a usable login. A new login replaces the
// digest and so ends the login of every other browser.
//
// Lifetimes: kLoginSeconds for an ordinary login, kRememberedLoginSeconds
// for a remembered one (and every single sign-on login), kLinkLoginSeconds
// for an alert deep link. Each guarded request re-sends the cookies with the
// remaining lifetime; only within kLoginRenewWindowSeconds of the end is the
// stored expiry moved to kLoginSeconds from then.
//
// Database failures count as no login and are not reported: a guard then
// answers as for an anonymous request. Without a database handle (install
// mode) the transitional forms at the end behave the same way.
//
// Thread-safety: stateless; safe from any handler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "services/accounts/session_user.h"

namespace quendal {

inline constexpr int64_t kLoginSeconds = 86400;
inline constexpr int64_t kRememberedLoginSeconds = 2592000;
inline constexpr int64_t kLinkLoginSeconds = 14400;
inline constexpr int64_t kLoginRenewWindowSeconds = 3600;

inline constexpr std::string_view kTokenCookie = "qd_token";
inline constexpr std::string_view kUserIDCookie = "qd_uid";
inline constexpr std::string_view kUserNameCookie = "qd_uname";

// The state of the current login, for the renewal.
struct SessionMeta {
  std::string token;     // the token presented in the cookie
  int64_t expire_at = 0;  // stored expiry in Unix seconds; 0 never expires
};

struct SessionLogin {
  SessionUser user;
  SessionMeta meta;
};

// The current login of the request, without touching cookies. An expired
// login is cleared in the row (only while the row still holds that token)
// and counts as none.
std::optional<SessionLogin> GetSessionUser(Database& db, const http::Request& r);

// Sliding renewal (see above). Does nothing without a writer, for a
// non-positive user id or expiry, an empty token, or a login already past
// its expiry. The stored expiry is moved only while the row still holds
// this token.
void RenewAuthSession(Database& db, http::Response* w, const http::Request& r, int64_t user_id,
                      std::string_view username, std::string_view token, int64_t expire_at);

// A new login token: 32 random bytes in URL-safe Base64 with padding.
// Fails only when the random source fails.
Result<std::string> GenerateToken();

// The form in which qd_users.login_token stores a token: lower-case hex
// SHA-256.
std::string LoginTokenDigest(std::string_view token);

// True when the request came over TLS, or X-Forwarded-Proto (trimmed) is
// "https" in any letter case.
bool CookieSecure(const http::Request& r);

// Writes qd_token, qd_uid and qd_uname (Path "/", SameSite Lax, Max-Age
// `max_age`, HttpOnly except qd_uname, Secure by CookieSecure).
void SetAuthCookies(http::Response& w, const http::Request& r, int64_t user_id, std::string_view username,
                    std::string_view token, int64_t max_age);

// Opens a login for kLoginSeconds, or kRememberedLoginSeconds when
// `remember`: stores the new token's digest, expiry, client address and
// time, writes the cookies and makes sure of the agent row.
void PerformLoginSession(Database& db, http::Response& w, const http::Request& r, int64_t user_id,
                         std::string_view username, bool remember);

// As PerformLoginSession with the lifetime kLinkLoginSeconds (alert deep
// links).
void PerformLinkAutoLoginSession(Database& db, http::Response& w, const http::Request& r, int64_t user_id,
                                 std::string_view username);

// The SessionUser of an active user (kUserStatusActive) by id; nothing for
// a non-positive id.
std::optional<SessionUser> LoadSessionUserByID(Database& db, int64_t user_id);

// Creates the user's qd_agents row (display name: the user name) when it
// has none; a failed insert is ignored.
void EnsureAgentRow(Database& db, int64_t user_id, std::string_view username);

// Ends every login of the user.
void ClearServerSession(Database& db, int64_t user_id);

// Gives the request's login a new token with the same expiry and sends its
// cookies: this browser stays logged in, and every other copy of the old
// token (a copied cookie) stops working. After a password change. False,
// with nothing sent, when the request has no login or the token could not
// be replaced.
bool RotateLoginToken(Database& db, http::Response& w, const http::Request& r);

// "/login?redirect=" followed by the request's raw path ("/" when empty)
// and raw query, escaped as a query value: where the guards send anonymous
// page requests.
std::string LoginRedirectURL(const http::Request& r);

// The guards. Each returns true with `user` set when the request may go on;
// false when it has written the whole answer, and the handler only returns.
//
// RequireLogin: renews the login. Anonymous requests get 401 JSON for paths
// under /api/ and AJAX requests, else a 302 to /login?redirect=<the
// request's path and query, escaped as a query value>.
[[nodiscard]] bool RequireLogin(Database& db, http::Response& w, const http::Request& r, SessionUser& user);
// RequireAdmin: anonymous requests are always redirected as above; a user
// who is not an administrator gets 403 with the plain text of
// "handlers.admin.forbidden". Renews the login of an administrator.
[[nodiscard]] bool RequireAdmin(Database& db, http::Response& w, const http::Request& r, SessionUser& user);
// RequireAdminJSON: 401 JSON when anonymous, 403 {"message","success":false}
// for a non-administrator. Never renews.
[[nodiscard]] bool RequireAdminJSON(Database& db, http::Response& w, const http::Request& r, SessionUser& user);

}  // namespace quendal
