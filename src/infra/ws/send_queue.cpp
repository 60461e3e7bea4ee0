/*
 * A ring of strings holds the waiting frames, and one mutex guards it together with the armed and
 * closed flags. TryPop arms the hook on finding the ring empty; the next push or the close disarms
 * it under the lock and calls it only after unlocking, because the hook may re-enter TryPop on the
 * same thread and the mutex is not recursive.
 */
#include "infra/ws/send_queue.h"

#include <algorithm>
#include <utility>

namespace quendal {

SendQueue::SendQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Doubles the ring within capacity_: with room for 32 frames the sizes run 0, 4, 8, 16, 32. Frames
// are laid out afresh from index 0, since their wrapped positions depend on the old size.
void SendQueue::Grow() {
  std::vector<std::string> grown(std::min(capacity_, std::max(kIdleSlots, 2 * slots_.size())));
  for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  slots_ = std::move(grown);
  head_ = 0;
}

SendQueue::Push SendQueue::TryPush(std::string_view frame, std::vector<Wakeup>* deferred) {
  Wakeup fire;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Push::kClosed;
    if (count_ == capacity_) return Push::kFull;
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()].assign(frame);
    ++count_;
    // Disarming here makes a burst of pushes fire the hook once, not once per frame.
    if (armed_ && hook_) {
      armed_ = false;
      fire = hook_;
    }
  }
  if (fire) {
    if (deferred != nullptr) {
      deferred->push_back(std::move(fire));
    } else {
      (*fire)();
    }
  }
  return Push::kQueued;
}

SendQueue::Pop SendQueue::TryPop(std::string& frame) {
  std::lock_guard lock(mu_);
  if (count_ > 0) {
    frame = std::move(slots_[head_]);
    slots_[head_].clear();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    if (count_ == 0 && slots_.size() > kIdleSlots) {
      slots_ = std::vector<std::string>();
      head_ = 0;
    }
    // The write of this frame will call the writer again, so a push meanwhile must not fire the
    // hook too.
    armed_ = false;
    return Pop::kFrame;
  }
  if (closed_) return Pop::kClosed;
  armed_ = true;
  return Pop::kEmpty;
}

void SendQueue::SetWakeup(std::function<void()> hook) {
  if (!hook) {
    std::lock_guard lock(mu_);
    hook_.reset();
    armed_ = false;
    return;
  }
  auto shared = std::make_shared<const std::function<void()>>(std::move(hook));
  bool fire_now = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      fire_now = true;  // the writer learns at once that the queue is closed
    } else {
      hook_ = shared;
      armed_ = count_ == 0;
      fire_now = count_ > 0;
    }
  }
  if (fire_now) (*shared)();
}

void SendQueue::Close() {
  Wakeup hook;
  bool fire = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fire = armed_;
    armed_ = false;
    hook = std::move(hook_);
  }
  if (fire && hook) (*hook)();
}  // the hook, and whatever it holds, goes here, outside the lock

bool SendQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t SendQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace quendal
