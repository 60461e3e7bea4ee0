// The load generator's I/O threads: each runs an io_context of its own, and
// every connection lives on exactly one of them, so a connection's state is
// only ever touched by its own thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "pacer.h"

namespace quendal::loadgen {

class Worker {
 public:
  Worker(int index, std::size_t connect_slots);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  int index() const { return index_; }
  boost::asio::io_context& io() { return io_; }
  Pacer& pacer() { return pacer_; }

  template <class F>
  void Post(F&& f) {
    boost::asio::post(io_, std::forward<F>(f));
  }

  // Ends the loop and joins the thread; handlers still queued never run.
  void Stop();

 private:
  int index_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  Pacer pacer_;
  std::thread thread_;
};

class IoPool {
 public:
  // `threads` workers sharing `connect_concurrency` set-up slots.
  IoPool(int threads, int connect_concurrency);

  std::size_t size() const { return workers_.size(); }
  Worker& operator[](std::size_t i) { return *workers_[i]; }
  // The worker that item `i` of a round-robin spread lives on.
  Worker& For(std::size_t i) { return *workers_[i % workers_.size()]; }

  // Runs fn(worker) on every worker's thread and waits until all are done.
  template <class F>
  void RunOnAll(F fn) {
    std::latch done(static_cast<std::ptrdiff_t>(workers_.size()));
    for (auto& w : workers_) {
      w->Post([&fn, &done, &w] {
        fn(*w);
        done.count_down();
      });
    }
    done.wait();
  }

  void Stop();

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace quendal::loadgen
