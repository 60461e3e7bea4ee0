// The connection pool: lost connections, limits, waiting, transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "infra/db/database.h"
#include "infra/db/db_pool.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::TestDatabase;
using namespace std::chrono_literals;

// Polls `done` until it holds; false after a generous deadline (a hang
// guard, not a speed check).
template <class F>
bool WaitUntil(F done) {
  // The deadline uses steady_clock, so a change of the wall clock during the run can neither cut
  // the wait short nor stretch it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    // The time is looked at only after done() has returned false, so the condition is tried at
    // least once and a late success still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives each test its own database, with table t and a fresh pool, so limits set by one test
// cannot reach the next. pool_ is the pool behind db_, which is why its Stats() show what queries
// through db_ did.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp here and keeps the test body from running, but gtest still calls TearDown,
    // which therefore has to cope with a null db_.
    if (!TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    tdb_ = TestDatabase::Create();
    ASSERT_NE(tdb_, nullptr);
    auto db = tdb_->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
    pool_ = db_->Pool();
    // InnoDB is named because the rollback test needs a transactional engine; the fresh
    // AUTO_INCREMENT lets that test expect id 1 for its first row.
    ASSERT_TRUE(pool_->Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(16)) ENGINE=InnoDB").ok());
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  // Borrows a connection for one query and gives it back, so two equal results mean that the pool
  // reused the same one. Failure is reported as 0, which is why callers check for 0 before
  // comparing ids.
  uint64_t ConnectionId() {
    auto id = db_->GetOnePrepared("SELECT CONNECTION_ID()");
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
    return id.ok() ? static_cast<uint64_t>(std::get<int64_t>(**id)) : 0;
  }

  // Kills a server connection from outside and waits until it is gone.
  void Kill(uint64_t id) {
    auto killed = tdb_->admin().Pool()->Exec("KILL CONNECTION " + std::to_string(id));
    ASSERT_TRUE(killed.ok()) << killed.error().message;
    ASSERT_TRUE(WaitUntil([&] {
      // KILL may return before the server thread has ended, so the process list is polled until
      // the id has left it. A failed poll counts as "still there" and is repeated.
      auto n = tdb_->admin().GetOnePrepared("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                                            {id});
      return n.ok() && ValueInt(*n) == 0;
    }));
  }

  // Members are destroyed in reverse order, so the pool and database handles go before the
  // TestDatabase they came from.
  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<DbPool> pool_;
};

TEST_F(PoolTest, KilledIdleConnectionIsDroppedAndTheNextQueryWorks) {
  uint64_t first = ConnectionId();
  ASSERT_NE(first, 0u);
  ASSERT_EQ(ConnectionId(), first) << "an idle connection is reused";
  ASSERT_EQ(pool_->Stats().idle, 1);

  Kill(first);
  uint64_t second = ConnectionId();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  // The dead connection must leave the count: if it were still held beside its replacement, open
  // would be 2.
  EXPECT_EQ(pool_->Stats().open, 1);
}

TEST_F(PoolTest, ConnectionLostWhileLentIsNeverLentAgain) {
  uint64_t lost_id = 0;
  {
    // conn lives in its own block because its destructor is what hands the connection back; the
    // open count below is meaningful only after that.
    auto conn = pool_->Acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    lost_id = conn->thread_id();
    Kill(lost_id);
    auto r = conn->GetOnePrepared("SELECT 1");
    EXPECT_FALSE(r.ok()) << "a query on a killed connection fails";
    EXPECT_TRUE(conn->broken());
  }
  EXPECT_EQ(pool_->Stats().open, 0) << "the lost connection was closed, not kept";
  uint64_t next = ConnectionId();
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, lost_id);
}

TEST_F(PoolTest, AcquireWaitsWhileMaxOpenAreLent) {
  // Starts from the current limits and changes one field, because SetLimits takes the whole set.
  DbPoolLimits limits = pool_->limits();
  limits.max_open = 1;
  pool_->SetLimits(limits);

  auto held = pool_->Acquire();
  ASSERT_TRUE(held.ok());
  uint64_t held_id = held->thread_id();

  std::atomic<uint64_t> got{0};
  std::thread waiter([&] {
    auto conn = pool_->Acquire();
    // If Acquire fails, got stays 0, so the final comparison with held_id also catches an error in
    // the thread.
    if (conn.ok()) got = conn->thread_id();
  });
  // Once waiting is 1 the thread is known to be blocked in Acquire, so the two checks that follow
  // do not depend on timing.
  ASSERT_TRUE(WaitUntil([&] { return pool_->Stats().waiting == 1; }));
  EXPECT_EQ(got.load(), 0u);
  EXPECT_EQ(pool_->Stats().open, 1);

  // This has to come before join(): with max_open at 1 the waiter can only go on once this
  // connection is back.
  held = Error{"returned"};  // hands the connection back
  waiter.join();
  EXPECT_EQ(got.load(), held_id) << "the waiter got the connection that came back";
  EXPECT_EQ(pool_->Stats().open, 1);
}

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
  DbPoolLimits limits = pool_->limits();
  limits.max_open = 3;
  limits.max_idle = 2;
  pool_->SetLimits(limits);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto id = db_->InsertPrepared("INSERT INTO t (v) VALUES (?)", {"t" + std::to_string(t)});
        if (!id.ok() || *id <= 0) ++failures;
        // Sampled by every thread after each insert, while the others are still borrowing, so an
        // overshoot of max_open can show up under load.
        if (pool_->Stats().open > 3) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = db_->GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n.ok());
  // 8 threads times 25 inserts make 200 rows; a lost or doubled insert changes the count.
  EXPECT_EQ(ValueInt(*n), 200);
  DbPoolStats stats = pool_->Stats();
  // Up to three connections may be open under load, but only two may stay idle, so a third has to
  // be closed when it is returned.
  EXPECT_LE(stats.open, 2) << "no more than max_idle stay open once all are back";
  EXPECT_EQ(stats.idle, stats.open);
}

TEST_F(PoolTest, ExpiredConnectionsAreReplaced) {
  DbPoolLimits limits = pool_->limits();
  limits.max_lifetime = 1s;
  pool_->SetLimits(limits);
  uint64_t first = ConnectionId();
  // 1100 ms is just past the one-second limit set above, so the next borrow has to open a new
  // connection.
  std::this_thread::sleep_for(1100ms);
  uint64_t second = ConnectionId();
  EXPECT_NE(first, second) << "a connection past its lifetime is not reused";

  // A lifetime of 0 must not expire connections: third equals second below. The replacement after
  // the second sleep can then only come from max_idle_time.
  limits.max_lifetime = 0s;
  limits.max_idle_time = 1s;
  pool_->SetLimits(limits);
  uint64_t third = ConnectionId();
  EXPECT_EQ(third, second);
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(ConnectionId(), third) << "a connection idle too long is not reused";
  EXPECT_EQ(pool_->Stats().open, 1);
}

TEST_F(PoolTest, TransactionCommitsOrRollsBack) {
  int64_t inserted = 0;
  // The callback's Status decides the outcome: Ok commits, an Error rolls back and is passed on to
  // the caller.
  Status ok = pool_->WithTransaction([&](DbConn& tx) -> Status {
    auto id = tx.InsertPrepared("INSERT INTO t (v) VALUES (?)", {"kept"});
    if (!id.ok()) return id.error();
    inserted = *id;
    auto again = tx.InsertPrepared("INSERT INTO t (v) VALUES (?)", {"kept2"});
    if (!again.ok()) return again.error();
    return Status::Ok();
  });
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(inserted, 1);

  Status failed = pool_->WithTransaction([&](DbConn& tx) -> Status {
    auto id = tx.InsertPrepared("INSERT INTO t (v) VALUES (?)", {"dropped"});
    if (!id.ok()) return id.error();
    // Seen inside the transaction, not outside of it.
    auto inside = tx.GetOnePrepared("SELECT COUNT(*) FROM t WHERE v = ?", {"dropped"});
    // Goes through db_, not tx, so it needs a second connection while the first is lent. With
    // max_open at 1 this call would wait for a connection that its own caller holds.
    auto outside = db_->GetOnePrepared("SELECT COUNT(*) FROM t WHERE v = ?", {"dropped"});
    if (!inside.ok() || ValueInt(*inside) != 1) return Error{"not seen inside"};
    if (!outside.ok() || ValueInt(*outside) != 0) return Error{"seen outside"};
    // Forces the rollback after both counts were right. The exact message is compared below, so an
    // error from an earlier step cannot pass for this one.
    return Error{"lastInsertId"};
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "lastInsertId");

  auto rows = db_->GetAllPrepared("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*rows)[1].at("v")), "kept2");

  // A failing statement inside leaves nothing behind either.
  Status dup = pool_->WithTransaction([&](DbConn& tx) -> Status {
    auto a = tx.InsertPrepared("INSERT INTO t (id, v) VALUES (?, ?)", {50, "a"});
    if (!a.ok()) return a.error();
    // Repeats primary key 50, so this insert fails after the first one succeeded; the count of 0
    // below shows that row "a" was undone too.
    auto b = tx.InsertPrepared("INSERT INTO t (id, v) VALUES (?, ?)", {50, "b"});
    if (!b.ok()) return b.error();
    return Status::Ok();
  });
  ASSERT_FALSE(dup.ok());
  auto n = db_->GetOnePrepared("SELECT COUNT(*) FROM t WHERE id = 50");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(ValueInt(*n), 0);
}

TEST_F(PoolTest, HeldConnectionKeepsSessionState) {
  auto conn = pool_->Acquire();
  ASSERT_TRUE(conn.ok());
  // User variables belong to one server session, so the SET and the SELECT must both go through
  // conn; db_ might use another connection.
  ASSERT_TRUE(conn->Exec("SET @marker = 42").ok());
  auto v = conn->GetOnePrepared("SELECT @marker");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(ValueInt(*v), 42);
  auto affected = conn->Exec("UPDATE t SET v = 'x'");
  ASSERT_TRUE(affected.ok());
  EXPECT_EQ(*affected, 0);
  // A statement with rows sent as text: the rows are read and dropped.
  ASSERT_TRUE(conn->Exec("SELECT 1, 2").ok());
  // Ping succeeds only if the rows of the SELECT before it were read to the end; leftover rows
  // would put the protocol out of step.
  EXPECT_TRUE(conn->Ping().ok());
}

TEST_F(PoolTest, ClosedPoolRefusesAndClosesReturnedConnections) {
  auto lent = pool_->Acquire();
  ASSERT_TRUE(lent.ok());
  ASSERT_TRUE(db_->Close().ok());
  auto after = db_->GetOnePrepared("SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "sql: database is closed");
  EXPECT_TRUE(lent->GetOnePrepared("SELECT 1").ok()) << "a lent connection finishes its work";
  // Returning to a closed pool must close the connection rather than keep it idle, so open drops
  // to 0.
  lent = Error{"returned"};
  EXPECT_EQ(pool_->Stats().open, 0);
  EXPECT_TRUE(db_->Close().ok()) << "closing twice is harmless";
}

}  // namespace
}  // namespace quendal
