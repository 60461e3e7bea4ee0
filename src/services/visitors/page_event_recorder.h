// Stores page events off the request's path: Record puts an event on a
// bounded queue and returns at once; one worker thread of the recorder
// stores the events in order with InsertVisitorEvent. So a widget call that
// brings a page view does not wait for the event table.
//
// An event that finds the queue full is dropped and counted, and a failed
// insert is dropped too: a lost page event never disturbs the widget.
// Events still queued when the recorder is destroyed are stored first.
//
// Thread-safety: Record may be called from any thread at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "infra/db/database.h"
#include "services/visitors/visitor_events.h"

namespace quendal {

// Events waiting to be stored, at most.
inline constexpr std::size_t kPageEventQueueLimit = 10000;

class PageEventRecorder {
 public:
  // `db` gives the database of each insert (the process's handle as it is
  // then; an empty one drops the event).
  explicit PageEventRecorder(std::function<std::shared_ptr<Database>()> db,
                             std::size_t capacity = kPageEventQueueLimit);
  ~PageEventRecorder();
  PageEventRecorder(const PageEventRecorder&) = delete;
  PageEventRecorder& operator=(const PageEventRecorder&) = delete;

  // Queues the event; false (and counted as dropped) when the queue is full.
  bool Record(VisitorEvent event);

  // Waits until every event queued before the call has been handled.
  void Drain();

  // Events dropped so far: queue full, no database, or a failed insert.
  int64_t dropped() const;

 private:
  void Run();

  std::function<std::shared_ptr<Database>()> db_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<VisitorEvent> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  int64_t dropped_ = 0;
  std::thread worker_;
};

}  // namespace quendal
