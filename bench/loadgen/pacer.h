// Bounds the connection set-ups one worker has under way (a TCP connect with
// its HTTP request or WebSocket handshake), so that opening thousands of
// sockets never overruns the server's accept backlog. Used on its worker's
// thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <deque>
#include <functional>

namespace quendal::loadgen {

class Pacer {
 public:
  Pacer(boost::asio::io_context& io, std::size_t slots);

  // Runs `start` once a slot is free; whoever started must call Release()
  // exactly once when its set-up is over, failed or not.
  void Acquire(std::function<void()> start);
  void Release();

  std::size_t slots() const { return slots_; }

 private:
  boost::asio::io_context& io_;
  std::size_t slots_;
  std::size_t busy_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace quendal::loadgen
