// Many threads registering, joining, broadcasting and unregistering at once.
// Every frame names the room it was broadcast to, so each connection's owner
// can check that it only ever receives frames of rooms it was in, in the
// order it was in them, and nothing once it is unregistered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/ws/hub.h"

namespace quendal {
namespace {

using Pop = SendQueue::Pop;

// Failures seen on worker threads, reported once they have joined.
class Failures {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    if (messages_.size() < 10) messages_.push_back(std::move(what));
    ++count_;
  }
  void Report() {
    std::lock_guard lock(mu_);
    EXPECT_EQ(count_, 0u);
    for (const auto& m : messages_) ADD_FAILURE() << m;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::size_t count_ = 0;
};

std::string RoomFrame(int64_t room) { return "s" + std::to_string(room); }
constexpr char kAgentFrame[] = "a";

// One connection as seen by the thread that owns it: the rooms it was moved
// into, in order. Only the owner moves it, so the list is exact.
struct Tracked {
  std::shared_ptr<WSClient> client;
  std::vector<int64_t> rooms;
  std::size_t pos = 0;  // earliest room the next frame may belong to

  void Moved(int64_t room) { rooms.push_back(room); }

  // A frame must come from the current entry or a later one: a queue keeps
  // the order of pushes, and a move happens between two pushes.
  void Check(const std::string& frame, Failures& failures) {
    if (frame == kAgentFrame) {
      if (!client->IsAgent()) failures.Add("a visitor got an agent broadcast");
      return;
    }
    const int64_t room = std::stoll(frame.substr(1));
    while (pos < rooms.size() && rooms[pos] != room) ++pos;
    if (pos == rooms.size()) {
      failures.Add(std::string(RoleName(client->role)) + " got " + frame + " outside its rooms");
      pos = 0;
    }
  }

  // Pops what is waiting; returns the last pop's result.
  Pop Drain(Failures& failures, std::size_t& delivered) {
    std::string frame;
    Pop r;
    while ((r = client->send.TryPop(frame)) == Pop::kFrame) {
      Check(frame, failures);
      ++delivered;
    }
    // Entries before `pos` can no longer match anything.
    if (pos > 0) {
      rooms.erase(rooms.begin(), rooms.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    return r;
  }
};

TEST(HubStress, FramesStayInTheirRoomsAndStopAtUnregistration) {
  constexpr int kThreads = 16;
  constexpr int kOpsPerThread = 3000;
  constexpr int64_t kRooms = 12;
  constexpr int64_t kUsers = 5;

  Hub hub;
  Failures failures;
  std::atomic<std::size_t> delivered_total{0};
  std::atomic<std::size_t> unregistered_total{0};
  std::vector<std::vector<std::shared_ptr<WSClient>>> graveyards(kThreads);

  auto worker = [&](int t) {
    std::mt19937_64 rng(0x5eed + t);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const int64_t site = 1 + t % 3;
    const int64_t visitor = 1000 + t;  // one visitor per thread: only this thread moves its tabs
    const int64_t user = 1 + t % kUsers;
    std::size_t delivered = 0;
    auto& graveyard = graveyards[t];

    auto make = [&](bool agent) {
      Tracked tr;
      if (agent) {
        tr.client = WSClient::NewAgent(nullptr, user);
        tr.Moved(0);
      } else {
        const int64_t session = pick(0, kRooms);
        tr.client = WSClient::NewVisitor(nullptr, site, visitor, session);
        tr.Moved(session);
      }
      hub.Register(tr.client);
      return tr;
    };
    std::vector<Tracked> mine;
    mine.push_back(make(true));  // index 0 is always an agent
    mine.push_back(make(false));
    mine.push_back(make(false));

    for (int op = 0; op < kOpsPerThread; ++op) {
      const int dice = static_cast<int>(pick(0, 99));
      if (dice < 30) {
        const int64_t room = pick(1, kRooms);
        hub.BroadcastSession(room, RoomFrame(room));
      } else if (dice < 38) {
        hub.BroadcastAgents(kAgentFrame);
      } else if (dice < 52) {
        Tracked& tr = mine[pick(0, static_cast<int64_t>(mine.size()) - 1)];
        const int64_t room = pick(0, kRooms);
        hub.JoinSession(tr.client, room);
        tr.Moved(room);
      } else if (dice < 60) {
        const int64_t room = pick(1, kRooms);
        hub.JoinVisitorSession(site, visitor, room);
        for (Tracked& tr : mine) {
          if (tr.client->IsVisitor()) tr.Moved(room);
        }
      } else if (dice < 66) {
        if (!hub.IsAgentOnline(user)) failures.Add("own agent connection not online");
      } else if (dice < 72) {
        // Unregister one connection and put a new one in its place.
        const std::size_t i = static_cast<std::size_t>(pick(0, static_cast<int64_t>(mine.size()) - 1));
        Tracked gone = std::move(mine[i]);
        const bool agent = gone.client->IsAgent();
        if (agent) mine[i] = make(true);  // keep the user online throughout
        hub.Unregister(gone.client);
        if (gone.Drain(failures, delivered) != Pop::kClosed) failures.Add("queue not closed by Unregister");
        // Neither joins nor a new registration bring it back.
        hub.JoinSession(gone.client, pick(1, kRooms));
        hub.Register(gone.client);
        if (hub.SessionOf(*gone.client) != 0) failures.Add("unregistered client in a room");
        graveyard.push_back(gone.client);
        if (!agent) mine[i] = make(false);
        ++unregistered_total;
      } else {
        for (Tracked& tr : mine) tr.Drain(failures, delivered);
      }
      if (op % 64 == 0) {
        std::string frame;
        for (const auto& dead : graveyard) {
          if (dead->send.TryPop(frame) != Pop::kClosed) failures.Add("frame after unregistration: " + frame);
        }
      }
    }
    for (Tracked& tr : mine) {
      hub.Unregister(tr.client);
      if (tr.Drain(failures, delivered) != Pop::kClosed) failures.Add("queue not closed at the end");
      graveyard.push_back(tr.client);
    }
    delivered_total += delivered;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  failures.Report();

  std::string frame;
  for (const auto& graveyard : graveyards) {
    for (const auto& dead : graveyard) {
      EXPECT_EQ(dead->send.TryPop(frame), Pop::kClosed) << "frame after unregistration: " << frame;
    }
  }
  EXPECT_EQ(hub.ConnectionCount(), 0u);
  EXPECT_EQ(hub.RoomCount(), 0u);
  for (int64_t user = 1; user <= kUsers; ++user) EXPECT_FALSE(hub.IsAgentOnline(user));
  EXPECT_GT(delivered_total.load(), 0u);
  EXPECT_GT(unregistered_total.load(), 0u);
}

// A few threads running queued tasks, standing in for the server's executor.
class Executor {
 public:
  explicit Executor(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
  }
  ~Executor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// A writer driven only by the queue's wake-up hook and by the completion of
// its (simulated, asynchronous) writes, as the socket writer is.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<WSClient> client, int producers, Executor& executor, Failures& failures)
      : client_(std::move(client)), last_seq_(producers, -1), executor_(executor), failures_(failures) {}

  void Start() {
    std::weak_ptr<Pump> weak = weak_from_this();
    client_->send.SetWakeup([this, weak] {
      if (auto self = weak.lock()) executor_.Post([self] { self->Run(); });
    });
  }

  void Run() {
    if (running_.exchange(true)) failures_.Add("pump ran twice at once");
    if (ended_.load()) failures_.Add("pump ran after its queue ended");
    std::string frame;
    const Pop r = client_->send.TryPop(frame);
    if (r == Pop::kFrame) Record(frame);
    running_.store(false);
    if (r == Pop::kFrame) {
      // The write "completes" later, on another task.
      executor_.Post([self = shared_from_this()] { self->Run(); });
    } else if (r == Pop::kClosed) {
      {
        std::lock_guard lock(end_mu_);
        ended_.store(true);
      }
      end_cv_.notify_all();
    }
  }

  // Waits (at most a minute, to turn a lost wake-up into a failure instead of
  // a hang) for the writer to see its queue closed and drained.
  bool WaitEnded() {
    std::unique_lock lock(end_mu_);
    return end_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return ended_.load(); });
  }

  const std::shared_ptr<WSClient>& client() const { return client_; }
  std::size_t received() const { return received_; }

 private:
  // Frames are "<producer>:<seq>:<s room | a>"; each producer's frames must
  // arrive in the order sent (some may be dropped), and room frames only
  // from this connection's fixed room.
  void Record(const std::string& frame) {
    ++received_;
    const std::size_t c1 = frame.find(':');
    const std::size_t c2 = frame.find(':', c1 + 1);
    const int producer = std::stoi(frame.substr(0, c1));
    const long seq = std::stol(frame.substr(c1 + 1, c2 - c1 - 1));
    const std::string kind = frame.substr(c2 + 1);
    if (seq <= last_seq_[producer]) failures_.Add("frames out of order: " + frame);
    last_seq_[producer] = seq;
    if (kind == kAgentFrame) {
      if (!client_->IsAgent()) failures_.Add("a visitor got an agent broadcast");
    } else if (kind != RoomFrame(room)) {
      failures_.Add("frame " + frame + " outside room " + std::to_string(room));
    }
  }

 public:
  int64_t room = 0;  // the room the connection stays in (0: none)

 private:
  std::shared_ptr<WSClient> client_;
  std::vector<long> last_seq_;  // touched only inside Run, which never overlaps itself
  std::size_t received_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  Executor& executor_;
  Failures& failures_;
};

TEST(HubStress, PumpedWritersKeepOrderAndEndWhenUnregistered) {
  constexpr int kProducers = 8;
  constexpr int kFramesPerProducer = 2000;
  constexpr int64_t kRooms = 8;
  constexpr int kChurnRounds = 300;

  Hub hub;
  Failures failures;
  auto executor = std::make_unique<Executor>(4);

  std::vector<std::shared_ptr<Pump>> pumps;
  for (int i = 0; i < 96; ++i) {
    const int64_t room = 1 + i % kRooms;
    const bool agent = i % 3 == 0;
    auto client = agent ? WSClient::NewAgent(nullptr, 1 + i) : WSClient::NewVisitor(nullptr, 1, 1 + i, room);
    auto pump = std::make_shared<Pump>(client, kProducers + 1, *executor, failures);
    pump->room = room;
    pump->Start();
    hub.Register(client);
    if (agent) hub.JoinSession(client, room);
    pumps.push_back(pump);
  }

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int seq = 0; seq < kFramesPerProducer; ++seq) {
        const std::string head = std::to_string(p) + ":" + std::to_string(seq) + ":";
        if (seq % 4 == 3) {
          hub.BroadcastAgents(head + kAgentFrame);
        } else {
          const int64_t room = 1 + (seq + p) % kRooms;
          hub.BroadcastSession(room, head + RoomFrame(room));
        }
        if (seq % 16 == 0) std::this_thread::yield();  // let the writers catch up now and then
      }
    });
  }
  // Connections that come and go while the broadcasts run; each must see
  // its queue end.
  std::size_t churned = 0;
  threads.emplace_back([&] {
    for (int round = 0; round < kChurnRounds; ++round) {
      const int64_t room = 1 + round % kRooms;
      auto client = round % 2 == 0 ? WSClient::NewAgent(nullptr, 500 + round)
                                   : WSClient::NewVisitor(nullptr, 2, 500 + round, room);
      auto pump = std::make_shared<Pump>(client, kProducers + 1, *executor, failures);
      pump->room = room;
      pump->Start();
      hub.Register(client);
      if (client->IsAgent()) hub.JoinSession(client, room);
      std::this_thread::yield();
      hub.Unregister(client);
      if (!pump->WaitEnded()) failures.Add("a churned writer never saw its queue end");
      ++churned;
    }
  });
  for (auto& th : threads) th.join();

  for (const auto& pump : pumps) hub.Unregister(pump->client());
  for (const auto& pump : pumps) EXPECT_TRUE(pump->WaitEnded()) << "a writer missed its wake-up";
  executor.reset();  // runs what is left, then stops
  failures.Report();

  std::size_t received = 0;
  for (const auto& pump : pumps) received += pump->received();
  EXPECT_GT(received, 0u);
  EXPECT_EQ(churned, static_cast<std::size_t>(kChurnRounds));
  EXPECT_EQ(hub.ConnectionCount(), 0u);
  EXPECT_EQ(hub.RoomCount(), 0u);
}

}  // namespace
}  // namespace quendal
