// A server restart under concurrent load, on a MariaDB of this test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "infra/db/database.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using namespace std::chrono_literals;
using testing::PrivateMariaDb;
using testing::TestDatabase;

template <class F>
bool WaitUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Counters of one thread. They are atomic because the main thread reads them while the worker is
// still counting.
struct Worker {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<int> wrong{0};  // a query that succeeded with a wrong answer
};

TEST(DbRestart, QueriesFailWhileDownAndRecoverAfter) {
  if (!TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
  auto server = PrivateMariaDb::Start();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->RootSql("CREATE DATABASE load_db"));

  auto opened = OpenMySQL(server->settings("load_db"));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;
  DbPoolLimits limits = db->Pool()->limits();
  // Eight workers share four connections, so borrowing, waiting and returning all go on while the
  // server stops and starts.
  limits.max_open = 4;
  limits.max_idle = 4;
  db->Pool()->SetLimits(limits);
  ASSERT_TRUE(db->Pool()->Exec("CREATE TABLE hits (id INT AUTO_INCREMENT PRIMARY KEY, w INT)").ok());

  constexpr int kThreads = 8;
  // Sized once and never grown: atomics can be neither copied nor moved, and the threads keep
  // references to the elements.
  std::vector<Worker> workers(kThreads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Worker& w = workers[t];
      // A failed query is simply followed by the next one, without a pause, so workers keep asking
      // through the whole outage until stop is set.
      for (int i = 0; !stop; ++i) {
        bool good;
        if (i % 2 == 0) {
          auto r = db->GetOnePrepared("SELECT ? + 1", {i});
          good = r.ok();
          // Even rounds check the answer itself: for i = 6 the server must return 7. A mix-up of
          // results between connections would be counted here even though the query succeeded.
          if (good && (!r->has_value() || ValueInt(*r) != i + 1)) ++w.wrong;
        } else {
          auto r = db->InsertPrepared("INSERT INTO hits (w) VALUES (?)", {t});
          good = r.ok();
          if (good && *r <= 0) ++w.wrong;
        }
        ++(good ? w.ok : w.failed);
      }
    });
  }
  auto all = [&](auto pred) {
    for (auto& w : workers) {
      if (!pred(w)) return false;
    }
    return true;
  };

  // Running.
  ASSERT_TRUE(WaitUntil([&] { return all([](Worker& w) { return w.ok > 5; }); }));

  // Down: every worker sees its queries fail.
  std::vector<int> failed_before(kThreads);
  // Snapshot before the stop, so failures that had already happened are not taken for the outage;
  // each worker then needs at least four new ones.
  for (int t = 0; t < kThreads; ++t) failed_before[t] = workers[t].failed;
  ASSERT_TRUE(server->Stop());
  EXPECT_TRUE(WaitUntil([&] {
    for (int t = 0; t < kThreads; ++t) {
      if (workers[t].failed <= failed_before[t] + 3) return false;
    }
    return true;
  }));
  EXPECT_LE(db->Pool()->Stats().open, 4);

  // Back: every worker succeeds again.
  std::vector<int> ok_before(kThreads);
  // Taken while the server is down, so the six or more further successes asked of each worker show
  // that it recovered.
  for (int t = 0; t < kThreads; ++t) ok_before[t] = workers[t].ok;
  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(WaitUntil([&] {
    for (int t = 0; t < kThreads; ++t) {
      if (workers[t].ok <= ok_before[t] + 5) return false;
    }
    return true;
  }));

  // Once recovered, no connection from before the restart is lent again:
  // every further query succeeds.
  std::vector<int> failed_after(kThreads), ok_after(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The baseline for the strict part: from here on a single failure in a worker breaks the
    // equality checked after the join.
    failed_after[t] = workers[t].failed;
    ok_after[t] = workers[t].ok;
  }
  EXPECT_TRUE(WaitUntil([&] {
    for (int t = 0; t < kThreads; ++t) {
      if (workers[t].ok <= ok_after[t] + 20) return false;
    }
    return true;
  }));
  // Must be set before join(), since the workers have no other way out of their loop. After the
  // join the counters are final.
  stop = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(workers[t].failed, failed_after[t]) << "worker " << t;
    EXPECT_EQ(workers[t].wrong, 0) << "worker " << t;
  }
  DbPoolStats stats = db->Pool()->Stats();
  EXPECT_LE(stats.open, 4);
  EXPECT_EQ(stats.waiting, 0);
  (void)db->Close();
}

}  // namespace
}  // namespace quendal
