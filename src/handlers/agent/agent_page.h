// The agent console page (/agent), where the deep links of IM alerts land,
// and the binding of every agent-console route.
//
// The page agent/index.html is rendered with the title T("agent.index.title"),
// the page key "agent" and these Data keys:
//   ActiveNav  "agent"
//   Queued     the queued sessions the user may take, oldest first
//              (ListQueuedSessions)
//   Mine       the user's active sessions, latest update first
//              (ListAgentActiveSessions)
// A list that cannot be read is logged and shown empty; the console
// reloads it through the API.
//   SessionID  text: the session to open first ("" for none)
// Each row of Queued and Mine is a map of: id, visitor_label, site_name,
// browser, created_at (Unix seconds), created_at_text (local
// "YYYY-MM-DD HH:MM", "" for 0), unread_agent, lead_level_name,
// lead_level_color, status.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "handlers/common/auth_session.h"
#include "handlers/common/route_deps.h"
#include "infra/db/db_value.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// What a request's deep link left behind.
struct AgentDeepLinkResult {
  std::optional<SessionUser> user;  // the user to show the page for
  int64_t session_id = 0;           // the link's session; 0 when no deep link
};

// A deep link carries session_id, from, t (the token) and action. Without a
// token (trimmed) or with a session id (trimmed, decimal) of 0 or less the
// request is no deep link: `user` and 0 come back. Otherwise the token is
// spent (ConsumeAgentLinkToken); when that fails, `user` and the session id
// come back.
//
// With nobody logged in, the token's user is logged in for
// kLinkLoginSeconds (with the link_auto_login event recorded) only when
// that user is active, owns the session's site and is not an
// administrator; otherwise nobody is logged in, though the token stays
// spent. A user already logged in stays
// the user, whoever the token named.
//
// Then, when the user may access the session, the trimmed action "accept"
// accepts it for the user, and "snooze" accepts it and holds its alerts
// back for the site's takeover snooze time; any other action does nothing.
// Errors of these steps are ignored.
AgentDeepLinkResult ProcessAgentDeepLink(Database& db, Hub& hub, http::Response& w, const http::Request& r,
                                         std::optional<SessionUser> user);

// The template rows of session list rows (ListQueuedSessions,
// ListAgentActiveSessions):
// the keys above, visitor_label by VisitorSessionLabel and the lead level's
// name and colour.
nlohmann::json AgentPageRows(const std::vector<DbRow>& rows);

// GET /agent and GET /agent/: the deep link, then the page, or a 302 to
// "/login?redirect=" with the request's path and query escaped as a query
// value when nobody is logged in. The login is not renewed here.
void HandleAgentIndex(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds GET /agent, GET /agent/, GET /api/agent/session-lists,
// POST /api/agent/sessions/{id}/accept, GET and POST
// /api/agent/sessions/{id}/messages (the POST body capped at
// kAgentSendBodyBytes) and GET /api/agent/sessions/{id}/visitor, all
// through WithDeps.
Status RegisterAgentRoutes(http::Router& router);

}  // namespace quendal
