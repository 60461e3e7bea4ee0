// The registry of the process's live WebSocket connections: every visitor
// and agent connection, and one room per chat session.
//
// The hub never touches a socket. Broadcasts copy a ready-made frame into
// the send queue of each recipient without waiting (a full queue drops the
// frame for that connection only); each connection's writer drains its own
// queue (see SendQueue). One readers-writer lock guards the set, the rooms
// and every registered connection's session id: Register, Unregister and the
// joins take it for writing, broadcasts and IsAgentOnline for reading, so
// broadcasts run in parallel. Writers' wake-up hooks run after the lock is
// released.
//
// Once Unregister has begun for a connection it is in no set and no room,
// its queue is closed, and it is never registered again: nothing more is
// delivered to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/ws/ws_client.h"

namespace quendal {

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Adds the connection to the set and, when its session id is above 0, to
  // that session's room. The hub keeps the client alive until Unregister.
  // Null, an already registered or an unregistered client: nothing happens.
  void Register(const std::shared_ptr<WSClient>& c);

  // Takes the connection out of the set and its room (deleting a room left
  // empty), then closes its queue, which ends its writer once drained. Only
  // the first call for a client does anything; null does nothing.
  void Unregister(const std::shared_ptr<WSClient>& c);

  // Moves every registered widget connection of one visitor (same site and
  // visitor ids) into the room of `session_id`. Nothing when any id is
  // below 1.
  void JoinVisitorSession(int64_t site_id, int64_t visitor_id, int64_t session_id);

  // Moves one registered connection into the room of `session_id`; 0 takes
  // it out of its room into none. Unregistered connections stay out.
  void JoinSession(const std::shared_ptr<WSClient>& c, int64_t session_id);

  // Offers `frame` to every connection in the session's room.
  void BroadcastSession(int64_t session_id, std::string_view frame);

  // Offers `frame` to every registered agent connection.
  void BroadcastAgents(std::string_view frame);

  // Offers `frame` to the agent connections that may see a site's sessions:
  // those of its owner (`owner_user_id`) and of administrators.
  void BroadcastSiteAgents(int64_t owner_user_id, std::string_view frame);

  // True while an agent connection of that user is registered; false for
  // user ids below 1.
  bool IsAgentOnline(int64_t user_id) const;

  // The session whose room the connection is in (0 for none, and for a
  // client that is not registered).
  int64_t SessionOf(const WSClient& c) const;
  // Connections in the session's room (0 when it has no room).
  std::size_t RoomSize(int64_t session_id) const;
  std::size_t RoomCount() const;
  std::size_t ConnectionCount() const;

 private:
  struct VisitorKey {
    int64_t site_id;
    int64_t visitor_id;
    bool operator==(const VisitorKey&) const = default;
  };
  struct VisitorKeyHash {
    std::size_t operator()(const VisitorKey& k) const;
  };

  // All of these need the write lock.
  void AddToRoom(WSClient* c, int64_t session_id);
  void RemoveFromRoom(WSClient* c);  // out of the room of c->session_id, if any
  void MoveToRoom(WSClient* c, int64_t session_id);

  mutable std::shared_mutex mu_;
  std::unordered_map<const WSClient*, std::shared_ptr<WSClient>> clients_;
  std::unordered_map<int64_t, std::vector<WSClient*>> rooms_;   // never holds an empty room
  std::vector<WSClient*> agents_;                               // c->agent_slot_ is c's index
  std::unordered_map<int64_t, std::size_t> agent_connections_;  // user id -> registered agent connections
  std::unordered_map<VisitorKey, std::vector<WSClient*>, VisitorKeyHash> visitor_connections_;
};

// The one hub of the process, created empty on first use.
Hub& WSHub();

}  // namespace quendal
