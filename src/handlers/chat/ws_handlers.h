// The two live-chat WebSockets: /ws/visitor for the widget on a customer's
// page (identified by the site key and visitor token of the query) and
// /ws/agent for the agent console (identified by the login cookies).
//
// Each accepted connection is registered in the hub, gets one writer that
// drains its send queue (WSWritePump), and has its incoming frames handled
// one at a time on the handler pool, in the language of the upgrade
// request. Incoming frames are {"type": text, "payload": object}; frames
// that do not fit, unknown types and refused operations are ignored without
// an error frame, and the connection stays open.
//
//   visitor  "message.send" {content}               a visitor message; opens
//                                                   a queued session when
//                                                   none is open
//   agent    "message.send" {session_id, content}   an agent message, under
//                                                   the agent send rule below
//            "session.join" {session_id}            watch that session
//            "session.accept" {session_id}          take it, then watch it
//            "heartbeat"                            presence in qd_agents
//
// An agent console marks its user present in qd_agents (MarkAgentPresent,
// last heartbeat now) when it connects and on each heartbeat, and absent
// when it goes; each time the widgets of the user's open sessions are sent
// the service status.
//
// A connection works for its whole life on the database in force when it
// was upgraded (it holds that handle), and on the hub of its registration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/common/auth_session.h"
#include "handlers/common/route_deps.h"
#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// What the socket routes work with: the database for each new connection
// (empty while there is none) and the hub the connections register in.
struct WebSocketDeps {
  DatabaseSource database;
  Hub& hub;
};

// GET /ws/visitor?site_key=…&visitor_token=…: 401 "unauthorized" (plain
// text) without a database, for an unknown site key, an empty token or no
// visitor of that site with exactly that token; 403 "Forbidden" for an
// origin the site's domain list refuses; otherwise upgrades.
void HandleWSVisitor(http::Request& r, http::Response& w, const WebSocketDeps& deps);

// GET /ws/agent: 401 "unauthorized" without a database or a login. Renews
// the login (the cookies ride on the 101 answer), then upgrades only a
// request without an Origin header or one whose Origin names the request's
// Host; any other gets 403 "Forbidden".
void HandleWSAgent(http::Request& r, http::Response& w, const WebSocketDeps& deps);

// Binds GET /ws/visitor and GET /ws/agent with `deps`.
Status RegisterWebSocketRoutes(http::Router& router, const WebSocketDeps& deps);
// The same with the process's database handle (read for every upgrade) and
// hub.
Status RegisterWebSocketRoutes(http::Router& router);

// One frame from a client, as the readers see it.
struct WSClientFrame {
  std::string type;
  std::string content;     // payload.content when it is a JSON string, else ""
  int64_t session_id = 0;  // payload.session_id: a JSON number (fraction
                           // dropped) or a text of decimal digits; else 0
};

// Reads a frame: a JSON object whose "type" is a text and whose "payload"
// is an object (absent or null counts as empty); keys match exactly or
// without regard to letter case, others are ignored. Nothing when the text
// is not such an object.
std::optional<WSClientFrame> ParseWSClientFrame(std::string_view text);


}  // namespace quendal
