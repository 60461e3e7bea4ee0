// One io_context per thread. Connections are spread over the contexts, so
// that each thread runs its own connections' handlers and threads meet only
// where a publisher hands a frame to a subscriber of another thread.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "beast.h"

namespace quendal::relay {

class IoPool {
 public:
  explicit IoPool(unsigned threads);
  // Stops and joins the threads, then destroys the contexts in order (see
  // the definition).
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The context of the listener and the signals.
  net::io_context& first() { return *contexts_.front(); }
  // The context for the next connection, round-robin. Called by the
  // listener only (one strand).
  net::io_context& next();

  // Runs every context but the first on a thread of its own and the first
  // on the calling thread; returns once Stop was called and every thread
  // has finished.
  void Run();
  // Safe from any handler.
  void Stop();

 private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace quendal::relay
