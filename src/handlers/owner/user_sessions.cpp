/*
 * Renders the owner's session list, single session and visitor list. Each handler follows the same
 * path: login, request values, a Data map from the chat list builders, the base template data,
 * then the HTML template. The logged-in user's id is handed to each builder as the owner, which
 * ties the pages to that user.
 */
#include "handlers/owner/user_sessions.h"

#include "handlers/common/auth_session.h"
#include "handlers/common/owned_refs.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/chat/owner_chat_lists.h"

namespace quendal {

void HandleUserSessions(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  // The query values are passed on without a check here; the builder gets them together with the
  // owner id.
  nlohmann::json data =
      BuildUserSessionsData(deps.db, {.owner_id = user.id,
                                      .site_id = ParseWholeInt(r.QueryValue("site_id")),
                                      .status = ParseOwnerSessionStatusFilter(r.QueryValue("status"))});
  TemplateData td = BaseTemplateData(deps.db, r, user, T("handlers.page.user_sessions"), "user", std::move(data));
  RenderHTML(w, "user/sessions.html", td);
}

void HandleUserSessionDetail(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef session;
  // On failure the helper has already written the answer, so the handler must return without
  // touching the response. On success `session` holds both the decoded id and the loaded row.
  if (!ParseOwnedSessionRef(deps.db, w, r, &user, session)) return;
  // The row loaded by the ownership check is handed over rather than read again. Only `row` is
  // moved; `id` is a separate member and stays readable in the same call.
  nlohmann::json data =
      BuildUserSessionDetailData(deps.db, std::move(session.row), session.id, user.id, CurrentLocale());
  TemplateData td = BaseTemplateData(deps.db, r, user, T("handlers.page.user_session_detail"), "user", std::move(data));
  RenderHTML(w, "user/session_detail.html", td);
}

void HandleUserVisitors(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  // There is no status filter here, only the site.
  nlohmann::json data =
      BuildUserVisitorsData(deps.db, {.owner_id = user.id, .site_id = ParseWholeInt(r.QueryValue("site_id"))});
  TemplateData td = BaseTemplateData(deps.db, r, user, T("handlers.page.user_visitors"), "user", std::move(data));
  RenderHTML(w, "user/visitors.html", td);
}

// The {ref} segment is an encoded reference, resolved by ParseOwnedSessionRef, not a plain numeric
// id.
Status RegisterUserSessionRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /user/sessions", WithDeps(HandleUserSessions)},
      {"GET /user/sessions/{ref}", WithDeps(HandleUserSessionDetail)},
      {"GET /user/visitors", WithDeps(HandleUserVisitors)},
  });
}

}  // namespace quendal
