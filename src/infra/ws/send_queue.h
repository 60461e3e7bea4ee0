// The bounded queue of outgoing frames of one WebSocket connection.
//
// Producers (broadcasts from any thread) put frames in without ever waiting:
// a frame for a full queue is dropped. One writer takes them out and writes
// them to the socket. The writer never needs a thread of its own: it pops
// with TryPop and, when the queue is empty, is called back through its
// wake-up hook once there is something to do again.
//
// The writer's protocol (a pump that is never run twice at once):
//
//   queue.SetWakeup([weak_pump] { if (auto p = weak_pump.lock()) p->Run(); });
//   void Pump::Run() {
//     std::string frame;
//     switch (queue.TryPop(frame)) {
//       case SendQueue::Pop::kFrame:   // write it; the write's completion calls Run() again
//         conn->SendText(std::move(frame), [self](bool ok) { ok ? self->Run() : self->End(); });
//         return;
//       case SendQueue::Pop::kEmpty:   // the hook calls Run() when a frame comes or the queue closes
//         return;
//       case SendQueue::Pop::kClosed:  // closed and drained: the writer is done
//         End();
//         return;
//     }
//   }
//
// The hook fires once after each TryPop that found the queue empty (and once
// from SetWakeup when something is already waiting), so at any moment either
// a write completion or the hook is pending, never both: Run() needs no strand.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quendal {

class SendQueue {
 public:
  using Wakeup = std::shared_ptr<const std::function<void()>>;

  enum class Push {
    kQueued,  // the frame is in the queue
    kFull,    // the queue was full: the frame was dropped
    kClosed,  // the queue is closed: the frame was dropped
  };
  enum class Pop {
    kFrame,   // `frame` holds the oldest frame
    kEmpty,   // nothing waiting; the wake-up hook is armed
    kClosed,  // closed and drained: nothing will ever come
  };

  // A queue holding at most `capacity` frames (at least one).
  explicit SendQueue(std::size_t capacity);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Producer side. Copies `frame` into the queue unless it is full or closed;
  // never waits. When the writer's hook is armed it fires: on this thread
  // before returning, or, when `deferred` is given, by appending the hook to
  // it for the caller to run once it holds no lock.
  Push TryPush(std::string_view frame, std::vector<Wakeup>* deferred = nullptr);

  // Writer side. Takes the oldest frame into `frame`. On kEmpty the hook is
  // armed and fires once when the next frame comes or the queue is closed.
  Pop TryPop(std::string& frame);

  // Writer side. Installs the wake-up hook (replacing any earlier one; an
  // empty function removes it) and arms it; it fires at once when frames are
  // already waiting or the queue is closed. The hook runs on the thread that
  // pushes or closes (the hub runs it only after releasing its own lock): it
  // must return quickly and never block, so it should only schedule the
  // writer (post to an executor, or start an asynchronous write). Capture the
  // writer weakly: the queue drops the hook when it closes.
  void SetWakeup(std::function<void()> hook);

  // Closes the queue: later pushes are refused, frames already queued can
  // still be popped, then TryPop reports kClosed. Fires an armed hook, then
  // drops the hook. Calling it again does nothing.
  void Close();

  bool closed() const;
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  // The ring starts empty and grows as frames wait, up to capacity(); once
  // drained, a ring grown past kIdleSlots is given back, so an idle
  // connection holds no room for a burst it had once.
  static constexpr std::size_t kIdleSlots = 4;
  void Grow();  // under mu_, with the ring full and below capacity()

  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::vector<std::string> slots_;  // ring buffer of up to capacity() frames
  std::size_t head_ = 0;            // index of the oldest frame
  std::size_t count_ = 0;
  bool closed_ = false;
  bool armed_ = false;  // the writer waits for the hook
  Wakeup hook_;
};

}  // namespace quendal
