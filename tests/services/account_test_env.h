// Test environment of the account code: a configuration loaded from a
// temporary directory (made the working directory, since loading may write
// side files there), and a fresh test database that is the process-wide
// handle and holds the installation schema.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_testing.h"
#include "infra/db/database.h"
#include "infra/db/migrations.h"
#include "platform/http/http_types.h"
#include "platform/http/url.h"
#include "support/failing_database.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal::testing {

// The working directory the test program started in, before any test moved
// it: ctest starts the programs in the repository root.
inline const std::filesystem::path kStartDirectory = [] {
  std::error_code ec;
  return std::filesystem::current_path(ec);
}();

// The repository root. A compiler cache that rewrites paths relative to its
// base directory leaves __FILE__ relative to the build directory, which
// names nothing once a test has changed the working directory; the start
// directory stands in then.
inline std::filesystem::path RepoRoot() {
  // tests/services/account_test_env.h -> the repository root.
  const std::filesystem::path here(__FILE__);
  if (here.is_absolute()) return here.parent_path().parent_path().parent_path();
  return kStartDirectory;
}

inline std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A live configuration with the given app.site_url_secret and app.debug,
// loaded from its own temporary directory, which is also the working
// directory while it lives.
class TempConfig {
 public:
  TempConfig() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) old_cwd_ = buf;
    std::string pattern = (std::filesystem::temp_directory_path() / "quendal-accounts-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    if (::chdir(dir_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
    ResetConfigStateForTesting();
  }
  ~TempConfig() {
    ResetConfigStateForTesting();
    if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;

  // Writes config.json with these settings and makes it live.
  void Load(const std::string& site_url_secret, bool debug = false) {
    nlohmann::json cfg = {
        {"app", {{"site_url_secret", site_url_secret}, {"debug", debug}}},
        {"ipgeo", {{"v4_xdb_path", "data/v4.xdb"}, {"v6_xdb_path", "data/v6.xdb"}}},
    };
    const std::string path = dir_ + "/config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cfg.dump();
    Result<ConfigPtr> r = LoadConfig(path);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string old_cwd_;
  std::string dir_;
};

// A fresh test database made the process-wide handle (cleared again on
// destruction), with install/database.sql applied when asked.
class AccountDb {
 public:
  // nullptr when no test server is configured (the caller skips) or, with a
  // test failure added, when it cannot be prepared.
  static std::unique_ptr<AccountDb> Create(bool with_schema = true) {
    if (!TestDatabase::Configured()) return nullptr;
    auto tdb = TestDatabase::Create();
    if (!tdb) return nullptr;
    auto db = tdb->Open();
    if (!db.ok()) {
      ADD_FAILURE() << db.error().message;
      return nullptr;
    }
    std::unique_ptr<AccountDb> env(new AccountDb(std::move(tdb), *db));
    SetDB(env->db_);
    if (with_schema) {
      Status st = ExecSchemaSQL(*env->db_, ReadTextFile(RepoRoot() / "install/database.sql"));
      if (!st) {
        ADD_FAILURE() << "schema: " << st.error().message;
        return nullptr;
      }
    }
    return env;
  }

  ~AccountDb() {
    SetDB(nullptr);
    (void)db_->Close();
  }
  AccountDb(const AccountDb&) = delete;
  AccountDb& operator=(const AccountDb&) = delete;

  Database& db() { return *db_; }
  const std::shared_ptr<Database>& shared() { return db_; }

  void Exec(const std::string& sql) {
    auto r = db_->Pool()->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  // One row, or nullopt (with a failure added on a query error).
  std::optional<DbRow> Row(const std::string& sql, const DbArgs& args = {}) {
    auto r = db_->GetRowPrepared(sql, args);
    if (!r.ok()) {
      ADD_FAILURE() << sql << ": " << r.error().message;
      return std::nullopt;
    }
    return *r;
  }

  int64_t Count(const std::string& sql, const DbArgs& args = {}) {
    auto r = db_->GetOnePrepared(sql, args);
    if (!r.ok()) {
      ADD_FAILURE() << sql << ": " << r.error().message;
      return -1;
    }
    return ValueInt(*r);
  }

 private:
  AccountDb(std::unique_ptr<TestDatabase> tdb, std::shared_ptr<Database> db)
      : tdb_(std::move(tdb)), db_(std::move(db)) {}
  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
};

// A request as the server hands it to a handler.
inline http::Request MakeRequest(const std::string& method, const std::string& target,
                                 const std::string& cookies = "", const std::string& remote = "203.0.113.7:5555") {
  http::Request r;
  r.method = method;
  r.target = target;
  if (auto parsed = http::ParseTarget(target)) {
    r.raw_path = parsed->raw_path;
    r.path = parsed->path;
    r.raw_query = parsed->raw_query;
  }
  if (!cookies.empty()) r.headers.Set("Cookie", cookies);
  r.remote_addr = remote;
  return r;
}

}  // namespace quendal::testing

// Declares `var`, a std::unique_ptr<AccountDb>, or skips the test when no
// test server is configured.
#define QUENDAL_ACCOUNT_DB_OR_SKIP(var, ...)                          \
  if (!::quendal::testing::TestDatabase::Configured()) {              \
    GTEST_SKIP() << ::quendal::testing::kNoTestDbMessage;             \
  }                                                                   \
  var = ::quendal::testing::AccountDb::Create(__VA_ARGS__);           \
  ASSERT_NE(var, nullptr)
