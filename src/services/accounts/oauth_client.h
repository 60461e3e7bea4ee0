// The sign-on's two calls to the identity provider: the code exchange at the
// token endpoint and the user-information request. Both go through the one
// outbound HTTP client, follow no redirects, read at most 1 MiB of answer
// (a longer answer is refused) and stop when the call's context is
// cancelled.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_model.h"
#include "platform/http/cancel.h"
#include "platform/result.h"
#include "services/accounts/oauth_claims.h"

namespace quendal {

inline constexpr std::chrono::milliseconds kOAuthRequestTimeout{20000};
inline constexpr uint64_t kOAuthMaxAnswerBytes = 1048576;

// What the provider calls (and the account transaction) run under: the
// incoming request's cancellation, and the limit of each outbound request.
struct OAuthCallContext {
  CancelToken cancel;
  std::chrono::milliseconds timeout = kOAuthRequestTimeout;
};

// Name/value pairs encoded as a query or form body: keys in sorted byte
// order, the values of one key in their order, each part percent-encoded
// for a query ("k=v&k2=v2").
using OAuthValues = std::map<std::string, std::vector<std::string>>;
std::string OAuthEncodeValues(const OAuthValues& values);

// POSTs grant_type=authorization_code, code, redirect_uri, client_id and
// client_secret as a form (keys sorted) to token_url, asking for JSON.
// Errors: the transport's, "token status %d: %s" (status and trimmed body)
// for a status outside 200..299, the JSON decoder's, "missing access_token".
Result<OAuthTokenResponse> OAuthExchangeCode(const OAuthCallContext& ctx, const OAuth2Config& settings,
                                             std::string_view code);

// GETs userinfo_url with "Authorization: Bearer <token>", asking for JSON.
// Errors: the transport's, "userinfo status %d: %s" for a status outside
// 200..299, and those of ParseOAuthUserinfo.
Result<OAuthUserClaims> OAuthFetchUserinfo(const OAuthCallContext& ctx, const OAuth2Config& settings,
                                           std::string_view access_token);

}  // namespace quendal
