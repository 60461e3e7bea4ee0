// The subscribers that frames go to, as copy-on-write snapshots: a broadcast
// takes the current list under a short lock and walks it without one, so
// publishers on many threads never wait for each other while sending.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace quendal::relay {

class RelaySession;

class SubscriberSet {
 public:
  using List = std::vector<std::shared_ptr<RelaySession>>;

  SubscriberSet() : current_(std::make_shared<const List>()) {}
  SubscriberSet(const SubscriberSet&) = delete;
  SubscriberSet& operator=(const SubscriberSet&) = delete;

  void Add(std::shared_ptr<RelaySession> subscriber);
  // Does nothing for a session that is not in the set.
  void Remove(const RelaySession* subscriber);
  // The list at this moment; later changes make a new list.
  std::shared_ptr<const List> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const List> current_;
};

}  // namespace quendal::relay
