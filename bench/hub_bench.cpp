// Broadcast throughput of the WebSocket hub with queue-only connections whose
// queues are drained by consumer threads, as the socket writers drain them.
//
//   broadcasts/s (items_per_second): BroadcastSession or BroadcastAgents calls
//   delivered/s: frames the consumers popped
//   dropped: share of offered frames lost to full queues
// The *Inline variants leave out the consumer threads and their wake-ups:
// the broadcasting thread itself empties the recipients' queues after each
// broadcast, which shows the hub's own cost (lock, lookup, copy, push, pop).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "infra/ws/hub.h"
#include "infra/ws/ws_envelope.h"

namespace quendal {
namespace {

// Threads that drain the queues of woken connections until they are empty.
class Consumer {
 public:
  explicit Consumer(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Consumer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The connection's wake-up hook hands it to a consumer thread. The client
  // must outlive the consumer.
  void Attach(WSClient* c) {
    c->send.SetWakeup([this, c] {
      {
        std::lock_guard lock(mu_);
        ready_.push_back(c);
      }
      cv_.notify_one();
    });
  }

  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

  // Waits until every woken connection has been drained.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return ready_.empty() && busy_ == 0; });
  }

 private:
  void Loop() {
    std::string frame;
    for (;;) {
      WSClient* c = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        c = ready_.front();
        ready_.pop_front();
        ++busy_;
      }
      uint64_t n = 0;
      while (c->send.TryPop(frame) == SendQueue::Pop::kFrame) {
        benchmark::DoNotOptimize(frame.data());
        ++n;
      }
      delivered_.fetch_add(n, std::memory_order_relaxed);
      {
        std::lock_guard lock(mu_);
        --busy_;
      }
      idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<WSClient*> ready_;
  int busy_ = 0;
  bool stopping_ = false;
  std::atomic<uint64_t> delivered_{0};
  std::vector<std::thread> threads_;
};

std::string MessageFrame() {
  return WSEnvelope("message.new", {{"content", std::string(120, 'x')},
                                    {"created_at", 1767225600},
                                    {"id", 123456},
                                    {"sender_type", 1},
                                    {"session_id", 42}});
}

// A hub with `room_size` connections in room 42 (one visitor, the rest
// agents) or, for room_size 0, `agents` agent connections in no room, plus
// 1,000 other visitors in rooms of their own.
struct Setup {
  Setup(int room_size, int agents, int consumer_threads, bool attach = true) : consumer(consumer_threads) {
    auto add = [&](std::shared_ptr<WSClient> c) {
      if (attach) consumer.Attach(c.get());
      hub.Register(c);
      clients.push_back(std::move(c));
    };
    for (int i = 0; i < 1000; ++i) add(WSClient::NewVisitor(nullptr, 2, 10000 + i, 1000 + i));
    for (int i = 0; i < room_size; ++i) {
      if (i == 0) {
        add(WSClient::NewVisitor(nullptr, 1, 1, 42));
      } else {
        add(WSClient::NewAgent(nullptr, 100 + i));
        hub.JoinSession(clients.back(), 42);
      }
    }
    for (int i = 0; i < agents; ++i) add(WSClient::NewAgent(nullptr, 5000 + i));
  }
  ~Setup() {
    for (const auto& c : clients) hub.Unregister(c);
  }

  Hub hub;
  std::vector<std::shared_ptr<WSClient>> clients;
  Consumer consumer;  // stops before the clients go
};

std::unique_ptr<Setup> g_setup;

void Report(benchmark::State& state, uint64_t offered_per_broadcast) {
  g_setup->consumer.WaitIdle();
  const uint64_t delivered = g_setup->consumer.delivered();
  const double offered = static_cast<double>(state.iterations()) * static_cast<double>(offered_per_broadcast) *
                         static_cast<double>(state.threads());
  state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["dropped"] = offered > 0 ? 1.0 - static_cast<double>(delivered) / offered : 0.0;
}

void BM_BroadcastSession(benchmark::State& state) {
  const int room_size = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) g_setup = std::make_unique<Setup>(room_size, 0, 2);
  const std::string frame = MessageFrame();
  for (auto _ : state) g_setup->hub.BroadcastSession(42, frame);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Report(state, static_cast<uint64_t>(room_size));
    g_setup.reset();
  }
}
BENCHMARK(BM_BroadcastSession)->ArgName("room")->Arg(2)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_BroadcastSession)->ArgName("room")->Arg(8)->Threads(4)->UseRealTime();

void BM_BroadcastAgents(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) g_setup = std::make_unique<Setup>(0, agents, 2);
  const std::string frame = WSEnvelope("session.updated", {{"is_new", false}, {"session_id", 42}});
  for (auto _ : state) g_setup->hub.BroadcastAgents(frame);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Report(state, static_cast<uint64_t>(agents));
    g_setup.reset();
  }
}
BENCHMARK(BM_BroadcastAgents)->ArgName("agents")->Arg(1000)->UseRealTime();
BENCHMARK(BM_BroadcastAgents)->ArgName("agents")->Arg(1000)->Threads(4)->UseRealTime();

// Empties the queues of `clients` on this thread.
void DrainInline(const std::vector<WSClient*>& clients) {
  std::string frame;
  for (WSClient* c : clients) {
    while (c->send.TryPop(frame) == SendQueue::Pop::kFrame) benchmark::DoNotOptimize(frame.data());
  }
}

void BM_BroadcastSessionInline(benchmark::State& state) {
  const int room_size = static_cast<int>(state.range(0));
  Setup setup(room_size, 0, 0, false);
  std::vector<WSClient*> room(setup.clients.size() - 1000);
  for (std::size_t i = 0; i < room.size(); ++i) room[i] = setup.clients[1000 + i].get();
  const std::string frame = MessageFrame();
  for (auto _ : state) {
    setup.hub.BroadcastSession(42, frame);
    DrainInline(room);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSessionInline)->ArgName("room")->Arg(2)->Arg(8)->Arg(64);

void BM_BroadcastAgentsInline(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  Setup setup(0, agents, 0, false);
  std::vector<WSClient*> all(static_cast<std::size_t>(agents));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = setup.clients[1000 + i].get();
  const std::string frame = WSEnvelope("session.updated", {{"is_new", false}, {"session_id", 42}});
  for (auto _ : state) {
    setup.hub.BroadcastAgents(frame);
    DrainInline(all);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastAgentsInline)->ArgName("agents")->Arg(1000);

}  // namespace
}  // namespace quendal

BENCHMARK_MAIN();
