/*
 * Fills a page's data with the user's single sign-on state and the outcome of a link attempt,
 * which arrives in the query as a success flag or an error code. OAuthLinkErrMessage turns that
 * code into a translated text.
 */
#include "handlers/common/oauth_bind.h"

#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/accounts/oauth_accounts.h"
#include "services/accounts/oauth_codes.h"

namespace quendal {
namespace {

// Null is allowed because nlohmann::json turns it into an object on the first keyed write; the
// same write on an array or a string would throw.
bool IsMap(const nlohmann::json& data) { return data.is_object() || data.is_null(); }

}  // namespace

void AttachOAuthBindPageData(Database& db, nlohmann::json* data, int64_t user_id, const http::Request* r) {
  if (data == nullptr || !IsMap(*data)) return;
  // A status that cannot be read shows sign-on as unavailable rather than
  // offering a link that would fail.
  Result<nlohmann::json> read = OAuthStatusForUser(db, user_id);
  if (!read.ok()) log::Info("[oauth] link status: " + read.error().message);
  // The fallback must name all three keys, because the object is const and reading a missing key
  // from it is not allowed.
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
  // An unknown code gets the general message, so the text shown is a translation and not the
  // query's own value.
  return T("oauth.err_failed");
}

}  // namespace quendal
