/*
 * Sends the sign-on's two requests, which run in order: the code is exchanged for an access token,
 * and that token then fetches the user information. Both start from BaseRequest, so they share the
 * limits and the cancellation, and both check the status before the body goes to the parsers in
 * oauth_claims.
 */
#include "services/accounts/oauth_client.h"

#include "platform/text/gofmt.h"
#include "platform/http/http_client.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"

namespace quendal {
namespace {

http::ClientRequest BaseRequest(const OAuthCallContext& ctx, std::string method, std::string url) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = ctx.timeout;
  req.max_body_bytes = kOAuthMaxAnswerBytes;
  // A redirect comes back as a 3xx status, which IsSuccess rejects, so the client secret and the
  // token are not carried on to another location.
  req.follow_redirects = false;
  req.cancel = ctx.cancel;
  req.headers.Set("Accept", "application/json");
  return req;
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::string Trimmed(const std::string& text) { return std::string(text::TrimSpace(text)); }

}  // namespace

std::string OAuthEncodeValues(const OAuthValues& values) {
  std::string out;
  // A key with an empty list writes nothing, and a key with two values is written twice.
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += http::QueryEscape(key);
      out.push_back('=');
      out += http::QueryEscape(value);
    }
  }
  return out;
}

Result<OAuthTokenResponse> OAuthExchangeCode(const OAuthCallContext& ctx, const OAuth2Config& settings,
                                             std::string_view code) {
  http::ClientRequest req = BaseRequest(ctx, "POST", Trimmed(settings.token_url));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The map sorts the keys, so the body starts with client_id whatever the order here. By the
  // OAuth standard, redirect_uri must equal the one used when the code was requested.
  req.body = OAuthEncodeValues({
      {"grant_type", {"authorization_code"}},
      {"code", {std::string(code)}},
      {"redirect_uri", {Trimmed(settings.redirect_uri)}},
      {"client_id", {Trimmed(settings.client_id)}},
      {"client_secret", {Trimmed(settings.client_secret)}},
  });
  Result<http::ClientResponse> res = http::Send(req);
  if (!res) return res.error();
  if (!IsSuccess(res->status)) {
    // The provider's body is put in the error because it usually says why the code was refused.
    return Error{GoSprintf("token status %d: %s", res->status, Trimmed(res->body))};
  }
  return ParseOAuthTokenResponse(res->body);
}

Result<OAuthUserClaims> OAuthFetchUserinfo(const OAuthCallContext& ctx, const OAuth2Config& settings,
                                           std::string_view access_token) {
  http::ClientRequest req = BaseRequest(ctx, "GET", Trimmed(settings.userinfo_url));
  // The token is sent exactly as received, unlike the configured values, which are trimmed.
  req.headers.Set("Authorization", "Bearer " + std::string(access_token));
  Result<http::ClientResponse> res = http::Send(req);
  if (!res) return res.error();
  if (!IsSuccess(res->status)) {
    return Error{GoSprintf("userinfo status %d: %s", res->status, Trimmed(res->body))};
  }
  return ParseOAuthUserinfo(res->body);
}

}  // namespace quendal
