/*
 * Turns the sign-on configuration, the request and the session into keys that the account page
 * templates read. The Append functions write into the caller's JSON and return early, leaving it
 * untouched, when a condition fails. The start address is built from LoginRedirect in that same
 * JSON, so a caller must set that key before calling them.
 */
#include "handlers/account/oauth_page_data.h"

#include <optional>

#include "config/url_parts.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/oauth_bind.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/accounts/oauth_codes.h"

namespace quendal {
namespace {

// Null passes because operator[] with a text key turns a null value into an object; on an array or
// a plain value it would throw.
bool IsMap(const nlohmann::json& data) { return data.is_object() || data.is_null(); }

}  // namespace

OAuthLoginErr OAuthLoginErrKey(const http::Request& r) {
  // The message comes from a fixed set of codes, so an unknown err yields an empty result and its
  // text never reaches the page.
  const std::string code(text::TrimSpace(r.QueryValue("err")));
  if (code == kOAuthErrState) return {T("error_oauth_state"), true};
  if (code == kOAuthErrDenied) return {T("error_oauth_denied"), true};
  if (code == kOAuthErrFailed) return {T("error_oauth_failed"), true};
  return {};
}

std::string OAuthStartURLFor(const nlohmann::json& data) {
  if (data.is_object()) {
    auto it = data.find("LoginRedirect");
    if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      // Escaping keeps a "&" or "#" inside the target from ending the redirect parameter early.
      return "/oauth/start?redirect=" + http::QueryEscape(it->get_ref<const std::string&>());
    }
  }
  return "/oauth/start";
}

void AppendOAuthHybridLoginData(nlohmann::json& data, const Config* config) {
  if (config == nullptr || !IsMap(data)) return;
  const OAuth2Config* settings = config->OAuth2Ready();
  if (settings == nullptr || settings->DisableLocalLoginEffective()) return;
  data["OAuthHybrid"] = true;
  data["OAuthStartURL"] = OAuthStartURLFor(data);
}

void AppendOAuthHybridRegisterData(nlohmann::json& data, const Config* config) {
  if (config == nullptr || !IsMap(data)) return;
  const OAuth2Config* settings = config->OAuth2Ready();
  if (settings == nullptr || settings->DisableLocalRegisterEffective()) return;
  data["OAuthHybrid"] = true;
  data["OAuthStartURL"] = "/oauth/start";
}

void AppendOAuthSessionProbe(Database& db, nlohmann::json& data, const Config* config, const http::Request& r) {
  if (config == nullptr || !IsMap(data)) return;
  // A logged-in visitor needs no probe, so the session is looked up before any settings are read.
  if (GetSessionUser(db, r)) return;
  const OAuth2Config* settings = config->OAuth2Ready();
  if (settings == nullptr) return;
  const std::string embed(text::TrimSpace(settings->SessionEmbedURLOrDerived()));
  if (embed.empty()) return;
  std::optional<UrlParts> url = ParseUrl(embed);
  // The origin below needs both parts, so a relative address such as "/session" adds no keys.
  if (!url || url->scheme.empty() || url->host.empty()) return;
  data["OAuthSessionProbe"] = true;
  data["OAuthProbeEmbedBase"] = embed;
  data["OAuthProbeIdpOrigin"] = url->scheme + "://" + url->host;
  data["OAuthProbeOAuthStartURL"] = OAuthStartURLFor(data);
}

}  // namespace quendal
