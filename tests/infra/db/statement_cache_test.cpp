// The prepared statements a connection keeps: counted by the server itself
// (the session's Com_stmt_prepare), so a statement that is prepared again
// shows there.
#include <gtest/gtest.h>

#include <string>

#include "infra/db/database.h"
#include "infra/db/db_pool.h"
#include "infra/db/mysql_conn.h"
#include "infra/db/row_reader.h"
#include "support/test_db.h"

namespace quendal {
namespace {

using testing::TestDatabase;

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    tdb_ = TestDatabase::Create();
    ASSERT_NE(tdb_, nullptr);
    auto db = tdb_->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
    ASSERT_TRUE(db_->Pool()
                    ->Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(16) NOT NULL, "
                           "UNIQUE KEY uk_v (v)) ENGINE=InnoDB")
                    .ok());
    auto lease = db_->Pool()->Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().message;
    conn_.emplace(std::move(*lease));
  }
  void TearDown() override {
    conn_.reset();
    if (db_) (void)db_->Close();
  }

  // Statements this connection has prepared so far (the read itself is one
  // more the first time only).
  int64_t Prepares() {
    auto rows = conn_->GetAllPrepared("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    EXPECT_TRUE(rows.ok() && rows->size() == 1) << (rows.ok() ? "" : rows.error().message);
    return rows.ok() && rows->size() == 1 ? std::stoll(RowText(rows->front(), "Value")) : -1;
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
  std::optional<DbConn> conn_;
};

TEST_F(StatementCacheTest, ATextIsPreparedOnceAndRunWithEachCallsArguments) {
  Prepares();
  const int64_t before = Prepares();
  for (const char* v : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(conn_->InsertPrepared("INSERT INTO t (v) VALUES (?)", {std::string(v)}).ok());
  }
  // A row read that keeps one row of several leaves the statement ready too.
  for (int i = 0; i < 3; ++i) {
    auto first = conn_->GetRowPrepared("SELECT v FROM t WHERE id > ? ORDER BY id", {int64_t{i}});
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(RowText(**first, "v"), std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(Prepares() - before, 2) << "one insert and one select prepared, each once";
}

TEST_F(StatementCacheTest, AFailedRunIsNeverReusedAndTheNextRunWorks) {
  const std::string insert = "INSERT INTO t (v) VALUES (?)";
  ASSERT_TRUE(conn_->InsertPrepared(insert, {std::string("x")}).ok());
  Prepares();
  const int64_t before = Prepares();
  auto duplicate = conn_->InsertPrepared(insert, {std::string("x")});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().message.find("1062"), std::string::npos) << duplicate.error().message;
  auto next = conn_->InsertPrepared(insert, {std::string("y")});
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(Prepares() - before, 1) << "the statement that failed is prepared anew";
  auto count = conn_->GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(ValueInt(*count), 2);

  // A text the server refuses is not kept either, and says why each time.
  for (int i = 0; i < 2; ++i) {
    auto bad = conn_->GetAllPrepared("SELECT nope FROM t");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("1054"), std::string::npos) << bad.error().message;
  }
}

TEST_F(StatementCacheTest, TheCacheIsBoundedAndDropsTheLeastRecentlyUsed) {
  auto run = [&](int n) {
    auto one = conn_->GetOnePrepared("SELECT " + std::to_string(n));
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_EQ(ValueInt(*one), n);
  };
  const int over = static_cast<int>(kStatementCacheSize) + 8;
  for (int n = 1; n <= over; ++n) run(n);
  Prepares();
  int64_t before = Prepares();
  run(over);  // the newest is still held
  EXPECT_EQ(Prepares() - before, 0);
  before = Prepares();
  run(1);  // the oldest went to make room
  EXPECT_EQ(Prepares() - before, 1);
}

TEST_F(StatementCacheTest, AStatementSeesTheTableAsItIsAfterItChanged) {
  ASSERT_TRUE(conn_->InsertPrepared("INSERT INTO t (v) VALUES (?)", {std::string("a")}).ok());
  const std::string read = "SELECT * FROM t ORDER BY id";
  auto before = conn_->GetAllPrepared(read);
  ASSERT_TRUE(before.ok() && before->size() == 1);
  EXPECT_EQ(before->front().count("w"), 0u);
  ASSERT_TRUE(conn_->Exec("ALTER TABLE t ADD COLUMN w INT NOT NULL DEFAULT 7").ok());
  auto after = conn_->GetAllPrepared(read);
  ASSERT_TRUE(after.ok()) << after.error().message;
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(RowInt(after->front(), "w"), 7);
  // The connection stays in step and in use.
  EXPECT_FALSE(conn_->broken());
  auto again = conn_->GetAllPrepared(read);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->size(), 1u);
}

}  // namespace
}  // namespace quendal
