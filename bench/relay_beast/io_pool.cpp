#include "io_pool.h"

namespace quendal::relay {

IoPool::IoPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per context: Asio can then skip locking for the handlers a
    // thread posts to itself.
    contexts_.push_back(std::make_unique<net::io_context>(1));
    work_.push_back(net::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  work_.clear();
  // Pending handlers of a context only hold connections of that context,
  // except the listener's accept on the first, which holds a strand of the
  // context the next connection goes to. So the first goes first.
  for (auto& context : contexts_) context.reset();
}

net::io_context& IoPool::next() {
  net::io_context& context = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return context;
}

void IoPool::Run() {
  for (size_t i = 1; i < contexts_.size(); ++i) {
    threads_.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_.front()->run();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void IoPool::Stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace quendal::relay
