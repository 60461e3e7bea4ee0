/*
 * Opens, checks, renews and replaces cookie logins, and guards handlers with them. Opening a login
 * stores a token's digest in the user's row and sends the token itself in a cookie; GetSessionUser
 * later hashes the presented token and compares the two. The guards and RotateLoginToken all start
 * from GetSessionUser, so its tests decide what counts as logged in. Updates to an existing login
 * name the digest they expect, which keeps a slow request from overwriting a login made in the
 * meantime.
 */
#include "handlers/common/auth_session.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "config/config.h"
#include "handlers/common/reply.h"
#include "infra/db/database.h"
#include "infra/i18n/translate.h"
#include "platform/text/gofmt.h"
#include "platform/log.h"
#include "platform/random_hex.h"
#include "platform/secure_compare.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/accounts/login_store.h"

namespace quendal {
namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

bool DebugOn() {
  ConfigPtr cfg = GetConfig();
  return cfg && cfg->app.debug;
}

// An empty stored digest means no login and must not match anything. The comparison takes constant
// time, so its duration does not tell how many leading characters agree.
bool DigestMatches(std::string_view stored, std::string_view presented_digest) {
  return !stored.empty() && text::ConstantTimeEquals(stored, presented_digest);
}

std::string CookieOrEmpty(const http::Request& r, std::string_view name) { return r.CookieValue(name).value_or(""); }

// The digest goes to the row and the plain token to the cookies, so this is the one moment when
// both are at hand. If no token can be made, neither the row nor the cookies change and the
// earlier login stays.
void OpenLogin(Database& db, http::Response& w, const http::Request& r, int64_t user_id, std::string_view username,
               int64_t lifetime) {
  Result<std::string> token = GenerateToken();
  if (!token) {
    log::Info("[login] token: " + token.error().message);
    return;
  }
  const int64_t now = NowUnix();
  (void)StoreLogin(db, NewLogin{.user_id = user_id,
                                .token_digest = LoginTokenDigest(*token),
                                .expire_at = now + lifetime,
                                .client_ip = GetClientIP(r),
                                .now = now});
  SetAuthCookies(w, r, user_id, username, *token, lifetime);
  EnsureAgentRow(db, user_id, username);
}

// The answer of a guard to a request without a login: 401 JSON for the API
// and AJAX, else the login page.
void AnswerAnonymous(http::Response& w, const http::Request& r) {
  if (r.path.starts_with("/api/") || IsAjaxRequest(r)) {
    JSONPayloadUnauthorized(w, "");
  } else {
    http::Redirect(r, w, LoginRedirectURL(r), 302);
  }
}

}  // namespace

// The whole address is escaped as one value: in /admin?a=1&b=2 a bare & would end the redirect
// value, and the login page would see b as a parameter of its own.
std::string LoginRedirectURL(const http::Request& r) {
  std::string uri = r.raw_path.empty() ? std::string("/") : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  return "/login?redirect=" + http::QueryEscape(uri);
}

std::string LoginTokenDigest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // SHA-256 gives 32 bytes, so the digest is 64 hex characters. Stored digests are compared as
  // text, so a change of letter case here would end the existing logins.
  return HexLower(digest, sizeof digest);
}

Result<std::string> GenerateToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"crypto/rand: random source failed"};
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters, and one more byte holds the NUL that EVP_EncodeBlock appends. The returned count
  // leaves the NUL out.
  unsigned char b64[4 * ((sizeof bytes + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, bytes, sizeof bytes);
  std::string token(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  // Plain Base64 uses + and /, which have their own meaning in URLs; the URL-safe alphabet has -
  // and _ in their place.
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  return token;
}

bool CookieSecure(const http::Request& r) {
  return r.tls || http::EqualsIgnoreCase(text::TrimSpace(r.Header("X-Forwarded-Proto")), "https");
}

void SetAuthCookies(http::Response& w, const http::Request& r, int64_t user_id, std::string_view username,
                    std::string_view token, int64_t max_age) {
  const bool secure = CookieSecure(r);
  w.SetCookie(http::LaxCookie(kTokenCookie, token, max_age, true, secure));
  w.SetCookie(http::LaxCookie(kUserIDCookie, std::to_string(user_id), max_age, true, secure));
  // The name cookie is the one that page scripts can read. All three get the same lifetime because
  // GetSessionUser rejects a request that lacks one of them.
  w.SetCookie(http::LaxCookie(kUserNameCookie, username, max_age, false, secure));
}

std::optional<SessionLogin> GetSessionUser(Database& db, const http::Request& r) {
  const std::string token = CookieOrEmpty(r, kTokenCookie);
  const std::string uid_text = CookieOrEmpty(r, kUserIDCookie);
  const std::string uname = CookieOrEmpty(r, kUserNameCookie);
  if (token.empty() || uid_text.empty() || uname.empty()) return std::nullopt;
  // The id comes from the browser as text, so a value that does not give a positive number ends
  // the check before the database is asked.
  const int64_t uid = ParseWholeInt(uid_text);
  if (uid <= 0) return std::nullopt;

  Result<std::optional<LoginRecord>> record = FindActiveLoginRecord(db, uid, uname);
  if (!record.ok() || !record->has_value()) return std::nullopt;
  LoginRecord& u = **record;
  // The column's collation ignores letter case; the name must match exactly.
  if (u.user.username != uname) return std::nullopt;
  const std::string digest = LoginTokenDigest(token);
  if (!u.token_digest || !DigestMatches(*u.token_digest, digest)) return std::nullopt;
  const int64_t expire_at = u.token_expire_at;
  // An expiry of 0 skips this test. A login whose expiry equals the current second still counts;
  // it ends one second later.
  if (expire_at > 0 && expire_at < NowUnix()) {
    // Only this token is cleared: a login made meanwhile stays.
    (void)ClearLoginIfCurrent(db, uid, digest);
    return std::nullopt;
  }
  // The user is moved out of the record, so the record must not be read after this line. The meta
  // keeps the plain token because renewal has to send it again.
  return SessionLogin{std::move(u.user), SessionMeta{token, expire_at}};
}

void RenewAuthSession(Database& db, http::Response* w, const http::Request& r, int64_t user_id,
                      std::string_view username, std::string_view token, int64_t expire_at) {
  // A login without expiry (0) also stops here: it has nothing to extend, and its cookies are not
  // sent again.
  if (w == nullptr || user_id <= 0 || token.empty() || expire_at <= 0) return;
  const int64_t now = NowUnix();
  const int64_t remaining = expire_at - now;
  if (remaining <= 0) return;
  // With 50000 seconds left, the cookies get 50000 and the row is not written, which spares a
  // database update on ordinary requests. With 3600 or fewer left, the row and the cookies both
  // move to 86400 from now, for a remembered login too.
  if (remaining > kLoginRenewWindowSeconds) {
    SetAuthCookies(*w, r, user_id, username, token, std::min(remaining, kRememberedLoginSeconds));
    return;
  }
  (void)ExtendLoginIfCurrent(db, user_id, LoginTokenDigest(token), now + kLoginSeconds, now);
  SetAuthCookies(*w, r, user_id, username, token, kLoginSeconds);
}

void PerformLoginSession(Database& db, http::Response& w, const http::Request& r, int64_t user_id,
                         std::string_view username, bool remember) {
  OpenLogin(db, w, r, user_id, username, remember ? kRememberedLoginSeconds : kLoginSeconds);
  if (DebugOn()) log::Info(GoSprintf("[login] user=%s id=%d", std::string(username), user_id));
}

void PerformLinkAutoLoginSession(Database& db, http::Response& w, const http::Request& r, int64_t user_id,
                                 std::string_view username) {
  OpenLogin(db, w, r, user_id, username, kLinkLoginSeconds);
  if (DebugOn()) {
    log::Info(GoSprintf("[link_auto_login] user=%s id=%d maxAge=%d", std::string(username), user_id,
                        kLinkLoginSeconds));
  }
}

std::optional<SessionUser> LoadSessionUserByID(Database& db, int64_t user_id) {
  if (user_id <= 0) return std::nullopt;
  Result<std::optional<SessionUser>> user = FindActiveSessionUser(db, user_id);
  // A failed read and an unknown user look the same to the caller: both give no user.
  if (!user.ok()) return std::nullopt;
  return std::move(*user);
}

void EnsureAgentRow(Database& db, int64_t user_id, std::string_view username) {
  (void)EnsureAgentRowOf(db, user_id, username, NowUnix());
}

void ClearServerSession(Database& db, int64_t user_id) { (void)ClearLogin(db, user_id); }

bool RotateLoginToken(Database& db, http::Response& w, const http::Request& r) {
  const std::optional<SessionLogin> login = GetSessionUser(db, r);
  if (!login) return false;
  Result<std::string> token = GenerateToken();
  if (!token) {
    log::Info("[login] token: " + token.error().message);
    return false;
  }
  const int64_t now = NowUnix();
  // The row changes only while it still holds the old digest. If another login has replaced it
  // since GetSessionUser read it, nothing is updated and the new token is dropped.
  Result<bool> replaced = ReplaceLoginIfCurrent(db, login->user.id, LoginTokenDigest(login->meta.token),
                                                LoginTokenDigest(*token), now);
  // The cookies must wait for a confirmed replacement, otherwise the browser would hold a token
  // whose digest is not in the row. Losing to another login is not logged; a database error is.
  if (!replaced.ok() || !*replaced) {
    if (!replaced.ok()) log::Info("[login] new token for user " + std::to_string(login->user.id) + ": " +
                                  replaced.error().message);
    return false;
  }
  const int64_t expire_at = login->meta.expire_at;
  // A login without expiry keeps the lifetime an ordinary login's cookies have.
  const int64_t max_age = expire_at > 0 ? std::min(expire_at - now, kRememberedLoginSeconds) : kLoginSeconds;
  // GetSessionUser accepts a login in its last second, where expire_at - now is 0 and can fall
  // below 0 if the clock moves on. A Max-Age of 0 or less would delete the cookies, so the least
  // value is 1.
  SetAuthCookies(w, r, login->user.id, login->user.username, *token, std::max<int64_t>(max_age, 1));
  return true;
}

bool RequireLogin(Database& db, http::Response& w, const http::Request& r, SessionUser& user) {
  if (std::optional<SessionLogin> login = GetSessionUser(db, r)) {
    // Renewal comes before the move below, which empties the login's user. It also has to run
    // before the handler, since it adds cookies to the answer.
    RenewAuthSession(db, &w, r, login->user.id, login->user.username, login->meta.token, login->meta.expire_at);
    user = std::move(login->user);
    return true;
  }
  AnswerAnonymous(w, r);
  return false;
}

bool RequireAdmin(Database& db, http::Response& w, const http::Request& r, SessionUser& user) {
  std::optional<SessionLogin> login = GetSessionUser(db, r);
  if (!login) {
    http::Redirect(r, w, LoginRedirectURL(r), 302);
    return false;
  }
  // The role is tested before the renewal, so a refused user's login is not extended by trying an
  // administrator page.
  if (login->user.role != kRoleAdministrator) {
    http::PlainError(w, T("handlers.admin.forbidden"), 403);
    return false;
  }
  RenewAuthSession(db, &w, r, login->user.id, login->user.username, login->meta.token, login->meta.expire_at);
  user = std::move(login->user);
  return true;
}

bool RequireAdminJSON(Database& db, http::Response& w, const http::Request& r, SessionUser& user) {
  std::optional<SessionLogin> login = GetSessionUser(db, r);
  if (!login) {
    JSONPayloadUnauthorized(w, "");
    return false;
  }
  if (login->user.role != kRoleAdministrator) {
    JSONMsg(w, 403, false, T("handlers.admin.forbidden"));
    return false;
  }
  // The user is handed over without RenewAuthSession, so calls behind this guard neither send
  // cookies nor move the expiry.
  user = std::move(login->user);
  return true;
}

}  // namespace quendal
