// A real MariaDB for tests.
//
// scripts/test starts a private server and names it in the environment:
// QUENDAL_TEST_DB_HOST, QUENDAL_TEST_DB_PORT, QUENDAL_TEST_DB_USER and
// QUENDAL_TEST_DB_PASSWORD. Without them, database tests skip themselves.
//
//   TEST(Visitors, Store) {
//     QUENDAL_TEST_DB_OR_SKIP(tdb);          // a fresh, empty database
//     auto db = tdb->Open();                 // OpenMySQL on it
//     ASSERT_TRUE(db.ok()) << db.error().message;
//     ...
//   }                                        // the database is dropped here
//
// Tests that stop or restart a server use a PrivateMariaDb of their own, so
// that tests running at the same time keep their server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal::testing {

inline constexpr const char* kNoTestDbMessage =
    "no test database: set QUENDAL_TEST_DB_HOST, QUENDAL_TEST_DB_PORT, QUENDAL_TEST_DB_USER and "
    "QUENDAL_TEST_DB_PASSWORD (scripts/test does)";

// The test server from the environment (no database name), or nothing.
std::optional<DbSettings> TestServerSettings();

// One uniquely named database (test name, process id and a counter) on the
// test server, created empty with utf8mb4 and dropped on destruction.
class TestDatabase {
 public:
  // True when the environment names a test server.
  static bool Configured();
  // A new database; nullptr when not configured, or (with a test failure
  // added) when the server cannot be reached.
  static std::unique_ptr<TestDatabase> Create();

  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return settings_.name; }
  // Settings that select this database.
  const DbSettings& settings() const { return settings_; }
  // A pool of its own on this database (OpenMySQL).
  Result<std::shared_ptr<Database>> Open() const;
  // The pool used to create the database, with no default database; for
  // statements about the server (KILL, PROCESSLIST).
  Database& admin() const { return *admin_; }

 private:
  TestDatabase(DbSettings settings, std::shared_ptr<Database> admin);
  DbSettings settings_;
  std::shared_ptr<Database> admin_;
};

// A MariaDB server of the test's own, in a fresh temporary directory on a
// free port, started with scripts/lib/mariadb.sh. It has the user
// "quendal_test" with every privilege. Stopped and removed on destruction.
class PrivateMariaDb {
 public:
  // nullptr, with a test failure added, when it cannot start.
  static std::unique_ptr<PrivateMariaDb> Start(const std::string& password = "pw");

  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Stops the server (clean shutdown); true when it is down.
  bool Stop();
  // Starts it again on the same port; true when it answers.
  bool Restart();
  // Runs SQL as root over the server's socket; true on success.
  bool RootSql(const std::string& sql);

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  DbSettings settings(const std::string& database = "") const;

 private:
  PrivateMariaDb() = default;
  bool Script(const std::string& commands);

  std::string dir_;
  uint16_t port_ = 0;
  std::string password_;
};

}  // namespace quendal::testing

// Declares `var`, a std::unique_ptr<TestDatabase> holding a fresh database,
// or skips the test when no test server is configured (and ends it when the
// server cannot be reached; Create has added the failure then).
#define QUENDAL_TEST_DB_OR_SKIP(var)                                                     \
  std::unique_ptr<::quendal::testing::TestDatabase> var;                                 \
  if (!::quendal::testing::TestDatabase::Configured()) {                                 \
    GTEST_SKIP() << ::quendal::testing::kNoTestDbMessage;                                \
  }                                                                                      \
  var = ::quendal::testing::TestDatabase::Create();                                      \
  if (!var) return
