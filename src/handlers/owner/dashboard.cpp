/*
 * Renders the owner's dashboard by handing the logged-in user and the current time to the data
 * builder, and its result to the page template.
 */
#include "handlers/owner/dashboard.h"

#include "handlers/common/auth_session.h"
#include "handlers/common/page_render.h"
#include "infra/i18n/translate.h"
#include "services/chat/chat_types.h"
#include "services/sites/owner_dashboard.h"

namespace quendal {

void HandleUserDashboard(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  // Fills `user`, whose id and name select the data below, so it has to come first.
  if (!RequireLogin(deps.db, w, r, user)) return;
  TemplateData td = BaseTemplateData(deps.db, r, user, T("handlers.page.user_dashboard"), "user",
                                     BuildUserDashboardData(deps.db, user.id, user.username, ChatNow()));
  RenderHTML(w, "user/dashboard.html", td);
}

Status RegisterDashboardRoutes(http::Router& router) {
  return router.Handle("GET /user/dashboard", WithDeps(HandleUserDashboard));
}

}  // namespace quendal
