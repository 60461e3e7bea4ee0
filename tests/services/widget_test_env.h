// Test environment of the widget cache and the widget scripts: a temporary
// project root (also the working directory) with a live configuration whose
// public address is kSiteURL, helpers for site rows and file times, and the
// sites table in a fresh test database.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_testing.h"
#include "config/project_root.h"
#include "infra/db/database.h"
#include "support/test_db.h"

namespace quendal::testing {

inline constexpr const char* kSiteURL = "https://chat.example.test/";
inline constexpr const char* kSiteKey = "sk_quendal_0123456789abcdef01234567";

// A missing file gives an empty string, the same as an empty file; use FileExists to tell them
// apart.
inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void PutFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before a caller goes on to set the file time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link counts as existing even when its target is
  // gone.
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits. Unlike
  // FileExists this follows links, and 0 also stands for a file that cannot be examined.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline void SetMTime(const std::string& path, int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
  // calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline int64_t MTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
}

// A qd_sites row as the table gives it.
inline DbRow SiteRow(const std::string& key, const std::string& widget_config = "", int64_t updated_at = 1700000500) {
  // Only the key, widget_config and updated_at can be chosen. The default updated_at is 500
  // seconds after created_at, so the two times differ.
  return DbRow{
      {"id", int64_t{7}},
      {"user_id", int64_t{42}},
      {"site_key", key},
      {"site_secret", std::string("5ec4e7000000000000000000000000ff")},
      {"name", std::string("Demo shop")},
      {"allowed_domains", std::string("shop.test\n*.shop.test")},
      {"widget_config", widget_config},
      {"notify_config", std::string("{\"webhook\":\"https://hooks.test/secret-hook\"}")},
      {"status", int64_t{1}},
      {"created_at", int64_t{1700000000}},
      {"updated_at", updated_at},
  };
}

// A temporary project root and working directory with a live configuration.
class WidgetEnv {
 public:
  WidgetEnv() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) old_cwd_ = buf;
    // The old directory and root are read before anything is changed, because the destructor puts
    // both back.
    old_root_ = ProjectRoot();
    std::string pattern = (std::filesystem::temp_directory_path() / "quendal-widget-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string itself, so pattern holds the real
    // directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    if (::chdir(dir_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
    ResetConfigStateForTesting();
    const nlohmann::json cfg = {
        {"admin", {{"site_url", kSiteURL}}},
        {"ipgeo", {{"v4_xdb_path", "data/v4.xdb"}, {"v6_xdb_path", "data/v6.xdb"}}},
    };
    PutFile(dir_ + "/config.json", cfg.dump());
    Result<ConfigPtr> loaded = LoadConfig(dir_ + "/config.json");
    if (!loaded.ok()) ADD_FAILURE() << loaded.error().message;
    SetProjectRoot(dir_);
  }
  ~WidgetEnv() {
    SetProjectRoot(old_root_);
    ResetConfigStateForTesting();
    // The process leaves the temporary directory before it is deleted, so that the next test does
    // not start in a directory that no longer exists.
    if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
    std::error_code ec;
    // A test may have taken write permission from the directory, and its entries could not be
    // removed then. This covers the top directory only; a test that locks a subdirectory must
    // unlock it itself. The error code keeps both calls from throwing out of the destructor.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would delete the directory and restore the old root while the first object is still in
  // use.
  WidgetEnv(const WidgetEnv&) = delete;
  WidgetEnv& operator=(const WidgetEnv&) = delete;

  const std::string& dir() const { return dir_; }
  std::string CorePath() const { return dir_ + "/static/widget/quendal.js"; }
  std::string RecordPath(const std::string& key = kSiteKey) const { return dir_ + "/cache/widget/" + key + ".json"; }
  std::string LoaderPath(const std::string& key = kSiteKey) const { return dir_ + "/cache/widget/" + key + ".js"; }

  // Writes the core script with the given modification time.
  void WriteCore(int64_t mtime, const std::string& body = "/* core */\n") const {
    PutFile(CorePath(), body);
    // The time is set after the write, since writing moves it to the present.
    SetMTime(CorePath(), mtime);
  }

 private:
  std::string old_cwd_;
  std::string old_root_;
  std::string dir_;
};

// The sites table as the installation creates it (its columns), in a fresh
// test database that is the process-wide handle while this lives.
class SitesDb {
 public:
  // nullptr when no test server is configured (the caller skips), or with a
  // failure added when the database cannot be prepared.
  static std::unique_ptr<SitesDb> Create() {
    if (!TestDatabase::Configured()) return nullptr;
    auto tdb = TestDatabase::Create();
    if (!tdb) return nullptr;
    auto db = tdb->Open();
    if (!db.ok()) {
      ADD_FAILURE() << db.error().message;
      return nullptr;
    }
    // make_unique cannot reach the private constructor. From here on env owns the connection, so
    // the early return below also runs the destructor, which closes it.
    std::unique_ptr<SitesDb> env(new SitesDb(std::move(tdb), *db));
    auto made = env->db_->UpdatePrepared(
        "CREATE TABLE IF NOT EXISTS `qd_sites` ("
        "`id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
        "`user_id` BIGINT NOT NULL DEFAULT 0,"
        "`site_key` VARCHAR(80) NOT NULL,"
        "`site_secret` VARCHAR(64) NOT NULL DEFAULT '',"
        "`name` VARCHAR(191) NOT NULL DEFAULT '',"
        "`allowed_domains` TEXT NULL,"
        "`widget_config` TEXT NULL,"
        "`notify_config` TEXT NULL,"
        "`status` TINYINT NOT NULL DEFAULT 1,"
        "`report_daily_enabled` TINYINT NOT NULL DEFAULT 0,"
        "`report_daily_hour` INT NOT NULL DEFAULT 21,"
        "`report_daily_minute` INT NOT NULL DEFAULT 30,"
        "`last_daily_report_key` VARCHAR(32) NOT NULL DEFAULT '',"
        "`widget_last_seen_at` BIGINT NOT NULL DEFAULT 0,"
        "`created_at` BIGINT NOT NULL DEFAULT 0,"
        "`updated_at` BIGINT NOT NULL DEFAULT 0,"
        "UNIQUE KEY `uk_site_key` (`site_key`)"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    if (!made.ok()) {
      ADD_FAILURE() << "qd_sites: " << made.error().message;
      return nullptr;
    }
    // The handle is published only after the table exists, so code that uses it does not meet a
    // database without qd_sites.
    SetDB(env->db_);
    return env;
  }

  ~SitesDb() {
    // The process-wide handle is withdrawn before the connection is closed, so nobody can pick up
    // a closed database from it.
    SetDB(nullptr);
    (void)db_->Close();
  }

  Database& db() { return *db_; }

  // Inserts an active site; gives its id.
  int64_t AddSite(const std::string& key, const std::string& widget_config, int64_t updated_at) {
    // The table's unique key on site_key means that adding the same key twice fails the test and
    // gives 0. Columns not named here take their defaults from the table.
    auto id = db_->InsertPrepared(
        "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config, "
        "status, created_at, updated_at) VALUES (42, ?, '5ec4e7000000000000000000000000ff', 'Demo shop', '[]', ?, "
        "'{}', 1, 1700000000, ?)",
        {key, widget_config, updated_at});
    // The message after the check is evaluated only when the check fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }

  // A failed statement marks the test as failed but does not stop it.
  void Exec(const std::string& sql, const DbArgs& args = {}) {
    auto r = db_->UpdatePrepared(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

 private:
  SitesDb(std::unique_ptr<TestDatabase> tdb, std::shared_ptr<Database> db) : tdb_(std::move(tdb)), db_(std::move(db)) {}
  // Declared before db_ and so destroyed after it: the connection is released before the test
  // database it belongs to.
  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
};

}  // namespace quendal::testing
