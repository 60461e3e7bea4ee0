#include "handlers/account/oauth_page_data.h"

#include <optional>

#include "config/url_parts.h"
#include "handlers/common/auth_session.h"
#include "handlers/account/oauth_status.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/accounts/oauth_codes.h"

namespace quendal {
namespace {

bool IsMap(const nlohmann::json& data) { return data.is_object() || data.is_null(); }

}  // namespace

void AttachOAuthBindPageData(Database& db, nlohmann::json* data, int64_t user_id, const http::Request* r) {
  if (data == nullptr || !IsMap(*data)) return;
  // A status that cannot be read shows sign-on as unavailable rather than
  // offering a link that would fail.
  Result<nlohmann::json> read = OAuthStatusForUser(db, user_id);
  if (!read.ok()) log::Info("[oauth] link status: " + read.error().message);
  const nlohmann::json status =
      read.ok() ? *read : nlohmann::json{{"linked", false}, {"provider", ""}, {"ready", false}};
  (*data)["OAuthReady"] = status["ready"];
  (*data)["OAuthLinked"] = status["linked"];
  (*data)["OAuthProvider"] = status["provider"];
  if (r == nullptr) return;
  if (r->QueryValue("oauth_link") == "1") (*data)["OAuthBindOk"] = true;
  const std::string code(text::TrimSpace(r->QueryValue("oauth_err")));
  if (!code.empty()) (*data)["OAuthErrMsg"] = OAuthLinkErrMessage(code);
}

std::string OAuthLinkErrMessage(std::string_view code_in) {
  const std::string_view code = text::TrimSpace(code_in);
  if (code == kOAuthErrState) return T("oauth.err_state");
  if (code == kOAuthErrDenied) return T("oauth.err_denied");
  if (code == kOAuthErrSubjectTaken) return T("oauth.err_subject_taken");
  if (code == kOAuthErrAlreadyLinked) return T("oauth.err_already_linked");
  if (code == kOAuthErrLoginRequired) return T("oauth.err_login_required");
  return T("oauth.err_failed");
}

OAuthLoginErr OAuthLoginErrKey(const http::Request& r) {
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
  if (GetSessionUser(db, r)) return;
  const OAuth2Config* settings = config->OAuth2Ready();
  if (settings == nullptr) return;
  const std::string embed(text::TrimSpace(settings->SessionEmbedURLOrDerived()));
  if (embed.empty()) return;
  std::optional<UrlParts> url = ParseUrl(embed);
  if (!url || url->scheme.empty() || url->host.empty()) return;
  data["OAuthSessionProbe"] = true;
  data["OAuthProbeEmbedBase"] = embed;
  data["OAuthProbeIdpOrigin"] = url->scheme + "://" + url->host;
  data["OAuthProbeOAuthStartURL"] = OAuthStartURLFor(data);
}

}  // namespace quendal
