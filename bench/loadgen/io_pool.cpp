/*
 * Starts one event loop thread per worker and shares the connect slots among them.
 */
#include "io_pool.h"

namespace quendal::loadgen {

Worker::Worker(int index, std::size_t connect_slots)
    : index_(index), guard_(boost::asio::make_work_guard(io_)), pacer_(io_, connect_slots) {
  // Started last, when the loop, guard and pacer exist; the guard keeps run() from returning while
  // idle.
  thread_ = std::thread([this] { io_.run(); });
}

Worker::~Worker() { Stop(); }

void Worker::Stop() {
  // Makes a repeated Stop, such as the destructor's, harmless.
  if (!thread_.joinable()) return;
  guard_.reset();
  io_.stop();
  thread_.join();
}

IoPool::IoPool(int threads, int connect_concurrency) {
  const std::size_t n = threads < 1 ? 1 : static_cast<std::size_t>(threads);
  const std::size_t total = connect_concurrency < 1 ? 1 : static_cast<std::size_t>(connect_concurrency);
  // For example, 10 slots over 4 workers give 3, 3, 2 and 2.
  for (std::size_t i = 0; i < n; ++i) {
    // The slots split evenly; the first workers take the remainder.
    const std::size_t slots = total / n + (i < total % n ? 1 : 0);
    workers_.push_back(std::make_unique<Worker>(static_cast<int>(i), slots));
  }
}

void IoPool::Stop() {
  for (auto& w : workers_) w->Stop();
}

}  // namespace quendal::loadgen
