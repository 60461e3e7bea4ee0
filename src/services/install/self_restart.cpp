/*
 * Replaces the running process with a fresh copy of itself by way of a delayed shell. The start
 * directory and arguments are recorded first, under a mutex, and copied out when a restart is
 * scheduled. A detached thread then sleeps, spawns the shell and ends the process, so the caller
 * gets its answer at once. If the spawn fails, the thread just returns and the process goes on.
 */
#include "services/install/self_restart.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/log.h"

extern char** environ;

namespace quendal {
namespace {

// Guards both the arguments and the launch directory; take it before calling either accessor
// below.
std::mutex args_mu;
std::vector<std::string>& ProcessArgs() {
  static std::vector<std::string> args;
  return args;
}
std::string& LaunchDir() {
  static std::string dir;
  return dir;
}

std::once_flag schedule_once;
std::atomic<bool> restart_scheduled{false};

Result<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return Error{"executable path: " + (ec ? ec.message() : std::string("empty"))};
  return p.string();
}

void ScheduleOnce() {
  Result<std::string> exe = ExecutablePath();
  if (!exe.ok()) {
    log::Info("[install] self-restart: " + exe.error().message);
    return;
  }
  std::string path = *exe;
  std::error_code ec;
  // A failed resolution is not an error: the path read from the link is then used unchanged.
  if (std::filesystem::path resolved = std::filesystem::canonical(path, ec); !ec && !resolved.empty()) {
    path = resolved.string();
  }
  std::string dir = ".";
  if (std::filesystem::path cwd = std::filesystem::current_path(ec); !ec) dir = cwd.string();
  std::vector<std::string> args;
  {
    // Both values are copied under the lock, so the thread below never touches the shared ones.
    // The recorded launch directory wins over the current one, which serves only when none was
    // recorded.
    std::lock_guard lock(args_mu);
    args = ProcessArgs();
    if (!LaunchDir().empty()) dir = LaunchDir();
  }
  restart_scheduled = true;
  try {
    // Captured by value, because this function returns long before the delay ends.
    std::thread([path, args, dir] {
      std::this_thread::sleep_for(kSelfRestartExitDelay);
      if (Status st = StartDelayedSelf(path, args, dir); !st) {
        log::Info("[install] self-restart spawn failed: " + st.error().message);
        return;
      }
      log::Info("[install] self-restart scheduled; exiting for clean rebinding");
      ::_exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    log::Info(std::string("[install] self-restart spawn failed: ") + e.what());
  }
}

}  // namespace

void SetProcessArguments(std::vector<std::string> args) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::lock_guard lock(args_mu);
  ProcessArgs() = std::move(args);
  LaunchDir() = ec ? std::string() : cwd.string();
}

bool CanInstallSelfRestart() { return ExecutablePath().ok(); }

bool ScheduleInstallSelfRestart() {
  if (!CanInstallSelfRestart()) {
    log::Info("[install] self-restart skipped: the running executable cannot be found");
    return false;
  }
  // A caller arriving during the first scheduling waits here until it is finished, then reads the
  // same flag.
  std::call_once(schedule_once, ScheduleOnce);
  return restart_scheduled;
}

Status StartDelayedSelf(const std::string& path, const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {"sh", "-c", kSelfRestartScript, path};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, so argv must not change until the spawn returns.
  // With args {"-c", "a.json"} the shell sees them as $1 and $2.
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // The posix_spawn calls return their error number instead of setting errno, hence strerror(rc).
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Error{std::strerror(rc)};
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    ~Cleanup() { posix_spawn_file_actions_destroy(a); }
  } cleanup{&actions};
  if (int rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()); rc != 0) return Error{std::strerror(rc)};
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); rc != 0) {
    return Error{std::strerror(rc)};
  }
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, "sh", &actions, nullptr, raw.data(), environ); rc != 0) {
    return Error{"fork/exec sh: " + std::string(std::strerror(rc))};
  }
  return Status::Ok();
}

}  // namespace quendal
