#include "infra/ws/ws_pump.h"

#include <string>
#include <utility>

namespace quendal {

std::shared_ptr<WSWritePump> WSWritePump::Start(std::shared_ptr<WSClient> client, Hub& hub) {
  auto pump = std::make_shared<WSWritePump>(Key{}, std::move(client), hub);
  if (!pump->client_ || !pump->client_->conn) {
    pump->End();
    return pump;
  }
  std::weak_ptr<WSWritePump> weak = pump;
  // Arms the hook, or fires it at once when frames are waiting already.
  pump->client_->send.SetWakeup([weak] {
    if (auto p = weak.lock()) p->Run();
  });
  return pump;
}

WSWritePump::WSWritePump(Key, std::shared_ptr<WSClient> client, Hub& hub) : client_(std::move(client)), hub_(hub) {}

void WSWritePump::Run() {
  if (ended_.load()) return;
  std::string frame;
  switch (client_->send.TryPop(frame)) {
    case SendQueue::Pop::kFrame: {
      // The completion never runs inside SendText, so the next Run() does
      // not nest in this one: a success runs on the connection's I/O thread
      // (Run only takes a frame and queues it), a failure on the pool.
      auto self = shared_from_this();
      client_->conn->SendText(std::move(frame), [self](bool ok) {
        if (ok) {
          self->Run();
        } else {
          self->End();
        }
      });
      return;
    }
    case SendQueue::Pop::kEmpty:
      return;  // the queue's hook calls Run() again
    case SendQueue::Pop::kClosed:
      End();
      return;
  }
}

void WSWritePump::End() {
  if (ended_.exchange(true)) return;
  if (!client_) return;
  hub_.Unregister(client_);
  if (client_->conn) client_->conn->Close();
}

std::shared_ptr<WSWritePump> StartWritePump(const std::shared_ptr<WSClient>& client) {
  return WSWritePump::Start(client, WSHub());
}

}  // namespace quendal
