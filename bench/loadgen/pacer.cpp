#include "pacer.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace quendal::loadgen {

Pacer::Pacer(boost::asio::io_context& io, std::size_t slots) : io_(io), slots_(slots < 1 ? 1 : slots) {}

void Pacer::Acquire(std::function<void()> start) {
  if (busy_ < slots_) {
    ++busy_;
    start();
    return;
  }
  waiting_.push_back(std::move(start));
}

void Pacer::Release() {
  if (waiting_.empty()) {
    if (busy_ > 0) --busy_;
    return;
  }
  // The slot passes straight to the next in line; it starts from the loop,
  // not from inside the finished set-up's handler.
  boost::asio::post(io_, std::move(waiting_.front()));
  waiting_.pop_front();
}

}  // namespace quendal::loadgen
