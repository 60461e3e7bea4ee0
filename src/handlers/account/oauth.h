// Single sign-on through one outside OAuth2 / OpenID Connect identity
// provider (the oauth2 section of the configuration): the start of an
// authorization for a login or for linking the identity to the logged-in
// account, the short-lived flow cookies that carry its state, and the
// provider's redirect back with the code exchange, the user information and
// the login or link.
//
// Failures end on a page with a code: /login?err=<code> for a login,
// <return path>?oauth_err=<code> for a link (see services/accounts/oauth_codes.h).
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

inline constexpr std::string_view kOAuthStateCookie = "oauth_csrf";
inline constexpr std::string_view kOAuthIntentCookie = "oauth_intent";
inline constexpr std::string_view kOAuthNextCookie = "oauth_next";
inline constexpr int64_t kOAuthFlowSeconds = 600;

// GET /oauth/start?intent=link|...&redirect=<local path>: 405 "method" for
// other methods; /login?err=oauth_failed while sign-on is not ready; a link
// without a login goes to the login page with err=oauth_login_required;
// otherwise StartOAuthAuthorization.
void HandleOAuthStart(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /oauth/callback?code=...&state=... or ?error=...: the provider's
// redirect back (see the file comment).
void HandleOAuthCallback(http::Request& r, http::Response& w, const RequestDeps& deps);

// Sets the flow cookies (a new state, the intent, the target from the query
// `redirect`) and redirects (302) to the provider's authorization address
// with response_type, client_id, redirect_uri, scope and state added to its
// query. /login?err=oauth_failed while sign-on is not ready, when the random
// source fails, or when authorize_url is not an absolute address.
void StartOAuthAuthorization(http::Response& w, const http::Request& r, std::string_view intent);

// The flow cookies are Secure when cookie_secure is on, the request came
// over TLS, or X-Forwarded-Proto is "https" in any letter case.
bool OAuthCookieSecure(const OAuth2Config* settings, const http::Request& r);

// kOAuthStateCookie = state, kOAuthIntentCookie = intent ("login" when
// empty), kOAuthNextCookie = next (deleted when empty); Path "/", Max-Age
// kOAuthFlowSeconds, HttpOnly, SameSite Lax.
void SetOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config* settings,
                         std::string_view state, std::string_view next, std::string_view intent);

// Deletes the three flow cookies (same attributes, Max-Age 0).
void ClearOAuthFlowCookies(http::Response& w, const http::Request& r, const OAuth2Config* settings);

// Where a link flow returns: the oauth_next cookie when it is a local path,
// else "/user/password".
std::string OAuthLinkReturnPath(const http::Request& r);

// Where logout sends the browser to end the provider's session as well:
// logout_url with "post_logout_redirect_uri=" and the site address (one
// trailing "/") added to its query; "" while sign-on is not ready or
// logout_url is blank.
std::string OAuthProviderLogoutURL(const Config* config);

// Binds GET /oauth/start, GET /oauth/callback, GET /api/user/oauth/status
// and POST /api/user/oauth/unlink.
Status RegisterOAuthRoutes(http::Router& router);

}  // namespace quendal
