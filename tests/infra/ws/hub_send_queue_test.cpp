#include "infra/ws/send_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quendal {
namespace {

using Push = SendQueue::Push;
using Pop = SendQueue::Pop;

std::vector<std::string> DrainAll(SendQueue& q, Pop* last = nullptr) {
  std::vector<std::string> out;
  std::string frame;
  Pop r;
  while ((r = q.TryPop(frame)) == Pop::kFrame) out.push_back(frame);
  if (last != nullptr) *last = r;
  return out;
}

TEST(HubSendQueue, KeepsOrderAndDropsWhenFull) {
  SendQueue q(3);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_EQ(q.TryPush("a"), Push::kQueued);
  EXPECT_EQ(q.TryPush("b"), Push::kQueued);
  EXPECT_EQ(q.TryPush("c"), Push::kQueued);
  EXPECT_EQ(q.TryPush("d"), Push::kFull);
  EXPECT_EQ(q.size(), 3u);

  std::string frame;
  ASSERT_EQ(q.TryPop(frame), Pop::kFrame);
  EXPECT_EQ(frame, "a");
  // The ring wraps around: room for one more, behind the older frames.
  EXPECT_EQ(q.TryPush("e"), Push::kQueued);
  EXPECT_EQ(q.TryPush("f"), Push::kFull);
  Pop last;
  EXPECT_EQ(DrainAll(q, &last), (std::vector<std::string>{"b", "c", "e"}));
  EXPECT_EQ(last, Pop::kEmpty);
}


// The ring grows while frames wait and is given back once drained: a wrapped
// ring that grows keeps its frames in order, a full capacity is still
// reached, and a drained queue fills up again the same way.
TEST(HubSendQueue, GrowsWhileWrappedAndRefillsAfterDraining) {
  SendQueue q(32);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(q.TryPush("w0"), Push::kQueued);
    ASSERT_EQ(q.TryPush("w1"), Push::kQueued);
    ASSERT_EQ(q.TryPush("w2"), Push::kQueued);
    std::string frame;
    ASSERT_EQ(q.TryPop(frame), Pop::kFrame);
    ASSERT_EQ(q.TryPop(frame), Pop::kFrame);
    std::vector<std::string> want{"w2"};
    for (int i = 0; i < 31; ++i) {
      ASSERT_EQ(q.TryPush("f" + std::to_string(i)), Push::kQueued) << i;
      want.push_back("f" + std::to_string(i));
    }
    EXPECT_EQ(q.TryPush("over"), Push::kFull);
    EXPECT_EQ(q.size(), 32u);
    EXPECT_EQ(DrainAll(q), want);
    EXPECT_EQ(q.size(), 0u);
  }
}
TEST(HubSendQueue, ZeroCapacityHoldsOneFrame) {
  SendQueue q(0);
  EXPECT_EQ(q.capacity(), 1u);
  EXPECT_EQ(q.TryPush("x"), Push::kQueued);
  EXPECT_EQ(q.TryPush("y"), Push::kFull);
}

TEST(HubSendQueue, CloseRefusesPushesButLetsTheWriterDrain) {
  SendQueue q(4);
  ASSERT_EQ(q.TryPush("one"), Push::kQueued);
  ASSERT_EQ(q.TryPush("two"), Push::kQueued);
  q.Close();
  q.Close();  // harmless
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.TryPush("three"), Push::kClosed);
  Pop last;
  EXPECT_EQ(DrainAll(q, &last), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(last, Pop::kClosed);
  std::string frame;
  EXPECT_EQ(q.TryPop(frame), Pop::kClosed);
}

// A wake-up hook that counts its calls and lets the test see when the queue
// has let go of it.
struct CountingHook {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::function<void()> Make() const {
    return [c = calls] { ++*c; };
  }
  int count() const { return *calls; }
  bool held_by_queue() const { return calls.use_count() > 1; }
};

TEST(HubSendQueue, HookFiresOnceAfterEachEmptyPop) {
  SendQueue q(8);
  CountingHook hook;
  q.SetWakeup(hook.Make());
  EXPECT_EQ(hook.count(), 0);  // nothing waiting yet

  ASSERT_EQ(q.TryPush("a"), Push::kQueued);
  EXPECT_EQ(hook.count(), 1);
  ASSERT_EQ(q.TryPush("b"), Push::kQueued);
  EXPECT_EQ(hook.count(), 1) << "the writer is busy: no second wake-up";

  std::string frame;
  ASSERT_EQ(q.TryPop(frame), Pop::kFrame);
  ASSERT_EQ(q.TryPush("c"), Push::kQueued);
  EXPECT_EQ(hook.count(), 1) << "a pop that found a frame does not arm the hook";

  EXPECT_EQ(DrainAll(q).size(), 2u);  // ends with kEmpty, which arms it
  ASSERT_EQ(q.TryPush("d"), Push::kQueued);
  EXPECT_EQ(hook.count(), 2);

  // A full queue's dropped frame wakes nobody.
  EXPECT_EQ(DrainAll(q).size(), 1u);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(q.TryPush("f"), Push::kQueued);
  EXPECT_EQ(q.TryPush("g"), Push::kFull);
  EXPECT_EQ(hook.count(), 3);
}

TEST(HubSendQueue, SetWakeupFiresAtOnceWhenWorkIsWaiting) {
  SendQueue q(4);
  ASSERT_EQ(q.TryPush("early"), Push::kQueued);
  CountingHook hook;
  q.SetWakeup(hook.Make());
  EXPECT_EQ(hook.count(), 1);

  SendQueue closed(4);
  closed.Close();
  CountingHook late;
  closed.SetWakeup(late.Make());
  EXPECT_EQ(late.count(), 1);
  EXPECT_FALSE(late.held_by_queue()) << "a closed queue keeps no hook";
}

TEST(HubSendQueue, CloseWakesAnIdleWriterAndDropsTheHook) {
  SendQueue idle(4);
  CountingHook idle_hook;
  idle.SetWakeup(idle_hook.Make());  // armed: the queue is empty
  idle.Close();
  EXPECT_EQ(idle_hook.count(), 1);
  EXPECT_FALSE(idle_hook.held_by_queue());
  idle.Close();
  EXPECT_EQ(idle_hook.count(), 1) << "closed once, woken once";

  // A busy writer (its last pop found a frame) is not woken: its next pop
  // reports the close.
  SendQueue busy(4);
  CountingHook busy_hook;
  ASSERT_EQ(busy.TryPush("x"), Push::kQueued);
  busy.SetWakeup(busy_hook.Make());
  ASSERT_EQ(busy_hook.count(), 1);
  std::string frame;
  ASSERT_EQ(busy.TryPop(frame), Pop::kFrame);
  busy.Close();
  EXPECT_EQ(busy_hook.count(), 1);
  EXPECT_FALSE(busy_hook.held_by_queue());
  EXPECT_EQ(busy.TryPop(frame), Pop::kClosed);
}

TEST(HubSendQueue, DeferredWakeupsAreHandedToTheCaller) {
  SendQueue q(4);
  CountingHook hook;
  q.SetWakeup(hook.Make());
  std::vector<SendQueue::Wakeup> deferred;
  ASSERT_EQ(q.TryPush("a", &deferred), Push::kQueued);
  EXPECT_EQ(hook.count(), 0);
  ASSERT_EQ(deferred.size(), 1u);
  (*deferred[0])();
  EXPECT_EQ(hook.count(), 1);
  ASSERT_EQ(q.TryPush("b", &deferred), Push::kQueued);
  EXPECT_EQ(deferred.size(), 1u) << "not armed again until an empty pop";
}

TEST(HubSendQueue, EmptyHookRemovesTheHook) {
  SendQueue q(4);
  CountingHook hook;
  q.SetWakeup(hook.Make());
  q.SetWakeup({});
  EXPECT_FALSE(hook.held_by_queue());
  EXPECT_EQ(q.TryPush("a"), Push::kQueued);
  q.Close();
  EXPECT_EQ(hook.count(), 0);
}

}  // namespace
}  // namespace quendal
