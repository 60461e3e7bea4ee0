/*
 * Runs the live-chat sockets of visitors and agents. Each handler identifies the caller and checks
 * the origin before it accepts the upgrade, then leaves a shared state object with the three
 * callbacks of the connection. Opening creates the client, registers it in the hub and starts its
 * writer; each message is parsed into a frame and passed to the visitor or agent reader; closing
 * undoes the registration. The readers store a message first and publish it from the stored row,
 * so the room sees what the database holds. Frames that do not parse or are refused are dropped
 * without an answer.
 */
#include "handlers/chat/ws_handlers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "handlers/common/agent_access.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "infra/ws/ws_client.h"
#include "infra/ws/ws_pump.h"
#include "infra/ws/ws_upgrader.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/chat/agent_presence.h"
#include "services/chat/chat_after_message.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_service_status.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_sites.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_access.h"
#include "services/chat/widget_chat.h"
#include "services/visitors/chat_visitors.h"

namespace quendal {
namespace {

constexpr std::string_view kUnauthorized = "unauthorized";

// ---- frames ----

int64_t SessionIDValue(const nlohmann::ordered_json& v) {
  // Unsigned values are tested first because is_number_integer is true for them too, and reading a
  // huge one as int64_t would not keep its value. Such a value is capped at the largest int64_t.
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
    // from_chars accepts a leading minus and stops at the first non-digit, so both ends are
    // checked here. "12" gives 12, while "-3", "12a", an empty text and a number too large for
    // int64_t give 0.
    if (s.empty() || s.front() < '0' || s.front() > '9' || ec != std::errc() || end != s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

// The stored message as every client receives it, published to the room;
// a row that cannot be read back is left to the clients' next reload.
void PublishStoredMessage(Database& db, Hub& hub, int64_t session_id, int64_t message_id, bool is_new_session,
                          int64_t owner_user_id) {
  if (std::optional<DbRow> row = LoadMessageRow(db, message_id)) {
    BroadcastNewMessage(hub, session_id, MessagePayload(*row), is_new_session, owner_user_id);
  }
}

// ---- connection state ----

// What a connection's three callbacks share. They run one after another
// (open, each message, close), so the fields need no lock. The database
// and hub are held for the connection's whole life.
struct VisitorSocket {
  std::shared_ptr<Database> db;
  // Not owned: the hub must outlive the connection.
  Hub* hub = nullptr;
  int64_t site_id = 0;
  int64_t owner_id = 0;  // the site's owner
  int64_t visitor_id = 0;
  std::string locale;  // the language of the upgrade request
  // Set when the socket opens and emptied when it closes; messages are ignored while it is empty.
  std::shared_ptr<WSClient> client;
  std::shared_ptr<WSWritePump> pump;
};

struct AgentSocket {
  std::shared_ptr<Database> db;
  Hub* hub = nullptr;
  SessionUser user;
  std::string locale;
  std::shared_ptr<WSClient> client;
  std::shared_ptr<WSWritePump> pump;
};

// Ends a connection: the socket closed, out of the hub. The state lets go
// of the client and its writer, which also hold the socket.
template <class State>
void CloseAndUnregister(State& s) {
  // The client is empty when the socket never opened or was already closed, so a repeated call
  // does nothing.
  if (s.client) {
    if (s.client->conn) s.client->conn->Close();
    s.hub->Unregister(s.client);
  }
  // The callbacks hold this state and the client holds the connection, so references left here
  // could keep them alive after the close.
  s.client.reset();
  s.pump.reset();
}

// ---- readers ----

void WSReadVisitor(VisitorSocket& s, const WSClientFrame& f) {
  if (f.type != "message.send") return;
  // The message's statements follow one another on one connection.
  DbConnectionScope one_connection;
  // Every tab of the visitor follows it into the session, this one included.
  Database& db = *s.db;
  Hub& hub = *s.hub;
  const int64_t now = ChatNow();
  // The session follows from the connection's own site and visitor; f.session_id is not read, so a
  // frame cannot choose another one. The two empty texts are the page url and referrer, which a
  // frame does not carry.
  const Result<VisitorChatSession> session = OpenVisitorChatSession(db, hub, s.site_id, s.visitor_id, "", "", now);
  if (!session.ok()) return;
  Result<int64_t> stored =
      InsertMessageTyped(db, session->id, SenderVisitor, s.visitor_id, kMsgTypeText, f.content, now);
  if (!stored.ok() || *stored < 1) return;
  PublishStoredMessage(db, hub, session->id, *stored, session->is_new, s.owner_id);
  // Called once the message has been published, so anything it sends comes after the message
  // itself.
  AfterVisitorMessage(db, hub, session->id, f.content, session->is_new, ChatNow);
}

void WSReadAgent(AgentSocket& s, const WSClientFrame& f) {
  Database& db = *s.db;
  Hub& hub = *s.hub;
  // Handled ahead of the session id check because a heartbeat carries no session.
  if (f.type == "heartbeat") {
    MarkAgentPresent(db, s.user.id, ChatNow());
    return;
  }
  if (f.session_id <= 0) return;
  const ChatActor actor = ChatActorOf(s.user);
  if (f.type == "message.send") {
    const int64_t now = ChatNow();
    // Checked for each message: having joined a session allows watching it, not writing into it.
    if (PrepareAgentSend(db, hub, actor, f.session_id, now) != AgentSendAccess::kAllowed) return;
    Result<int64_t> stored =
        InsertMessageTyped(db, f.session_id, SenderAgent, s.user.id, kMsgTypeText, f.content, now);
    if (!stored.ok() || *stored < 1) return;
    PublishStoredMessage(db, hub, f.session_id, *stored, false, AgentSessionOwner(db, actor, f.session_id));
    return;
  }
  if (f.type == "session.join") {
    // Without access the join is dropped silently and the client's rooms stay as they were.
    if (CanAccessSession(db, actor, f.session_id)) hub.JoinSession(s.client, f.session_id);
    return;
  }
  if (f.type == "session.accept") {
    if (!CanAccessSession(db, actor, f.session_id)) return;
    (void)AcceptSession(db, hub, f.session_id, s.user.id, ChatNow());
    hub.JoinSession(s.client, f.session_id);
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
  // This covers a bad "type" and a bad "payload" together. Inside the payload, fields are read as
  // raw JSON and fall back one by one: content 5 with session_id "7" gives an empty content and
  // session 7.
  if (!reader.ok()) return std::nullopt;
  nlohmann::ordered_json content;
  payload.Field("content", content);
  if (content.is_string()) frame.content = content.get<std::string>();
  nlohmann::ordered_json session;
  payload.Field("session_id", session);
  frame.session_id = SessionIDValue(session);
  return frame;
}

void HandleWSVisitor(http::Request& r, http::Response& w, const WebSocketDeps& deps) {
  // A missing source and a source with no database both leave db empty, which skips the site
  // lookup and ends in the 401 below.
  std::shared_ptr<Database> db = deps.database ? deps.database() : nullptr;
  const std::string token = r.QueryValue("visitor_token");
  const std::optional<SiteRecord> site = db ? GetSiteByKey(*db, r.QueryValue("site_key")) : std::nullopt;
  if (!site || token.empty()) {
    http::PlainError(w, kUnauthorized, 401);
    return;
  }
  auto state = std::make_shared<VisitorSocket>();
  state->db = std::move(db);
  state->hub = &deps.hub;
  state->site_id = RowInt(*site, "id");
  state->owner_id = RowInt(*site, "user_id");
  const Result<std::optional<int64_t>> visitor = FindVisitorByToken(*state->db, state->site_id, token);
  if (!visitor.ok()) {
    // A lookup that failed is a failure, not an unknown visitor.
    log::Info("ws visitor: lookup: " + visitor.error().message);
    http::PlainError(w, T("handlers.err_system"), 500);
    return;
  }
  if (!visitor->has_value()) {
    http::PlainError(w, kUnauthorized, 401);
    return;
  }
  state->visitor_id = **visitor;
  // The widget's HTTP calls and its socket follow one domain list: a page
  // outside the site's allowed domains cannot open the socket either.
  if (!WSUpgrader::VisitorOriginAllowed(r) || !WidgetOriginAllowed(r, *site)) {
    http::PlainError(w, "Forbidden", 403);
    return;
  }
  state->locale = CurrentLocale();

  // Each callback holds its own reference to the state, which therefore outlives this function;
  // the request, response and deps are not captured.
  http::WebSocketHandler ws;
  ws.on_open = [state](const std::shared_ptr<http::WebSocketConnection>& conn) {
    // The callback runs outside the upgrade request, so the language saved from that request is
    // set again while it runs.
    ScopedRequestLocale locale(state->locale);
    // A session that cannot be read leaves the connection in no room; the
    // first message puts it into the visitor's session.
    const Result<std::optional<int64_t>> open = GetOpenSession(*state->db, state->site_id, state->visitor_id);
    const int64_t session_id = open.ok() ? open->value_or(0) : 0;
    state->client = WSClient::NewVisitor(conn, state->site_id, state->visitor_id, session_id);
    state->hub->Register(state->client);
    // Messages that reach the client between its registration and this start wait in its send
    // queue, which the writer then drains.
    state->pump = WSWritePump::Start(state->client, *state->hub);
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

void HandleWSAgent(http::Request& r, http::Response& w, const WebSocketDeps& deps) {
  std::shared_ptr<Database> db = deps.database ? deps.database() : nullptr;
  std::optional<SessionLogin> login = db ? GetSessionUser(*db, r) : std::nullopt;
  if (!login) {
    http::PlainError(w, kUnauthorized, 401);
    return;
  }
  // The renewed cookies travel in the headers of the upgrade answer, so this must happen before
  // the socket is accepted. It also has to precede the move of login->user below.
  RenewAuthSession(*db, &w, r, login->user.id, login->user.username, login->meta.token, login->meta.expire_at);
  if (!WSUpgrader::AgentOriginAllowed(r)) {
    http::PlainError(w, "Forbidden", 403);
    return;
  }
  auto state = std::make_shared<AgentSocket>();
  state->db = std::move(db);
  state->hub = &deps.hub;
  state->user = std::move(login->user);
  state->locale = CurrentLocale();

  http::WebSocketHandler ws;
  ws.on_open = [state](const std::shared_ptr<http::WebSocketConnection>& conn) {
    ScopedRequestLocale locale(state->locale);
    // Presence is recorded first and the status pushed last, so that the status sent to the
    // widgets can take this agent into account.
    MarkAgentPresent(*state->db, state->user.id, ChatNow());
    state->client = WSClient::NewAgent(conn, state->user.id, state->user.role == kRoleAdministrator);
    state->hub->Register(state->client);
    state->pump = WSWritePump::Start(state->client, *state->hub);
    PushSiteSessionsServiceStatus(*state->db, *state->hub, state->user.id);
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
    // The client leaves the hub before the user is marked absent, and the push comes last so that
    // it follows the changed presence. The state's database and hub remain usable after the client
    // is released.
    CloseAndUnregister(*state);
    MarkAgentAbsent(*state->db, state->user.id);
    PushSiteSessionsServiceStatus(*state->db, *state->hub, state->user.id);
  };
  w.AcceptWebSocket(std::move(ws));
}

Status RegisterWebSocketRoutes(http::Router& router, const WebSocketDeps& deps) {
  // The lambdas copy deps, but its hub member is a reference, so the copies share one hub that
  // must live as long as the routes.
  return router.HandleAll({
      {"GET /ws/visitor", [deps](http::Request& r, http::Response& w) { HandleWSVisitor(r, w, deps); }},
      {"GET /ws/agent", [deps](http::Request& r, http::Response& w) { HandleWSAgent(r, w, deps); }},
  });
}

Status RegisterWebSocketRoutes(http::Router& router) {
  // GetDB is passed as a function and called for each upgrade, so a database opened after
  // registration serves later connections. The hub is fetched once, here.
  return RegisterWebSocketRoutes(router, WebSocketDeps{.database = GetDB, .hub = WSHub()});
}

}  // namespace quendal
