/*
 * Two factories build the clients, put 0 in the ids that belong to the other role and choose the
 * queue bound: 32 frames for a visitor, 64 for an agent. Nothing here registers a client with the
 * hub.
 */
#include "infra/ws/ws_client.h"

#include <utility>

namespace quendal {

std::string_view RoleName(WSRole role) { return role == WSRole::kAgent ? "agent" : "visitor"; }

std::shared_ptr<WSClient> WSClient::NewVisitor(std::shared_ptr<http::WebSocketConnection> conn, int64_t site_id,
                                               int64_t visitor_id, int64_t session_id) {
  // A negative session id becomes 0, so the client starts with either a real session or none.
  return std::make_shared<WSClient>(Key{}, std::move(conn), WSRole::kVisitor, 0, visitor_id, site_id,
                                    session_id > 0 ? session_id : 0, kVisitorSendFrames);
}

std::shared_ptr<WSClient> WSClient::NewAgent(std::shared_ptr<http::WebSocketConnection> conn, int64_t user_id,
                                             bool administrator) {
  return std::make_shared<WSClient>(Key{}, std::move(conn), WSRole::kAgent, user_id, 0, 0, 0, kAgentSendFrames,
                                    administrator);
}

// The administrator flag is kept only for agents, whatever the caller passes.
WSClient::WSClient(Key, std::shared_ptr<http::WebSocketConnection> conn, WSRole role, int64_t user_id,
                   int64_t visitor_id, int64_t site_id, int64_t session_id, std::size_t queue_frames,
                   bool administrator)
    : conn(std::move(conn)),
      role(role),
      user_id(user_id),
      visitor_id(visitor_id),
      site_id(site_id),
      administrator(administrator && role == WSRole::kAgent),
      send(queue_frames),
      session_id_(session_id) {}

}  // namespace quendal
