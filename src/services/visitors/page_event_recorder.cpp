/*
 * Passes events from calling threads to one worker through a queue under a mutex; the worker
 * stores each event with the lock released, so Record does not wait for an insert.
 */
#include "services/visitors/page_event_recorder.h"

#include <utility>

namespace quendal {

// The worker uses the mutex and the queue at once, so worker_ must stay the last member declared.
PageEventRecorder::PageEventRecorder(std::function<std::shared_ptr<Database>()> db, std::size_t capacity)
    : db_(std::move(db)), capacity_(capacity), worker_([this] { Run(); }) {}

PageEventRecorder::~PageEventRecorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

bool PageEventRecorder::Record(VisitorEvent event) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(event));
  }
  wake_.notify_one();
  return true;
}

void PageEventRecorder::Drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

int64_t PageEventRecorder::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void PageEventRecorder::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    VisitorEvent event = std::move(queue_.front());
    queue_.pop_front();
    // Marks an event that has left the queue but is not stored yet; without it Drain would return
    // too early.
    busy_ = true;
    lock.unlock();
    const std::shared_ptr<Database> db = db_ ? db_() : nullptr;
    const bool stored = db && InsertVisitorEvent(*db, event).ok();
    lock.lock();
    busy_ = false;
    if (!stored) ++dropped_;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace quendal
