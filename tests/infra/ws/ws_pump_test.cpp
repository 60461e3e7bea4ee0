#include "infra/ws/ws_pump.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/ws/hub.h"
#include "infra/ws/ws_client.h"

namespace quendal {
namespace {

// A socket whose writes complete only when the test says so.
class FakeSocket : public http::WebSocketConnection {
 public:
  void SendText(std::string text, std::function<void(bool)> done) override {
    std::lock_guard lock(mu);
    written.push_back(std::move(text));
    pending.push_back(std::move(done));
  }
  void Close() override {
    std::lock_guard lock(mu);
    ++closes;
  }
  bool IsOpen() const override { return true; }
  const std::string& RemoteAddr() const override { return addr; }

  // Completes the oldest pending write; false when none is pending.
  bool Complete(bool ok) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mu);
      if (pending.empty()) return false;
      done = std::move(pending.front());
      pending.erase(pending.begin());
    }
    if (done) done(ok);
    return true;
  }
  std::size_t Pending() {
    std::lock_guard lock(mu);
    return pending.size();
  }

  std::mutex mu;
  std::vector<std::string> written;
  std::vector<std::function<void(bool)>> pending;
  int closes = 0;
  std::string addr = "127.0.0.1:1";
};

struct PumpCase {
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  std::shared_ptr<WSClient> client = WSClient::NewAgent(socket, 7);
};

TEST(WSWritePumpTest, WritesFramesInOrderOneAtATimeAndWakesOnNewFrames) {
  Hub hub;
  PumpCase c;
  hub.Register(c.client);
  ASSERT_EQ(c.client->send.TryPush("a"), SendQueue::Push::kQueued);
  ASSERT_EQ(c.client->send.TryPush("b"), SendQueue::Push::kQueued);
  auto pump = WSWritePump::Start(c.client, hub);

  // One write at a time: the next frame waits for the previous completion.
  EXPECT_EQ(c.socket->written, std::vector<std::string>{"a"});
  EXPECT_EQ(c.socket->Pending(), 1u);
  ASSERT_TRUE(c.socket->Complete(true));
  EXPECT_EQ(c.socket->written, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(c.socket->Complete(true));
  EXPECT_EQ(c.socket->Pending(), 0u);  // idle, waiting for the hook

  hub.BroadcastAgents("c");
  EXPECT_EQ(c.socket->written, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(c.socket->Complete(true));
  EXPECT_FALSE(pump->ended());
  EXPECT_TRUE(hub.IsAgentOnline(7));
  EXPECT_EQ(c.socket->closes, 0);
}

TEST(WSWritePumpTest, FailedWriteUnregistersAndClosesTheSocket) {
  Hub hub;
  PumpCase c;
  hub.Register(c.client);
  auto pump = WSWritePump::Start(c.client, hub);
  hub.BroadcastAgents("x");
  hub.BroadcastAgents("y");
  ASSERT_TRUE(c.socket->Complete(false));

  EXPECT_TRUE(pump->ended());
  EXPECT_FALSE(hub.IsAgentOnline(7));
  EXPECT_EQ(hub.ConnectionCount(), 0u);
  EXPECT_EQ(c.socket->closes, 1);
  // Nothing more is written or accepted.
  EXPECT_EQ(c.socket->written, std::vector<std::string>{"x"});
  EXPECT_EQ(c.client->send.TryPush("z"), SendQueue::Push::kClosed);
}

TEST(WSWritePumpTest, UnregisteredConnectionDrainsWhatWaitsThenCloses) {
  Hub hub;
  PumpCase c;
  hub.Register(c.client);
  auto pump = WSWritePump::Start(c.client, hub);
  hub.BroadcastAgents("1");
  hub.BroadcastAgents("2");
  hub.Unregister(c.client);  // the reader ended
  hub.BroadcastAgents("3");  // not delivered any more

  while (c.socket->Complete(true)) {
  }
  EXPECT_EQ(c.socket->written, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(pump->ended());
  EXPECT_EQ(c.socket->closes, 1);

  // The same once the queue is already closed and empty before the start.
  PumpCase idle;
  hub.Register(idle.client);
  hub.Unregister(idle.client);
  auto late = WSWritePump::Start(idle.client, hub);
  EXPECT_TRUE(late->ended());
  EXPECT_EQ(idle.socket->closes, 1);
}

}  // namespace
}  // namespace quendal
