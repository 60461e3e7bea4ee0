#include "handlers/chat/ws_handlers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "handlers/common/agent_access.h"
#include "handlers/widget/widget_api.h"
#include "infra/ws/ws_pump.h"
#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "infra/i18n/request_locale.h"
#include "infra/ws/ws_client.h"
#include "infra/ws/ws_upgrader.h"
#include "platform/json.h"
#include "services/chat/chat_after_message.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_service_status.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_sites.h"
#include "services/chat/chat_types.h"
#include "services/visitors/chat_visitors.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr std::string_view kUnauthorized = "unauthorized";

// ---- frames ----

int64_t SessionIDValue(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Beyond the range no session has that id.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || s.front() < '0' || s.front() > '9' || ec != std::errc() || end != s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

// ---- qd_agents presence ----

void SetAgentOnline(int64_t user_id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return;
  (void)db->UpdatePrepared("UPDATE qd_agents SET status = 1, last_heartbeat_at = ? WHERE user_id = ?",
                           {ChatNow(), user_id});
}

void SetAgentOffline(int64_t user_id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return;
  (void)db->UpdatePrepared("UPDATE qd_agents SET status = 0 WHERE user_id = ?", {user_id});
}

// The stored message as every client receives it, published to the room;
// a row that cannot be read back is left to the clients' next reload.
void PublishStoredMessage(int64_t session_id, int64_t message_id, bool is_new_session, int64_t owner_user_id) {
  if (std::optional<DbRow> row = LoadMessageRow(message_id)) {
    BroadcastNewMessage(session_id, MessagePayload(*row), is_new_session, owner_user_id);
  }
}

// ---- connection state ----

// What a connection's three callbacks share. They run one after another
// (open, each message, close), so the fields need no lock.
struct VisitorSocket {
  int64_t site_id = 0;
  int64_t owner_id = 0;  // the site's owner
  int64_t visitor_id = 0;
  std::string locale;  // the language of the upgrade request
  std::shared_ptr<WSClient> client;
  std::shared_ptr<WSWritePump> pump;
};

struct AgentSocket {
  SessionUser user;
  std::string locale;
  std::shared_ptr<WSClient> client;
  std::shared_ptr<WSWritePump> pump;
};

// Ends a connection: the socket closed, out of the hub. The state lets go
// of the client and its writer, which also hold the socket.
template <class State>
void CloseAndUnregister(State& s) {
  if (s.client) {
    if (s.client->Conn) s.client->Conn->Close();
    WSHub().Unregister(s.client);
  }
  s.client.reset();
  s.pump.reset();
}

// ---- readers ----

void WSReadVisitor(VisitorSocket& s, const WSClientFrame& f) {
  if (f.type != "message.send") return;
  // The message's statements follow one another on one connection.
  DbConnectionScope one_connection;
  // Every tab of the visitor follows it into the session, this one included.
  const std::optional<VisitorChatSession> session = OpenVisitorChatSession(s.site_id, s.visitor_id, "", "");
  if (!session) return;
  Result<int64_t> stored = InsertMessageTyped(session->id, SenderVisitor, s.visitor_id, kMsgTypeText, f.content);
  if (!stored.ok() || *stored < 1) return;
  PublishStoredMessage(session->id, *stored, session->is_new, s.owner_id);
  AfterVisitorMessage(session->id, f.content, session->is_new);
}

void WSReadAgent(AgentSocket& s, const WSClientFrame& f) {
  if (f.type == "heartbeat") {
    SetAgentOnline(s.user.ID);
    return;
  }
  if (f.session_id <= 0) return;
  if (f.type == "message.send") {
    if (PrepareAgentSend(s.user, f.session_id) != AgentSendAccess::kAllowed) return;
    Result<int64_t> stored = InsertMessageTyped(f.session_id, SenderAgent, s.user.ID, kMsgTypeText, f.content);
    if (!stored.ok() || *stored < 1) return;
    PublishStoredMessage(f.session_id, *stored, false, AgentSessionOwner(s.user, f.session_id));
    return;
  }
  if (f.type == "session.join") {
    if (AgentCanAccessSession(s.user, f.session_id)) WSHub().JoinSession(s.client, f.session_id);
    return;
  }
  if (f.type == "session.accept") {
    if (!AgentCanAccessSession(s.user, f.session_id)) return;
    (void)AcceptSession(f.session_id, s.user.ID);
    WSHub().JoinSession(s.client, f.session_id);
  }
}

}  // namespace

std::optional<WSClientFrame> ParseWSClientFrame(std::string_view text) {
  Result<nlohmann::ordered_json> doc = json::Parse(text, text.size());
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  json::ObjectReader reader(std::move(*doc));
  WSClientFrame frame;
  reader.Field("type", frame.type);
  json::ObjectReader payload = reader.Object("payload");
  if (!reader.ok()) return std::nullopt;
  nlohmann::ordered_json content;
  payload.Field("content", content);
  if (content.is_string()) frame.content = content.get<std::string>();
  nlohmann::ordered_json session;
  payload.Field("session_id", session);
  frame.session_id = SessionIDValue(session);
  return frame;
}


void HandleWSVisitor(http::Request& r, http::Response& w) {
  const std::string token = r.QueryValue("visitor_token");
  const std::shared_ptr<Database> db = GetDB();
  const std::optional<SiteRecord> site = db ? GetSiteByKey(*db, r.QueryValue("site_key")) : std::nullopt;
  if (!site || token.empty()) {
    http::PlainError(w, kUnauthorized, 401);
    return;
  }
  auto state = std::make_shared<VisitorSocket>();
  state->site_id = RowInt(*site, "id");
  state->owner_id = RowInt(*site, "user_id");
  state->visitor_id = FindVisitorByToken(state->site_id, token);
  if (state->visitor_id < 1) {
    http::PlainError(w, kUnauthorized, 401);
    return;
  }
  // The widget's HTTP calls and its socket follow one domain list: a page
  // outside the site's allowed domains cannot open the socket either.
  if (!WSUpgrader::VisitorOriginAllowed(r) || !WidgetOriginAllowed(r, *site)) {
    http::PlainError(w, "Forbidden", 403);
    return;
  }
  state->locale = CurrentLocale();

  http::WebSocketHandler ws;
  ws.on_open = [state](const std::shared_ptr<http::WebSocketConnection>& conn) {
    ScopedRequestLocale locale(state->locale);
    const int64_t open = GetOpenSession(state->site_id, state->visitor_id);
    state->client = WSClient::NewVisitor(conn, state->site_id, state->visitor_id, open > 0 ? open : 0);
    WSHub().Register(state->client);
    state->pump = StartWritePump(state->client);
  };
  ws.on_message = [state](const std::shared_ptr<http::WebSocketConnection>&, std::string message) {
    if (!state->client) return;
    const std::optional<WSClientFrame> frame = ParseWSClientFrame(message);
    if (!frame) return;
    ScopedRequestLocale locale(state->locale);
    WSReadVisitor(*state, *frame);
  };
  ws.on_close = [state] { CloseAndUnregister(*state); };
  w.AcceptWebSocket(std::move(ws));
}

void HandleWSAgent(http::Request& r, http::Response& w) {
  std::optional<SessionLogin> login = GetSessionUser(r);
  if (!login) {
    http::PlainError(w, kUnauthorized, 401);
    return;
  }
  RenewAuthSession(&w, r, login->user.ID, login->user.Username, login->meta.token, login->meta.expire_at);
  if (!WSUpgrader::AgentOriginAllowed(r)) {
    http::PlainError(w, "Forbidden", 403);
    return;
  }
  auto state = std::make_shared<AgentSocket>();
  state->user = std::move(login->user);
  state->locale = CurrentLocale();

  http::WebSocketHandler ws;
  ws.on_open = [state](const std::shared_ptr<http::WebSocketConnection>& conn) {
    ScopedRequestLocale locale(state->locale);
    SetAgentOnline(state->user.ID);
    state->client = WSClient::NewAgent(conn, state->user.ID, state->user.Role == kRoleAdministrator);
    WSHub().Register(state->client);
    state->pump = StartWritePump(state->client);
    PushSiteSessionsServiceStatus(state->user.ID);
  };
  ws.on_message = [state](const std::shared_ptr<http::WebSocketConnection>&, std::string message) {
    if (!state->client) return;
    const std::optional<WSClientFrame> frame = ParseWSClientFrame(message);
    if (!frame) return;
    ScopedRequestLocale locale(state->locale);
    WSReadAgent(*state, *frame);
  };
  ws.on_close = [state] {
    ScopedRequestLocale locale(state->locale);
    CloseAndUnregister(*state);
    SetAgentOffline(state->user.ID);
    PushSiteSessionsServiceStatus(state->user.ID);
  };
  w.AcceptWebSocket(std::move(ws));
}

Status RegisterWebSocketRoutes(http::Router& router) {
  return router.HandleAll({{"GET /ws/visitor", HandleWSVisitor}, {"GET /ws/agent", HandleWSAgent}});
}

}  // namespace quendal
