/*
 * Answers two JSON calls about the logged-in user's sign-on link: reading its status and removing
 * it. Each handler checks the method, then the session, and takes the user id from that session,
 * never from the request. Unlinking also needs ready sign-on settings and refuses to remove the
 * last way to log in. Refusals share one JSON shape through Refuse.
 */
#include "handlers/account/oauth_status.h"

#include <optional>

#include "config/config.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "services/accounts/oauth_accounts.h"

namespace quendal {
namespace {

void Refuse(http::Response& w, int status, std::string_view message) {
  WriteJSON(w, status, nlohmann::json{{"success", false}, {"message", message}});
}

}  // namespace


void HandleAPIUserOAuthStatus(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method != "GET") return Refuse(w, 405, "method");
  std::optional<SessionLogin> login = GetSessionUser(deps.db, r);
  if (!login) return Refuse(w, 401, "unauthorized");
  Result<nlohmann::json> status = OAuthStatusForUser(deps.db, login->user.id);
  if (!status.ok()) {
    // The cause goes to the log, while the client gets a general text.
    log::Info("[oauth] link status: " + status.error().message);
    return Refuse(w, 500, T("oauth.err_failed"));
  }
  WriteJSON(w, 200, nlohmann::json{{"success", true}, {"data", *status}});
}

void HandleAPIUserOAuthUnlink(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method != "POST") return Refuse(w, 405, "method");
  std::optional<SessionLogin> login = GetSessionUser(deps.db, r);
  if (!login) return Refuse(w, 401, "unauthorized");
  const int64_t user_id = login->user.id;

  // settings points into the configuration, so config has to stay in scope as long as settings is
  // used.
  ConfigPtr config = GetConfig();
  const OAuth2Config* settings = config ? config->OAuth2Ready() : nullptr;
  if (settings == nullptr) return Refuse(w, 400, T("oauth.err_failed"));
  // With local login off, an identity is the way back into the account. The count is not limited
  // to the current provider label: 1 link is refused with 403, 2 links let the delete go on.
  if (settings->DisableLocalLoginEffective()) {
    Result<int64_t> links = CountUserOAuthLinks(deps.db, user_id);
    if (!links.ok()) {
      log::Info("[oauth] link count: " + links.error().message);
      return Refuse(w, 500, T("oauth.err_failed"));
    }
    if (*links <= 1) return Refuse(w, 403, T("oauth.err_unlink_blocked"));
  }
  Result<int64_t> deleted = OAuthDeleteUserIdentities(deps.db, user_id, settings->ProviderOrDefault());
  // Only a failed delete is an error; the number of removed rows is not looked at, so removing
  // nothing also answers success.
  if (!deleted) return Refuse(w, 500, T("oauth.err_failed"));
  WriteJSON(w, 200,
            nlohmann::json{{"success", true}, {"message", T("oauth.unlink_ok")}, {"data", {{"linked", false}}}});
}

}  // namespace quendal
