/*
 * Runs sign-on with an external provider using the authorization code flow. The start stores a
 * random state, the intent and the return target in short-lived cookies and sends the browser to
 * the provider; the callback checks the state against its cookie, trades the code for a token and
 * reads the user's claims. The intent then decides whether those claims are linked to the
 * logged-in user or open a login session. The cookies are the only thing these functions keep
 * between the two requests.
 */
#include "handlers/account/oauth.h"

#include <ctime>
#include <optional>

#include "config/url_parts.h"
#include "handlers/common/auth_session.h"
#include "handlers/account/oauth_status.h"
#include "handlers/common/reply.h"
#include "handlers/common/route_deps.h"
#include "platform/text/gofmt.h"
#include "platform/log.h"
#include "platform/secure_compare.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/accounts/login_store.h"
#include "services/accounts/oauth_accounts.h"
#include "services/accounts/oauth_client.h"
#include "services/accounts/oauth_codes.h"
#include "services/accounts/oauth_username.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

// Used where the intent does not matter or is not known yet, and when no account could be found or
// created.
constexpr std::string_view kLoginFailed = "/login?err=oauth_failed";
constexpr std::size_t kStateBytes = 24;

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The ready oauth2 block of the live record, kept alive with it.
struct ReadySettings {
  ConfigPtr config;
  const OAuth2Config* settings = nullptr;
};

// A null settings pointer covers both no config and sign-on not ready, so callers test that alone.
// The pointer leads into config, so the whole struct must be kept while settings is in use.
ReadySettings LoadReady() {
  ReadySettings out;
  out.config = GetConfig();
  if (out.config) out.settings = out.config->OAuth2Ready();
  return out;
}

std::string CookieOrEmpty(const http::Request& r, std::string_view name) { return r.CookieValue(name).value_or(""); }

http::Cookie FlowCookie(std::string_view name, std::string_view value, int64_t max_age, bool secure) {
  return http::LaxCookie(name, value, max_age, true, secure);
}

// `url` with key=value added as a query value.
std::string WithQueryValue(std::string_view url, std::string_view key, std::string_view value) {
  std::string out(url);
  // "/user/password" with oauth_link=1 becomes "/user/password?oauth_link=1", while an address
  // that already has a "?" gets "&oauth_link=1". Only the value is escaped, so keys must be plain
  // literals.
  out.push_back(out.find('?') == std::string::npos ? '?' : '&');
  out += key;
  out.push_back('=');
  out += http::QueryEscape(value);
  return out;
}

// The provider's authorization address with the five parameters set (any
// others it holds are kept); nullopt when it is not an absolute address.
std::optional<std::string> AuthorizationURL(const OAuth2Config& settings, std::string_view state) {
  std::optional<UrlParts> url = ParseUrl(Trimmed(settings.authorize_url));
  if (!url || url->scheme.empty() || url->host.empty()) return std::nullopt;
  OAuthValues values;
  const http::Values existing = http::ParseQuery(url->raw_query);
  for (const auto& [k, v] : existing.All()) values[k].push_back(v);
  // Assignment replaces whatever the configured address held under these names, so a state written
  // there cannot travel beside the generated one. Other parameters keep all their values.
  values["response_type"] = {"code"};
  values["client_id"] = {Trimmed(settings.client_id)};
  values["redirect_uri"] = {Trimmed(settings.redirect_uri)};
  values["scope"] = {settings.ScopesOrDefault()};
  values["state"] = {std::string(state)};
  url->raw_query = OAuthEncodeValues(values);
  url->force_query = false;
  return FormatUrl(*url);
}

// The end of a callback: the page for a failure code, by intent.
class CallbackOutcome {
 public:
  // Keeps references to the request and response, so it must not outlive the handler. The page is
  // worked out once: "/login" for a login, the return path from the cookie for a link.
  CallbackOutcome(http::Response& w, const http::Request& r, bool link)
      : w_(w), r_(r), link_(link), page_(link ? OAuthLinkReturnPath(r) : std::string("/login")) {}

  const std::string& page() const { return page_; }

  void Fail(std::string_view code) {
    http::Redirect(r_, w_, WithQueryValue(page_, link_ ? "oauth_err" : "err", code), 302);
  }

 private:
  http::Response& w_;
  const http::Request& r_;
  bool link_;
  std::string page_;
};

void MethodNotAllowed(http::Response& w) { http::PlainError(w, "method", 405); }

// "/admin" for an administrator, "/user" for every other answer (a failed
// read included: the user page sends an administrator on).
std::string HomeOf(Database& db, int64_t user_id) {
  Result<std::optional<int>> role = ReadUserRole(db, user_id);
  if (role.ok() && role->has_value() && **role == kRoleAdministrator) return "/admin";
  return "/user";
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// Any one of the setting, a direct TLS connection or a proxy's forwarded header is enough.
// Browsers do not send Secure cookies over plain HTTP, so marking them there would lose the state
// before the callback.
bool OAuthCookieSecure(const OAuth2Config* settings, const http::Request& r) {
  return (settings != nullptr && settings->cookie_secure) || r.tls ||
         http::EqualsIgnoreCase(r.Header("X-Forwarded-Proto"), "https");
}

void SetOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config* settings,
                         std::string_view state, std::string_view next, std::string_view intent) {
  const bool secure = OAuthCookieSecure(settings, r);
  w.SetCookie(FlowCookie(kOAuthStateCookie, state, kOAuthFlowSeconds, secure));
  w.SetCookie(FlowCookie(kOAuthIntentCookie, intent.empty() ? std::string_view("login") : intent,
                         kOAuthFlowSeconds, secure));
  if (!next.empty()) {
    w.SetCookie(FlowCookie(kOAuthNextCookie, next, kOAuthFlowSeconds, secure));
  } else {
    // Expires a target left over from an earlier, abandoned sign-on; otherwise this one would end
    // on that old page.
    w.SetCookie(FlowCookie(kOAuthNextCookie, "", 0, secure));
  }
}

void ClearOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config* settings) {
  const bool secure = OAuthCookieSecure(settings, r);
  for (std::string_view name : {kOAuthStateCookie, kOAuthNextCookie, kOAuthIntentCookie}) {
    w.SetCookie(FlowCookie(name, "", 0, secure));
  }
}

// The cookie comes back from the browser, so it passes SafeRedirect again. It is read from the
// request, so clearing the cookies on the response does not change the result.
std::string OAuthLinkReturnPath(const http::Request& r) {
  std::string next = SafeRedirect(CookieOrEmpty(r, kOAuthNextCookie));
  return next.empty() ? std::string("/user/password") : next;
}

void StartOAuthAuthorization(http::Response& w, const http::Request& r, std::string_view intent) {
  const ReadySettings ready = LoadReady();
  if (ready.settings == nullptr) return http::Redirect(r, w, kLoginFailed, 302);
  Result<std::string> state = OAuthRandomText(kStateBytes);
  if (!state) return http::Redirect(r, w, kLoginFailed, 302);

  std::string target = SafeRedirect(Trimmed(r.QueryValue("redirect")));
  // Linking needs a page to return to. Without a redirect parameter the Referer decides: one
  // containing "/admin/" leads to the admin settings, anything else to the password page.
  if (intent == "link" && target.empty()) {
    target = Trimmed(r.Header("Referer")).find("/admin/") != std::string::npos ? "/admin/settings"
                                                                               : "/user/password";
  }
  // The same state goes into the cookie here and into the provider's address below; the callback
  // accepts only a matching pair.
  SetOAuthFlowCookies(w, r, ready.settings, *state, target, intent);

  std::optional<std::string> url = AuthorizationURL(*ready.settings, *state);
  if (!url) return http::Redirect(r, w, kLoginFailed, 302);
  http::Redirect(r, w, *url, 302);
}

void HandleOAuthStart(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method != "GET") return MethodNotAllowed(w);
  if (LoadReady().settings == nullptr) return http::Redirect(r, w, kLoginFailed, 302);
  const bool link = text::AsciiLower(text::TrimSpace(r.QueryValue("intent"))) == "link";
  // Linking attaches the provider's identity to the current user, so a visitor without a login is
  // sent to log in first, with this start address as next.
  if (link && !GetSessionUser(deps.db, r)) {
    return http::Redirect(r, w, "/login?err=oauth_login_required&next=" + http::QueryEscape("/oauth/start?intent=link"),
                          302);
  }
  StartOAuthAuthorization(w, r, link ? "link" : "login");
}

void HandleOAuthCallback(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method != "GET") return MethodNotAllowed(w);
  const ReadySettings ready = LoadReady();
  if (ready.settings == nullptr) return http::Redirect(r, w, kLoginFailed, 302);
  const OAuth2Config& settings = *ready.settings;

  // Read before anything can fail, because the intent decides which page and which query key a
  // failure uses.
  const bool link = Trimmed(CookieOrEmpty(r, kOAuthIntentCookie)) == "link";
  CallbackOutcome outcome(w, r, link);

  const std::string error = Trimmed(r.QueryValue("error"));
  // The provider's own refusal is answered before the state check, since such a reply need not
  // carry a code.
  if (!error.empty()) {
    ClearOAuthFlowCookies(w, r, &settings);
    return outcome.Fail(error == "access_denied" ? kOAuthErrDenied : kOAuthErrFailed);
  }
  const std::string state = Trimmed(r.QueryValue("state"));
  const std::string code = Trimmed(r.QueryValue("code"));
  const std::optional<std::string> expected = r.CookieValue(kOAuthStateCookie);
  // The emptiness tests come first so that a missing cookie never matches and *expected is read
  // only when set. The comparison takes constant time, so its duration does not reveal how much of
  // the state was right.
  if (state.empty() || code.empty() || !expected || expected->empty() || !text::ConstantTimeEquals(*expected, state)) {
    ClearOAuthFlowCookies(w, r, &settings);
    return outcome.Fail(kOAuthErrState);
  }
  const std::string target = SafeRedirect(CookieOrEmpty(r, kOAuthNextCookie));
  // Cleared before the exchange, whatever its outcome, so a repeated callback from this browser
  // finds no state cookie and is refused.
  ClearOAuthFlowCookies(w, r, &settings);

  const OAuthCallContext ctx{r.cancel, kOAuthRequestTimeout};
  Result<OAuthTokenResponse> token = OAuthExchangeCode(ctx, settings, code);
  if (!token) {
    log::Info(GoSprintf("[oauth] token exchange: %v", token.error().message));
    return outcome.Fail(kOAuthErrFailed);
  }
  Result<OAuthUserClaims> claims = OAuthFetchUserinfo(ctx, settings, token->access_token);
  if (!claims) {
    log::Info(GoSprintf("[oauth] userinfo: %v", claims.error().message));
    return outcome.Fail(kOAuthErrFailed);
  }

  if (link) {
    // Checked again because the login may have ended while the user was at the provider. The
    // account to link comes from this session, not from the claims.
    std::optional<SessionLogin> login = GetSessionUser(deps.db, r);
    if (!login) return http::Redirect(r, w, "/login?err=oauth_login_required", 302);
    // An empty string means the link was made; any other value is the failure code passed on to
    // the page.
    const std::string failure = OAuthLinkForUser(deps.db, &settings, login->user.id, &*claims, NowUnix());
    if (!failure.empty()) return outcome.Fail(failure);
    return http::Redirect(r, w, WithQueryValue(target.empty() ? outcome.page() : target, "oauth_link", "1"), 302);
  }

  const std::string client_address = GetClientIP(r);
  Result<OAuthAccount> account = OAuthFindOrCreateUser(
      ctx, deps.db,
      OAuthSignOn{.config = *ready.config, .claims = &*claims, .client_address = client_address, .now = NowUnix()});
  if (!account) {
    log::Info(GoSprintf("[oauth] user bind: %v", account.error().message));
    return http::Redirect(r, w, kLoginFailed, 302);
  }
  // The last argument is the remember flag that the login form takes from its box; sign-on has no
  // box and passes true.
  PerformLoginSession(deps.db, w, r, account->user_id, account->username, true);
  http::Redirect(r, w, target.empty() ? HomeOf(deps.db, account->user_id) : target, 302);
}

std::string OAuthProviderLogoutURL(const Config* config) {
  const OAuth2Config* settings = config ? config->OAuth2Ready() : nullptr;
  if (settings == nullptr) return {};
  const std::string logout = Trimmed(settings->logout_url);
  if (logout.empty()) return {};
  // Trailing slashes are removed before one is added, so the return address ends in exactly one
  // however the site address was written.
  std::string site = SiteURLFor(config);
  while (!site.empty() && site.back() == '/') site.pop_back();
  return WithQueryValue(logout, "post_logout_redirect_uri", site + "/");
}

Status RegisterOAuthRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /oauth/start", WithDeps(HandleOAuthStart)},
      {"GET /oauth/callback", WithDeps(HandleOAuthCallback)},
      {"GET /api/user/oauth/status", WithDeps(HandleAPIUserOAuthStatus)},
      {"POST /api/user/oauth/unlink", WithDeps(HandleAPIUserOAuthUnlink)},
  });
}

}  // namespace quendal
