// The owner console's session list, page of one session and visitor list;
// their Data maps are built by services/chat/owner_chat_lists.
//
// Every handler begins with RequireLogin (its answer stands without a
// login) and renders with the page key "user". The route table binds the
// handlers with WithDeps.
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// GET /user/sessions?site_id=&status=: user/sessions.html titled
// "handlers.page.user_sessions". A site_id that is not an active site of
// the user, and a status that is not a session status, are ignored.
void HandleUserSessions(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /user/sessions/{ref}: user/session_detail.html titled
// "handlers.page.user_session_detail" for a session of one of the user's
// sites; a bad or foreign reference answers the plain 404 (administrators
// too), ParseOwnedSessionRef.
void HandleUserSessionDetail(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /user/visitors?site_id=: user/visitors.html titled
// "handlers.page.user_visitors"; the site filter as for the session list.
void HandleUserVisitors(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds the three routes.
Status RegisterUserSessionRoutes(http::Router& router);

}  // namespace quendal
