// One live WebSocket connection as the hub knows it: who is at the other end,
// which chat session's room it is in, and its bounded queue of frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "infra/ws/send_queue.h"
#include "platform/http/http_types.h"

namespace quendal {

// Frames a connection may have waiting before further ones are dropped.
inline constexpr std::size_t kVisitorSendFrames = 32;
inline constexpr std::size_t kAgentSendFrames = 64;

enum class WSRole { kVisitor, kAgent };

// "visitor" or "agent".
std::string_view RoleName(WSRole role);

class Hub;

class WSClient {
  struct Key {};  // only the factories below construct clients

 public:
  // A widget's connection: in the room of `session_id` once registered
  // (0 = the visitor has no open session, no room). `conn` may be null for a
  // client that is only a queue (tests, benchmarks).
  static std::shared_ptr<WSClient> NewVisitor(std::shared_ptr<http::WebSocketConnection> conn, int64_t site_id,
                                              int64_t visitor_id, int64_t session_id);
  // An agent console's connection; in no room until it joins one.
  // `administrator`: the user reaches every site's sessions.
  static std::shared_ptr<WSClient> NewAgent(std::shared_ptr<http::WebSocketConnection> conn, int64_t user_id,
                                            bool administrator = false);

  WSClient(Key, std::shared_ptr<http::WebSocketConnection> conn, WSRole role, int64_t user_id, int64_t visitor_id,
           int64_t site_id, int64_t session_id, std::size_t queue_frames, bool administrator = false);
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Read by the connection's reader, written only by its writer.
  const std::shared_ptr<http::WebSocketConnection> conn;
  const WSRole role;
  const int64_t user_id;     // the agent's user id; 0 for a visitor
  const int64_t visitor_id;  // the visitor's id; 0 for an agent
  const int64_t site_id;     // the visitor's site id; 0 for an agent
  const bool administrator;  // an agent connection of the administrator
  // Filled by broadcasts, drained by the connection's writer, closed by
  // Hub::Unregister.
  SendQueue send;

  bool IsAgent() const { return role == WSRole::kAgent; }
  bool IsVisitor() const { return role == WSRole::kVisitor; }

 private:
  friend class Hub;

  // The session whose room the connection is in (0 = none). Set by the
  // factory before registration; afterwards read and changed only by the
  // hub, under its lock (Hub::SessionOf reads it).
  int64_t session_id_;
  // Set by the first Unregister: the client is never registered again.
  std::atomic<bool> close_once_{false};
  // Hub bookkeeping, guarded by the hub's lock.
  bool registered_ = false;
  std::size_t agent_slot_ = 0;  // index in the hub's agent list
};

}  // namespace quendal
