// The install lock: cache/install.lock (relative to the working directory,
// which is the project root) exists once the system is installed.
#pragma once

#include <string>

#include "platform/result.h"

namespace quendal {

inline constexpr char kInstallLockPath[] = "cache/install.lock";
inline constexpr char kNeedRestartPath[] = "cache/need_restart";

// True when the lock file's status can be read; asked anew on every call.
bool IsInstalled();

// The lock file's body: "<product name> (<product code>) installed!\n".
std::string InstallLockBody();

// Recognises an existing deployment whose lock file is missing: when the
// configured database holds a qd_users table with at least one row, writes
// the lock and answers true. True at once when the lock exists; false on
// every other outcome. Loading the configuration makes it live.
bool EnsureInstallLockForExisting(const std::string& config_path);

// The end of an installation: creates cache/ (0755), writes the lock (0644),
// then the restart marker. Errors: "failed to create cache directory: …" or
// the lock's write error; a failed marker is only logged.
Status CreateInstallLock();

// Writes cache/need_restart (0644): the current Unix time in nanoseconds.
// Error: "failed to create cache directory: …" or the write error.
Status MarkNeedRestart();

}  // namespace quendal
