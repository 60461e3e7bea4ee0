/*
 * Tracks live WebSocket connections and passes frames to a session room, to all agents, or to the
 * agents concerned with one owner. Register enters a client in the owning map and in indexes of
 * raw pointers for rooms, agents and visitors; Unregister takes it out of them under the exclusive
 * lock before the hub's reference goes. Broadcasts push under the shared lock, which keeps those
 * pointers valid, and run the collected wakeups after releasing it.
 */
#include "infra/ws/hub.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

namespace quendal {
namespace {

// Removes one element from an unordered list by swapping the last into its place.
void EraseUnordered(std::vector<WSClient*>& list, WSClient* c) {
  // Removing B from [A, B, C, D] leaves [A, D, C]; a client that is not in the list changes
  // nothing.
  auto it = std::find(list.begin(), list.end(), c);
  if (it == list.end()) return;
  *it = list.back();
  list.pop_back();
}

// Called with no hub lock held, so a hook may call back into the hub without deadlocking on its
// mutex.
void RunWakeups(const std::vector<SendQueue::Wakeup>& wakeups) {
  for (const auto& hook : wakeups) (*hook)();
}

}  // namespace

std::size_t Hub::VisitorKeyHash::operator()(const VisitorKey& k) const {
  const std::size_t a = std::hash<int64_t>{}(k.site_id);
  const std::size_t b = std::hash<int64_t>{}(k.visitor_id);
  // A plain XOR would give the ids (1, 2) and (2, 1) the same hash; mixing in shifted bits of the
  // site hash makes their order count.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Hub::Hub() = default;
Hub::~Hub() = default;

// The caller holds the exclusive lock, and the client must not be in a room already. An id of zero
// or less is recorded without making a room entry.
void Hub::AddToRoom(WSClient* c, int64_t session_id) {
  c->session_id_ = session_id;
  if (session_id > 0) rooms_[session_id].push_back(c);
}

void Hub::RemoveFromRoom(WSClient* c) {
  if (c->session_id_ > 0) {
    auto room = rooms_.find(c->session_id_);
    if (room != rooms_.end()) {
      EraseUnordered(room->second, c);
      // Dropping an empty room keeps RoomCount to occupied rooms and stops the map from growing
      // with past sessions.
      if (room->second.empty()) rooms_.erase(room);
    }
  }
  c->session_id_ = 0;
}

void Hub::MoveToRoom(WSClient* c, int64_t session_id) {
  if (c->session_id_ == session_id) return;
  RemoveFromRoom(c);
  AddToRoom(c, session_id);
}

void Hub::Register(const std::shared_ptr<WSClient>& c) {
  if (!c) return;
  std::unique_lock lock(mu_);
  // Checked under the lock, so a racing Unregister either sees the client
  // registered (and removes it) or keeps it from being registered.
  if (c->registered_ || c->close_once_.load()) return;
  c->registered_ = true;
  clients_.emplace(c.get(), c);
  AddToRoom(c.get(), c->session_id_);
  if (c->IsAgent()) {
    // The slot is the index the client is about to get, 3 when three agents are present, and lets
    // Unregister find it without a search.
    c->agent_slot_ = agents_.size();
    agents_.push_back(c.get());
    ++agent_connections_[c->user_id];
  } else {
    visitor_connections_[VisitorKey{c->site_id, c->visitor_id}].push_back(c.get());
  }
}

void Hub::Unregister(const std::shared_ptr<WSClient>& c) {
  // The first call does the work and later ones return at once. The flag is also set for a client
  // that was never registered, which bars it from registering afterwards.
  if (!c || c->close_once_.exchange(true)) return;
  std::shared_ptr<WSClient> held;  // the hub's reference, dropped outside the lock
  {
    std::unique_lock lock(mu_);
    if (c->registered_) {
      c->registered_ = false;
      RemoveFromRoom(c.get());
      if (c->IsAgent()) {
        // The last agent fills the gap and takes over its slot number; a leaving agent that is
        // itself last is assigned to itself and then popped.
        WSClient* last = agents_.back();
        agents_[c->agent_slot_] = last;
        last->agent_slot_ = c->agent_slot_;
        agents_.pop_back();
        auto users = agent_connections_.find(c->user_id);
        if (users != agent_connections_.end() && --users->second == 0) agent_connections_.erase(users);
      } else {
        auto tabs = visitor_connections_.find(VisitorKey{c->site_id, c->visitor_id});
        if (tabs != visitor_connections_.end()) {
          EraseUnordered(tabs->second, c.get());
          if (tabs->second.empty()) visitor_connections_.erase(tabs);
        }
      }
      auto entry = clients_.find(c.get());
      if (entry != clients_.end()) {
        held = std::move(entry->second);
        clients_.erase(entry);
      }
    }
  }
  // Also reached for a client that was not registered, so its queue is closed either way, and
  // without holding up the hub.
  c->send.Close();
}

void Hub::JoinVisitorSession(int64_t site_id, int64_t visitor_id, int64_t session_id) {
  if (site_id < 1 || visitor_id < 1 || session_id < 1) return;
  {
    // Every message of a visitor comes here; mostly its tabs are in that
    // room already, which the read lock can tell without holding up the
    // broadcasts.
    std::shared_lock lock(mu_);
    auto tabs = visitor_connections_.find(VisitorKey{site_id, visitor_id});
    if (tabs == visitor_connections_.end()) return;
    if (std::all_of(tabs->second.begin(), tabs->second.end(),
                    [session_id](const WSClient* c) { return c->session_id_ == session_id; })) {
      return;
    }
  }
  std::unique_lock lock(mu_);
  // The tabs are looked up again because connections may have come or gone between the two locks.
  auto tabs = visitor_connections_.find(VisitorKey{site_id, visitor_id});
  if (tabs == visitor_connections_.end()) return;
  for (WSClient* c : tabs->second) MoveToRoom(c, session_id);
}

void Hub::JoinSession(const std::shared_ptr<WSClient>& c, int64_t session_id) {
  if (!c) return;
  std::unique_lock lock(mu_);
  if (!c->registered_) return;
  // An id of zero or less takes the client out of its room without putting it in another.
  MoveToRoom(c.get(), session_id > 0 ? session_id : 0);
}

void Hub::BroadcastSession(int64_t session_id, std::string_view frame) {
  if (session_id < 1) return;
  std::vector<SendQueue::Wakeup> wakeups;
  {
    std::shared_lock lock(mu_);
    auto room = rooms_.find(session_id);
    if (room == rooms_.end()) return;
    // Several broadcasts can hold the shared lock at once, so TryPush has to cope with concurrent
    // calls on one queue.
    for (WSClient* c : room->second) c->send.TryPush(frame, &wakeups);
  }
  RunWakeups(wakeups);
}

void Hub::BroadcastAgents(std::string_view frame) {
  std::vector<SendQueue::Wakeup> wakeups;
  {
    std::shared_lock lock(mu_);
    for (WSClient* c : agents_) c->send.TryPush(frame, &wakeups);
  }
  RunWakeups(wakeups);
}

void Hub::BroadcastSiteAgents(int64_t owner_user_id, std::string_view frame) {
  std::vector<SendQueue::Wakeup> wakeups;
  {
    std::shared_lock lock(mu_);
    for (WSClient* c : agents_) {
      // An owner id of zero or less reaches administrators alone, even if an agent carries the
      // same user_id.
      if (c->administrator || (owner_user_id > 0 && c->user_id == owner_user_id)) c->send.TryPush(frame, &wakeups);
    }
  }
  RunWakeups(wakeups);
}

bool Hub::IsAgentOnline(int64_t user_id) const {
  if (user_id < 1) return false;
  std::shared_lock lock(mu_);
  // Unregister erases a user's count when it reaches zero, so the presence of an entry is enough.
  return agent_connections_.contains(user_id);
}

int64_t Hub::SessionOf(const WSClient& c) const {
  std::shared_lock lock(mu_);
  // A client can carry a session id before Register puts it in a room, so the id counts only while
  // it is registered.
  return c.registered_ ? c.session_id_ : 0;
}

std::size_t Hub::RoomSize(int64_t session_id) const {
  std::shared_lock lock(mu_);
  auto room = rooms_.find(session_id);
  return room == rooms_.end() ? 0 : room->second.size();
}

std::size_t Hub::RoomCount() const {
  std::shared_lock lock(mu_);
  return rooms_.size();
}

std::size_t Hub::ConnectionCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

Hub& WSHub() {
  // Built on first use, and just once even when several threads arrive together.
  static Hub hub;
  return hub;
}

}  // namespace quendal
