// The real program (QUENDAL_BINARY) as a process, for tests that start it in
// a temporary project root and talk to it over the wire, and the node scripts
// that drive a browser against it.
//
//   ServedProgram program("quendal-pages", {"language", "template", "static"});
//   program.WriteLock();
//   program.WriteConfig(ConfigJson(program.port(), DatabaseJson(tdb->settings())));
//   ASSERT_TRUE(program.StartServing()) << program.log();
//
// Header-only: the database part (DbSettings) belongs to a layer the support
// library does not link.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "support/raw_http.h"

namespace quendal::testing {

// A port that was free a moment ago (the kernel's pick for port 0).
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The whole content of a file, "" when it cannot be read.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file, creating the directories above it.
inline void WriteFileAt(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// True when `command -v name` finds the program.
inline bool OnPath(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// True when node, a Chromium and node_modules/playwright-core are there for
// the browser scripts under tests/browser/.
inline bool BrowserToolsPresent() {
  return OnPath("node") && (OnPath("chromium") || std::getenv("QUENDAL_CHROMIUM")) &&
         std::filesystem::exists("node_modules/playwright-core");
}

// Skips the current test when the browser tools are missing.
#define QUENDAL_BROWSER_OR_SKIP()                                               \
  do {                                                                          \
    if (!::quendal::testing::BrowserToolsPresent()) {                           \
      GTEST_SKIP() << "needs node, chromium and node_modules/playwright-core"; \
    }                                                                           \
  } while (0)

// The "database" section of a configuration file for these settings.
inline std::string DatabaseJson(const DbSettings& s) {
  return "{\"host\":\"" + s.host + "\",\"port\":\"" + s.port + "\",\"user\":\"" + s.user + "\",\"password\":\"" +
         s.password + "\",\"database\":\"" + s.name + "\"}";
}

// A configuration file serving on 127.0.0.1:port with the given database
// section; `extra` (",\"key\":{...}") adds top-level sections.
inline std::string ConfigJson(uint16_t port, const std::string& database_json, const std::string& extra = "") {
  return "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "},\"database\":" + database_json +
         ",\"app\":{\"site_url_secret\":\"s3cret\"}" + extra + "}";
}

// A directory under the system's temporary directory, named after the prefix,
// the process, a counter and the running test; empty at first, removed with
// the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) +
             (info != nullptr ? std::string("-") + info->name() : std::string()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A child process in a process group of its own, output to `log`, started in
// `workdir` (unchanged when empty); the whole group (a browser under node
// included) ends with the object.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
               const std::filesystem::path& workdir = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(127);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // either side may come first
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True while the process runs; records its exit status once it ended.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      wait_status_ = status;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ::kill(-pid_, SIGKILL);  // anything it left behind
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits for the end; false (and the group killed) after `limit`.
  bool Wait(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Running()) {
      if (Clock::now() > until) {
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Ends the group: SIGTERM, then SIGKILL when it has not ended in 2 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    if (!ended) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The exit code once ended by itself (128 + signal when killed), or -1.
  int exit_code() const { return exit_code_; }
  // The raw waitpid status once ended by itself, or -1.
  int wait_status() const { return wait_status_; }

 private:
  pid_t pid_ = -1;  // also the id of its process group
  int exit_code_ = -1;
  int wait_status_ = -1;
};

// Runs `node script args...` from the working directory with its output to
// `log`; its waitpid status (0 for a clean exit), or -1 when it had not ended
// after `limit` (it is killed then).
inline int RunNode(const std::string& script, const std::vector<std::string>& args, const std::filesystem::path& log,
                   std::chrono::seconds limit = std::chrono::seconds(300)) {
  std::vector<std::string> argv = {"node", script};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess node(argv, log);
  if (!node.Wait(limit)) return -1;
  return node.wait_status();
}

// The program in a temporary project root holding copies of the given
// repository directories (the tests run from the repository root) and empty
// cache/ and migrations/ directories; it is stopped, and the root removed,
// with the object.
class ServedProgram {
 public:
  ServedProgram(const std::string& prefix, std::initializer_list<const char*> copied_dirs, uint16_t port = 0)
      : root_(prefix), port_(port != 0 ? port : FreePort()) {
    std::filesystem::create_directories(root() / "cache");
    std::filesystem::create_directories(root() / "migrations");
    for (const char* dir : copied_dirs) {
      std::filesystem::copy(dir, root() / dir, std::filesystem::copy_options::recursive);
    }
  }
  ~ServedProgram() { Stop(); }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  uint16_t port() const { return port_; }
  // http://127.0.0.1:port
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the program wrote to stdout and stderr so far.
  std::string log() const { return Slurp(root() / "server.log"); }

  // Writes config.json in the root.
  void WriteConfig(const std::string& json) const { WriteFileAt(root() / "config.json", json); }
  // Writes cache/install.lock, so that the program starts installed.
  void WriteLock() const { WriteFileAt(root() / "cache" / "install.lock", "installed\n"); }
  // Writes a file at a path relative to the root.
  void WriteFile(const std::string& rel, const std::string& content) const { WriteFileAt(root() / rel, content); }

  // Starts the program on the root's config.json from `workdir` (the
  // repository root when empty); any earlier run is stopped first.
  void Start(const std::filesystem::path& workdir = {}) {
    child_.reset();
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUENDAL_BINARY, (root() / "config.json").string()}, root() / "server.log", workdir);
  }

  // Waits until the program answers or ends; true when it answers. The
  // port only counts once the program has logged its address with that
  // port: with many tests at once, another server may hold a port that was
  // free a moment ago.
  bool WaitServing(int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      if (!Running()) return false;
      RawConnection conn;
      if (LoggedItsPort() && conn.Connect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // True when the log names this port in an address ("…:8020", not "…:80201").
  bool LoggedItsPort() const {
    const std::string text = log();
    const std::string mark = ":" + std::to_string(port_);
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      const std::size_t end = at + mark.size();
      if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
    }
    return false;
  }

  // Starts the program and waits until it answers; false when it ends first.
  bool StartServing() {
    Start();
    return WaitServing(400);
  }

  // Waits for the program to end on its own; its exit status, or -1.
  int WaitExit() {
    for (int i = 0; i < 300; ++i) {
      if (!Running()) return child_ ? child_->exit_code() : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Stops the program (its process group) when it runs.
  void Stop() {
    if (child_) child_->Stop();
  }

 private:
  bool Running() { return child_ && child_->Running(); }

  TempDir root_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace quendal::testing
