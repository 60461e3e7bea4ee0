// The receiving side of a fan-out measurement, shared by the server and
// the relay: each worker counts the session.updated frames with is_new
// true that its sockets receive (per session id: how many, and the last
// time), and tells the control thread once all of its sockets have one;
// the control thread matches that with the broadcasts it started.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "io_pool.h"

namespace quendal::loadgen {

class FanoutTracker;

// One worker's count; used on that worker's thread.
class FanoutCounter {
 public:
  explicit FanoutCounter(FanoutTracker& tracker) : tracker_(tracker) {}

  void AddSocket() { ++sockets_; }  // set-up, before any frame
  std::size_t sockets() const { return sockets_; }

  void OnFrame(std::string_view frame);

  // Frames received for `id` (one per socket at most) and the ones beyond.
  std::size_t Received(int64_t id) const;
  int64_t extra() const { return extra_; }

 private:
  struct Seen {
    std::size_t count = 0;
    int64_t last_ns = 0;
  };
  FanoutTracker& tracker_;
  std::size_t sockets_ = 0;
  std::unordered_map<int64_t, Seen> seen_;
  int64_t extra_ = 0;
};

// Lives on the control thread.
class FanoutTracker {
 public:
  using Done = std::function<void(bool complete, int64_t last_ns)>;

  // `counting_workers`: the workers that have sockets.
  FanoutTracker(Worker& control, std::size_t counting_workers);

  // Any thread: one worker's sockets all have broadcast `id`.
  void WorkerDone(int64_t id, int64_t last_ns);

  // Control thread: `done` runs once, when every worker is done with `id`
  // or `timeout_seconds` after this call.
  void Await(int64_t id, double timeout_seconds, Done done);

 private:
  struct Entry {
    std::size_t workers_done = 0;
    int64_t last_ns = 0;
    bool settled = false;
    Done done;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  void Settle(Entry& e, bool complete);

  Worker& control_;
  std::size_t counting_workers_;
  std::unordered_map<int64_t, Entry> entries_;
};

}  // namespace quendal::loadgen
