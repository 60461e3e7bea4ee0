/*
 * Checks when a working directory counts as installed. An existing deployment gets its lock only
 * once the database named in config.json holds an account row, while a finished installation
 * writes the lock and a restart marker at once. Both tests first create a LockDir, which moves the
 * process into a fresh temporary directory, because the lock, the marker and cache/ are found
 * relative to it. The database test then adds table and row step by step and asks again after
 * each.
 */
#include "infra/install_lock.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_testing.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

// A temporary working directory for the lock file and config.json.
class LockDir {
 public:
  LockDir() {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("quendal-lock-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    ResetConfigStateForTesting();
  }
  ~LockDir() {
    ResetConfigStateForTesting();
    fs::current_path(old_);
    // The error_code form does not throw, so a failed removal cannot end the run from inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Config(const DbSettings& s) const {
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(dir_ / "config.json") << nlohmann::json{{"database",
                                                           {{"host", s.host}, {"port", s.port}, {"user", s.user},
                                                            {"password", s.password}, {"database", s.name}}}}
                                               .dump();
  }
  std::string path() const { return (dir_ / "config.json").string(); }

 private:
  static inline int n_ = 0;
  fs::path old_, dir_;
};

TEST(InstallLockDb, AnExistingDeploymentNeedsAnAccountRow) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok());
  LockDir dir;
  dir.Config(tdb->settings());
  // No users table, then an empty one: install mode, no lock.
  EXPECT_FALSE(EnsureInstallLockForExisting(dir.path()));
  ASSERT_TRUE((*db)->Pool()->Exec("CREATE TABLE qd_users (id BIGINT PRIMARY KEY AUTO_INCREMENT)").ok());
  EXPECT_FALSE(EnsureInstallLockForExisting(dir.path()));
  EXPECT_FALSE(IsInstalled());
  ASSERT_TRUE((*db)->Pool()->Exec("INSERT INTO qd_users () VALUES ()").ok());
  EXPECT_TRUE(EnsureInstallLockForExisting(dir.path()));
  EXPECT_TRUE(IsInstalled());
  std::ifstream in(kInstallLockPath);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "Quendal (quendal) installed!\n");
  // Recognising an existing deployment leaves no restart marker, unlike CreateInstallLock.
  EXPECT_FALSE(fs::exists(kNeedRestartPath));
}

TEST(InstallLock, TheEndOfAnInstallationWritesLockAndMarker) {
  LockDir dir;
  ASSERT_TRUE(CreateInstallLock().ok());
  EXPECT_TRUE(IsInstalled());
  EXPECT_EQ(fs::status(kInstallLockPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::ifstream in(kNeedRestartPath);
  std::string nanos;
  in >> nanos;
  // Nanoseconds since 1970 have had 19 digits since 2001; a present-day count in seconds or
  // milliseconds would be too short.
  EXPECT_GE(nanos.size(), 19u);
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
  // A file in place of cache/ fails before anything is written.
  fs::remove_all("cache");
  std::ofstream("cache") << "not a directory";
  EXPECT_EQ(CreateInstallLock().error().message.rfind("failed to create cache directory: ", 0), 0u);
}

}  // namespace
}  // namespace quendal
