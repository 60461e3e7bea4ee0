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

namespace quendal {
namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The columns login_token and token_expire_at are NOT NULL in the schema:
// "" and 0 stand for "nobody is logged in" (a digest is never empty).
constexpr std::string_view kClearedToken = "";

bool DebugOn() {
  ConfigPtr cfg = GetConfig();
  return cfg && cfg->app.debug;
}

bool DigestMatches(std::string_view stored, std::string_view presented_digest) {
  return !stored.empty() && text::ConstantTimeEquals(stored, presented_digest);
}

std::string CookieOrEmpty(const http::Request& r, std::string_view name) { return r.CookieValue(name).value_or(""); }

const DbValue& Column(const DbRow& row, const char* name) {
  static const DbValue kNull;
  auto it = row.find(name);
  return it == row.end() ? kNull : it->second;
}

SessionUser UserFromRow(const DbRow& row) {
  SessionUser u;
  u.ID = toInt64(Column(row, "id"));
  u.Username = toString(Column(row, "username"));
  u.Email = toString(Column(row, "email"));
  u.Role = static_cast<int>(toInt64(Column(row, "role")));
  return u;
}

void OpenLogin(http::Response& w, const http::Request& r, int64_t userID, std::string_view username,
               int64_t lifetime) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return;
  Result<std::string> token = generateToken();
  if (!token) {
    log::Info("[login] token: " + token.error().message);
    return;
  }
  const int64_t now = NowUnix();
  (void)db->UpdatePrepared(
      "UPDATE qd_users SET login_token = ?, token_expire_at = ?, last_ip = ?, last_time = ?, updated_at = ?"
      " WHERE id = ?",
      {loginTokenDigest(*token), now + lifetime, getClientIP(r), now, now, userID});
  setAuthCookies(w, r, userID, username, *token, lifetime);
  ensureAgentRow(userID, username);
}

}  // namespace

std::string loginRedirectURL(const http::Request& r) {
  std::string uri = r.raw_path.empty() ? std::string("/") : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  return "/login?redirect=" + http::QueryEscape(uri);
}

std::string loginTokenDigest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return HexLower(digest, sizeof digest);
}

Result<std::string> generateToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"crypto/rand: random source failed"};
  unsigned char b64[4 * ((sizeof bytes + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, bytes, sizeof bytes);
  std::string token(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  return token;
}

bool cookieSecure(const http::Request& r) {
  return r.tls || http::EqualsIgnoreCase(text::TrimSpace(r.Header("X-Forwarded-Proto")), "https");
}

void setAuthCookies(http::Response& w, const http::Request& r, int64_t userID, std::string_view username,
                    std::string_view token, int64_t maxAge) {
  const bool secure = cookieSecure(r);
  w.SetCookie(http::LaxCookie(kTokenCookie, token, maxAge, true, secure));
  w.SetCookie(http::LaxCookie(kUserIDCookie, std::to_string(userID), maxAge, true, secure));
  w.SetCookie(http::LaxCookie(kUserNameCookie, username, maxAge, false, secure));
}

std::optional<SessionLogin> getSessionUser(const http::Request& r) {
  const std::string token = CookieOrEmpty(r, kTokenCookie);
  const std::string uid_text = CookieOrEmpty(r, kUserIDCookie);
  const std::string uname = CookieOrEmpty(r, kUserNameCookie);
  if (token.empty() || uid_text.empty() || uname.empty()) return std::nullopt;
  const int64_t uid = toInt64(DbValue(uid_text));
  if (uid <= 0) return std::nullopt;
  std::shared_ptr<Database> db = GetDB();
  if (!db) return std::nullopt;

  auto row = db->GetRowPrepared(
      "SELECT id, username, email, role, login_token, token_expire_at, status FROM qd_users"
      " WHERE id = ? AND username = ?",
      {uid, uname});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  const DbRow& u = **row;
  // The column's collation ignores letter case; the name must match exactly.
  if (toString(Column(u, "username")) != uname) return std::nullopt;
  if (toInt64(Column(u, "status")) != 1) return std::nullopt;
  const std::string digest = loginTokenDigest(token);
  if (IsNull(Column(u, "login_token")) || !DigestMatches(toString(Column(u, "login_token")), digest)) {
    return std::nullopt;
  }
  const int64_t expire_at = toInt64(Column(u, "token_expire_at"));
  if (expire_at > 0 && expire_at < NowUnix()) {
    // Only this token is cleared: a login made meanwhile stays.
    (void)db->UpdatePrepared(
        "UPDATE qd_users SET login_token = ?, token_expire_at = 0 WHERE id = ? AND login_token = ?",
        {kClearedToken, uid, digest});
    return std::nullopt;
  }
  return SessionLogin{UserFromRow(u), sessionMeta{token, expire_at}};
}

void renewAuthSession(http::Response* w, const http::Request& r, int64_t userID, std::string_view username,
                      std::string_view token, int64_t expireAt) {
  if (w == nullptr || userID <= 0 || token.empty() || expireAt <= 0) return;
  const int64_t now = NowUnix();
  const int64_t remaining = expireAt - now;
  if (remaining <= 0) return;
  if (remaining > kLoginRenewWindowSeconds) {
    setAuthCookies(*w, r, userID, username, token, std::min(remaining, kRememberedLoginSeconds));
    return;
  }
  std::shared_ptr<Database> db = GetDB();
  if (!db) return;
  (void)db->UpdatePrepared(
      "UPDATE qd_users SET token_expire_at = ?, updated_at = ? WHERE id = ? AND login_token = ?",
      {now + kLoginSeconds, now, userID, loginTokenDigest(token)});
  setAuthCookies(*w, r, userID, username, token, kLoginSeconds);
}

void performLoginSession(http::Response& w, const http::Request& r, int64_t userID, std::string_view username,
                         bool remember) {
  if (!GetDB()) return;
  OpenLogin(w, r, userID, username, remember ? kRememberedLoginSeconds : kLoginSeconds);
  if (DebugOn()) log::Info(GoSprintf("[login] user=%s id=%d", std::string(username), userID));
}

void performLinkAutoLoginSession(http::Response& w, const http::Request& r, int64_t userID,
                                 std::string_view username) {
  if (!GetDB()) return;
  OpenLogin(w, r, userID, username, kLinkLoginSeconds);
  if (DebugOn()) {
    log::Info(GoSprintf("[link_auto_login] user=%s id=%d maxAge=%d", std::string(username), userID,
                        kLinkLoginSeconds));
  }
}

std::optional<SessionUser> loadSessionUserByID(int64_t userID) {
  if (userID <= 0) return std::nullopt;
  std::shared_ptr<Database> db = GetDB();
  if (!db) return std::nullopt;
  auto row = db->GetRowPrepared("SELECT id, username, email, role, status FROM qd_users WHERE id = ?", {userID});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  if (toInt64(Column(**row, "status")) != 1) return std::nullopt;
  return UserFromRow(**row);
}

void ensureAgentRow(int64_t userID, std::string_view username) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return;
  auto existing = db->GetOnePrepared("SELECT id FROM qd_agents WHERE user_id = ?", {userID});
  if (existing.ok() && existing->has_value()) return;
  (void)db->InsertPrepared("INSERT INTO qd_agents (user_id, display_name, created_at) VALUES (?, ?, ?)",
                           {userID, username, NowUnix()});
}

void clearServerSession(int64_t userID) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return;
  (void)db->UpdatePrepared("UPDATE qd_users SET login_token = ?, token_expire_at = 0 WHERE id = ?",
                           {kClearedToken, userID});
}

bool requireLogin(http::Response& w, const http::Request& r, SessionUser& user) {
  if (std::optional<SessionLogin> login = getSessionUser(r)) {
    renewAuthSession(&w, r, login->user.ID, login->user.Username, login->meta.token, login->meta.expireAt);
    user = std::move(login->user);
    return true;
  }
  if (r.path.starts_with("/api/") || adminIsAjax(r)) {
    jsonPayloadUnauthorized(w, "");
  } else {
    http::Redirect(r, w, loginRedirectURL(r), 302);
  }
  return false;
}

bool requireAdmin(http::Response& w, const http::Request& r, SessionUser& user) {
  std::optional<SessionLogin> login = getSessionUser(r);
  if (!login) {
    http::Redirect(r, w, loginRedirectURL(r), 302);
    return false;
  }
  if (login->user.Role != kRoleAdministrator) {
    http::PlainError(w, T("handlers.admin.forbidden"), 403);
    return false;
  }
  renewAuthSession(&w, r, login->user.ID, login->user.Username, login->meta.token, login->meta.expireAt);
  user = std::move(login->user);
  return true;
}

bool requireAdminJSON(http::Response& w, const http::Request& r, SessionUser& user) {
  std::optional<SessionLogin> login = getSessionUser(r);
  if (!login) {
    jsonPayloadUnauthorized(w, "");
    return false;
  }
  if (login->user.Role != kRoleAdministrator) {
    jsonMsg(w, 403, false, T("handlers.admin.forbidden"));
    return false;
  }
  user = std::move(login->user);
  return true;
}

}  // namespace quendal
