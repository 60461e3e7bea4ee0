/*
 * Builds a new vector for a change and swaps the pointer to it under the mutex, so a list handed
 * out by Snapshot is never modified and keeps its sessions alive until the last holder lets go.
 */
#include "subscriber_set.h"

#include <algorithm>

namespace quendal::relay {

void SubscriberSet::Add(std::shared_ptr<RelaySession> subscriber) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<List>(*current_);
  next->push_back(std::move(subscriber));
  current_ = std::move(next);
}

void SubscriberSet::Remove(const RelaySession* subscriber) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = std::find_if(current_->begin(), current_->end(),
                               [subscriber](const auto& s) { return s.get() == subscriber; });
  // Leaving here keeps the current list, and the size() - 1 below can't wrap around on an empty
  // one.
  if (it == current_->end()) return;
  auto next = std::make_shared<List>();
  next->reserve(current_->size() - 1);
  for (const auto& s : *current_) {
    if (s.get() != subscriber) next->push_back(s);
  }
  current_ = std::move(next);
}

std::shared_ptr<const SubscriberSet::List> SubscriberSet::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

}  // namespace quendal::relay
