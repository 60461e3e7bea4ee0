// What the account pages hand their templates about single sign-on: the
// texts of the login failure codes and the sign-on entry points of the login and registration pages
// (the hybrid form and the probe of an existing provider session).
//
// Page data is a JSON object; every function adds keys to it and leaves
// other keys alone. A value that is neither an object nor null is left as it
// is.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/config.h"
#include "infra/db/database.h"
#include "handlers/common/oauth_bind.h"
#include "platform/http/http_types.h"

namespace quendal {

// A sign-on failure code in the login or registration page's query `err`.
struct OAuthLoginErr {
  std::string text;  // the text of its message key
  bool found = false;
};
// found for "oauth_state", "oauth_denied" and "oauth_failed" (trimmed).
OAuthLoginErr OAuthLoginErrKey(const http::Request& r);

// "/oauth/start?redirect=" and the percent-encoded LoginRedirect of the page
// data when that is a non-empty text, else "/oauth/start".
std::string OAuthStartURLFor(const nlohmann::json& data);

// While sign-on is ready and local login is on: OAuthHybrid true and
// OAuthStartURL (OAuthStartURLFor). Nothing without a configuration.
void AppendOAuthHybridLoginData(nlohmann::json& data, const Config* config);

// While sign-on is ready and local registration is on: OAuthHybrid true and
// OAuthStartURL "/oauth/start".
void AppendOAuthHybridRegisterData(nlohmann::json& data, const Config* config);

// For a visitor who is not logged in, while sign-on is ready and the
// provider's session page (SessionEmbedURLOrDerived) is an absolute address:
// OAuthSessionProbe true, OAuthProbeEmbedBase (that address),
// OAuthProbeIdpOrigin (its scheme, "://" and host) and
// OAuthProbeOAuthStartURL (OAuthStartURLFor). Otherwise nothing.
void AppendOAuthSessionProbe(Database& db, nlohmann::json& data, const Config* config, const http::Request& r);

}  // namespace quendal
