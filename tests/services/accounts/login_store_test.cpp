/*
 * Runs the login store's functions against two databases: one that fails every statement, and an
 * AccountDb that holds real qd_users and qd_agents rows. Answers come in two layers: the outer
 * result says whether the statement worked, and the optional inside it says whether a matching
 * account was found. The tests keep these layers apart, so a database failure can't pass for a
 * missing account. Rows are inserted by the fixture, changed through the store, and read back
 * through the store or by plain SQL.
 */
#include "services/accounts/login_store.h"

#include <gtest/gtest.h>

#include "services/account_test_env.h"

namespace quendal {
namespace {

using testing::AccountDb;
using testing::FailingDatabase;

// Every statement of the store reports a failure as an error, never as "no
// account" or "done".
TEST(LoginStore, FailuresAreErrors) {
  FailingDatabase db;
  EXPECT_FALSE(FindActiveLoginRecord(db, 1, "a").ok());
  EXPECT_FALSE(FindActiveSessionUser(db, 1).ok());
  EXPECT_FALSE(ReadUserRole(db, 1).ok());
  EXPECT_FALSE(StoreLogin(db, NewLogin{.user_id = 1, .token_digest = "d", .expire_at = 2, .now = 1}).ok());
  EXPECT_FALSE(ExtendLoginIfCurrent(db, 1, "d", 2, 1).ok());
  EXPECT_FALSE(ClearLoginIfCurrent(db, 1, "d").ok());
  EXPECT_FALSE(ClearLogin(db, 1).ok());
  EXPECT_FALSE(EnsureAgentRowOf(db, 1, "a", 1).ok());
}

class LoginStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { QUENDAL_ACCOUNT_DB_OR_SKIP(db_); }

  int64_t CreateUser(const std::string& name, int role, int64_t status) {
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_users (username, email, password, role, status) VALUES (?, ?, '', ?, ?)",
        {name, name + "@example.com", role, status});
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }

  std::unique_ptr<AccountDb> db_;
};

TEST_F(LoginStoreTest, OnlyActiveAccountsLogIn) {
  const int64_t active = CreateUser("mia", kRoleAdministrator, kUserStatusActive);
  const int64_t disabled = CreateUser("ned", kRoleUser, 0);
  ASSERT_TRUE(StoreLogin(db_->db(), NewLogin{.user_id = active,
                                             .token_digest = "digest-1",
                                             .expire_at = 500,
                                             .client_ip = "198.51.100.4",
                                             .now = 100})
                  .ok());

  // The name is matched by the collation; the record carries the stored one.
  auto record = FindActiveLoginRecord(db_->db(), active, "MIA");
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->user.username, "mia");
  EXPECT_EQ((*record)->user.role, kRoleAdministrator);
  EXPECT_EQ((*record)->token_digest, "digest-1");
  EXPECT_EQ((*record)->token_expire_at, 500);

  // Three ways to miss: the right name on a disabled account, an active id with another account's
  // name, and an id this test didn't create. Each is a successful lookup without a record, so id
  // and name must match the same active row.
  for (auto [id, name] : {std::pair<int64_t, const char*>{disabled, "ned"}, {active, "ned"}, {active + 99, "mia"}}) {
    auto none = FindActiveLoginRecord(db_->db(), id, name);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << id << " " << name;
  }
  EXPECT_FALSE(FindActiveSessionUser(db_->db(), disabled)->has_value());
  EXPECT_EQ(FindActiveSessionUser(db_->db(), active)->value().email, "mia@example.com");
  // The role is read whatever the status.
  EXPECT_EQ(ReadUserRole(db_->db(), disabled)->value(), kRoleUser);
  EXPECT_FALSE(ReadUserRole(db_->db(), active + 99)->has_value());
}

TEST_F(LoginStoreTest, TheAgentRowIsMadeOnce) {
  const int64_t id = CreateUser("olga", kRoleUser, kUserStatusActive);
  ASSERT_TRUE(EnsureAgentRowOf(db_->db(), id, "olga", 100).ok());
  // Differs from the first call in both name and time, so an overwrite would show in the row and a
  // second insert in the count.
  ASSERT_TRUE(EnsureAgentRowOf(db_->db(), id, "renamed", 200).ok());
  auto row = db_->Row("SELECT display_name, created_at FROM qd_agents WHERE user_id = ?", {id});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(RowText(*row, "display_name"), "olga");
  EXPECT_EQ(RowInt(*row, "created_at"), 100);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_agents WHERE user_id = ?", {id}), 1);
}

}  // namespace
}  // namespace quendal
