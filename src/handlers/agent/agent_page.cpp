/*
 * Renders the agent console page and binds the routes of the page and its JSON API. A request's
 * deep link is handled first, since it may log a user in, take a session and hold back its alerts;
 * only afterwards is it decided whether to render or to redirect to the login. The lists are
 * loaded after the link too, so a session just accepted is already counted as taken.
 */
#include "handlers/agent/agent_page.h"

#include <string>

#include "handlers/agent/agent_api.h"
#include "handlers/common/agent_access.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/agent_links.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_access.h"
#include "services/chat/session_store.h"
#include "services/visitors/visitor_lead.h"

namespace quendal {
namespace {

// The user a spent token may log in: active, the owner of the session's
// site and no administrator (a link travels through IM channels, and must
// not open an account that reaches every site).
std::optional<SessionUser> LinkLoginUser(Database& db, const AgentLinkLogin& login, int64_t session_id) {
  std::optional<SessionUser> user = LoadSessionUserByID(db, login.user_id);
  if (!user || user->role == kRoleAdministrator) return std::nullopt;
  // The token alone gives no access: its user must still pass the access rule for this session at
  // the time of the click.
  if (!CanAccessSession(db, ChatActorOf(*user), session_id)) return std::nullopt;
  return user;
}

// A session list of the page; one that cannot be read is logged and shown
// empty, and the console reloads it through the API.
nlohmann::json PageList(const Result<std::vector<DbRow>>& rows, std::string_view what) {
  if (!rows.ok()) {
    log::Info("agent page: " + std::string(what) + ": " + rows.error().message);
    return nlohmann::json::array();
  }
  return AgentPageRows(*rows);
}

}  // namespace

AgentDeepLinkResult ProcessAgentDeepLink(Database& db, Hub& hub, http::Response& w, const http::Request& r,
                                         std::optional<SessionUser> user) {
  const std::string token(text::TrimSpace(r.QueryValue("t")));
  const int64_t session_id = ParseWholeInt(text::TrimSpace(r.QueryValue("session_id")));
  // No token is spent on this path. The 0 also tells HandleAgentIndex to use the session_id text
  // of the query instead.
  if (token.empty() || session_id <= 0) return {std::move(user), 0};

  const int64_t now = ChatNow();
  // Spent before anyone looks at who is logged in, so a click by a logged-in user uses up the
  // token as well.
  const AgentLinkLogin login = ConsumeAgentLinkToken(db, token, session_id, now);
  // The session id still goes back, so a used link can open its session for a logged-in user, but
  // its action is not carried out.
  if (!login.ok) return {std::move(user), session_id};

  if (!user) {
    if (std::optional<SessionUser> linked = LinkLoginUser(db, login, session_id)) {
      // Puts the login cookies on the response, so it must run before the page is written.
      PerformLinkAutoLoginSession(db, w, r, linked->id, linked->username);
      RecordLinkAutoLoginEvent(db, session_id, linked->id, GetClientIP(r), now);
      // Moved only after the login and the event have read the id and name from it.
      user = std::move(linked);
    }
  }

  // Needed although LinkLoginUser checks access too: a user who was already logged in has not been
  // checked, and the token may name somebody else.
  if (user && CanAccessSession(db, ChatActorOf(*user), session_id)) {
    const std::string action(text::TrimSpace(r.QueryValue("action")));
    // The session goes to the user logged in now, not to the one the token names.
    if (action == "accept") {
      (void)AcceptSession(db, hub, session_id, user->id, now);
    } else if (action == "snooze") {
      (void)AcceptSession(db, hub, session_id, user->id, now);
      // Stored as a point in time, not a duration: now 1700000000 with a snooze of 600 seconds
      // gives 1700000600. It is set even when the accept before it failed.
      SetSessionIMSnooze(db, session_id, now + SessionTakeoverSnoozeSeconds(db, session_id));
    }
  }
  return {std::move(user), session_id};
}

// The same rows as in AgentSessionListItems but with other keys, such as visitor_label for
// visitor_name, so a column added to one list does not appear in the other by itself.
nlohmann::json AgentPageRows(const std::vector<DbRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const DbRow& row : rows) {
    const int64_t id = RowInt(row, "id");
    const int64_t created_at = RowInt(row, "created_at");
    // Name and colour are both derived from this one number, so the template needs no table of
    // levels.
    const int64_t level = RowInt(row, "lead_level");
    out.push_back({
        {"id", id},
        {"visitor_label", VisitorSessionLabel(id, RowText(row, "visitor_name"))},
        {"site_name", RowText(row, "site_name")},
        {"browser", RowText(row, "browser")},
        {"created_at", created_at},
        {"created_at_text", AgentListTimeText(created_at)},
        {"unread_agent", RowInt(row, "unread_agent")},
        {"lead_level_name", VisitorLeadLevelName(level)},
        {"lead_level_color", VisitorLeadLevelColor(level)},
        {"status", RowInt(row, "status")},
    });
  }
  return out;
}

void HandleAgentIndex(http::Request& r, http::Response& w, const RequestDeps& deps) {
  std::optional<SessionUser> current;
  // Having no login is not answered yet, because the deep link below may still provide one.
  if (std::optional<SessionLogin> login = GetSessionUser(deps.db, r)) current = login->user;
  AgentDeepLinkResult link = ProcessAgentDeepLink(deps.db, deps.hub, w, r, std::move(current));
  if (!link.user) {
    http::Redirect(r, w, LoginRedirectURL(r), 302);
    return;
  }
  const SessionUser& user = *link.user;
  // For "?session_id=12" without a token the link's id is 0 and the text "12" is taken from the
  // query unchanged. With a token, the parsed number is written out again.
  const std::string session_text = link.session_id > 0 ? std::to_string(link.session_id) : r.Query().Get("session_id");

  nlohmann::json data = {
      {"ActiveNav", "agent"},
      {"Queued", PageList(ListQueuedSessions(deps.db, ChatActorOf(user)), "queued sessions")},
      {"Mine", PageList(ListAgentActiveSessions(deps.db, user.id), "active sessions")},
      {"SessionID", session_text},
  };
  // The user may have been logged in by this very request's deep link, whose
  // cookies are only on the answer: the page record is given the user.
  TemplateData td = BaseTemplateData(deps.db, r, user, T("agent.index.title"), "agent", std::move(data));
  RenderHTML(w, "agent/index.html", td);
}

Status RegisterAgentRoutes(http::Router& router) {
  // The send route and its handler take their body cap from the same constant, so a new limit has
  // to be set there to keep both in step. The status of the binding goes back to the caller.
  return router.HandleAll({
      {"GET /agent", WithDeps(HandleAgentIndex)},
      {"GET /agent/", WithDeps(HandleAgentIndex)},
      {"GET /api/agent/session-lists", WithDeps(HandleAPIAgentSessionLists)},
      {"POST /api/agent/sessions/{id}/accept", WithDeps(HandleAPIAgentAccept)},
      {"GET /api/agent/sessions/{id}/messages", WithDeps(HandleAPIAgentMessages)},
      {"POST /api/agent/sessions/{id}/messages", WithDeps(HandleAPIAgentSend), {.max_body_bytes = kAgentSendBodyBytes}},
      {"GET /api/agent/sessions/{id}/visitor", WithDeps(HandleAPIAgentVisitor)},
  });
}

}  // namespace quendal
