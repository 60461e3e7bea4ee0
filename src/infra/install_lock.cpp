/*
 * Keeps two marker files under cache: one whose existence says the system is installed, and one
 * that records when a restart was asked for. An installation ends in CreateInstallLock, while
 * EnsureInstallLockForExisting restores a lost lock from evidence in the database. Both create the
 * directory first and write the same lock body.
 */
#include "infra/install_lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/config.h"
#include "config/file_util.h"
#include "infra/brand.h"
#include "infra/db/database.h"
#include "infra/db/db_config.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"

namespace quendal {

bool IsInstalled() {
  struct stat st {};
  // Existence is what counts: the contents are not read, and any stat failure, not just a missing
  // file, answers false.
  return ::stat(kInstallLockPath, &st) == 0;
}

std::string InstallLockBody() { return GetProductName() + " (" + GetProductCode() + ") installed!\n"; }

bool EnsureInstallLockForExisting(const std::string& config_path) {
  if (IsInstalled()) return true;
  Result<ConfigPtr> config = LoadConfig(config_path);
  // Without a database name there is nothing to look into, so no connection is tried.
  if (!config.ok() || text::IsBlank((*config)->database.database)) return false;

  const DbSettings settings = DbSettingsFromConfig((*config)->database);
  Result<std::shared_ptr<Database>> opened = OpenMySQL(settings);
  if (!opened.ok()) return false;
  std::shared_ptr<Database> db = *opened;
  // Closes the connection on each return below, early ones included; the result of Close is
  // dropped because the answer does not depend on it.
  struct CloseOnExit {
    std::shared_ptr<Database> db;
    ~CloseOnExit() { (void)db->Close(); }
  } closer{db};

  auto tables = db->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'qd_users'");
  // The table is looked up before its rows are counted, since counting the rows of a table that
  // does not exist is an error in MySQL, not zero.
  if (!tables.ok() || ValueInt(*tables) == 0) return false;
  auto users = db->GetOnePrepared("SELECT COUNT(*) FROM qd_users");
  if (!users.ok() || ValueInt(*users) < 1) return false;

  if (Status st = MakeDirs("cache", 0755); !st) {
    log::Info("[install] auto-create install.lock mkdir failed: " + st.error().message);
    return false;
  }
  if (Status st = WriteFileAtomic(kInstallLockPath, InstallLockBody(), 0644); !st) {
    log::Info("[install] auto-create install.lock failed: " + st.error().message);
    return false;
  }
  log::Info("[install] existing deployment detected — wrote cache/install.lock");
  return true;
}

Status MarkNeedRestart() {
  if (Status st = MakeDirs("cache", 0755); !st) return Error{"failed to create cache directory: " + st.error().message};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return WriteFileAtomic(kNeedRestartPath, std::to_string(nanos), 0644);
}

Status CreateInstallLock() {
  if (Status st = MakeDirs("cache", 0755); !st) return Error{"failed to create cache directory: " + st.error().message};
  if (Status st = WriteFileAtomic(kInstallLockPath, InstallLockBody(), 0644); !st) return st;
  // The marker comes after the lock, so a failed lock write returns without asking for a restart.
  if (Status st = MarkNeedRestart(); !st) log::Info("[install] failed to write need_restart flag: " + st.error().message);
  return Status::Ok();
}

}  // namespace quendal
