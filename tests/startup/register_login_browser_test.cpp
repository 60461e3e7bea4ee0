// Registration and login in headless Chromium (tests/browser/register_login.mjs)
// against the real program, started in installed mode from a temporary project
// root on the test database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infra/database.h"
#include "infra/migrations.h"
#include "support/raw_http.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool OnPath(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The program in a temporary project root with the repository's templates,
// language packs and static files (the tests run from the repository root).
class ServedProgram {
 public:
  explicit ServedProgram(const DbSettings& db) {
    root_ = fs::temp_directory_path() / ("quendal-browser-auth-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "migrations");
    for (const char* dir : {"language", "template", "static"}) {
      fs::copy(dir, root_ / dir, fs::copy_options::recursive);
    }
    std::ofstream(root_ / "cache" / "install.lock") << "installed\n";
    port_ = PickPort();
    std::ofstream(root_ / "config.json")
        << "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" << port_ << "},\"database\":{\"host\":\"" << db.host
        << "\",\"port\":\"" << db.port << "\",\"user\":\"" << db.user << "\",\"password\":\"" << db.password
        << "\",\"database\":\"" << db.name << "\"},\"app\":{\"site_url_secret\":\"s3cret\"},"
        << "\"language\":{\"enable_switch\":true}}";
  }
  ~ServedProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the program and waits until it answers; false when it ends first.
  bool Start() {
    const std::string binary = QUENDAL_BINARY;
    const std::string config = (root_ / "config.json").string();
    const std::string log = (root_ / "server.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(binary.c_str(), binary.c_str(), config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      testing::RawConnection conn;
      if (conn.Connect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  uint16_t port() const { return port_; }
  const fs::path& root() const { return root_; }
  std::string log() const { return Slurp(root_ / "server.log"); }

 private:
  // A port that was free a moment ago (the kernel's pick for port 0).
  static uint16_t PickPort() {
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

  fs::path root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(RegisterLoginBrowser, RegistersAndLogsInThroughTheForms) {
  if (!OnPath("node") || !(OnPath("chromium") || std::getenv("QUENDAL_CHROMIUM")) ||
      !fs::exists("node_modules/playwright-core")) {
    GTEST_SKIP() << "needs node, chromium and node_modules/playwright-core";
  }
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  {
    auto db = tdb->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    SetDB(*db);
    const Status st = ExecSchemaSQL(Slurp("install/database.sql"));
    SetDB(nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  ServedProgram program(tdb->settings());
  ASSERT_TRUE(program.Start()) << program.log();

  const fs::path out = program.root() / "browser.log";
  const std::string command = "node tests/browser/register_login.mjs http://127.0.0.1:" +
                              std::to_string(program.port()) + " browser_owner > " + out.string() + " 2>&1";
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << Slurp(out) << "\n--- server log ---\n" << program.log();

  auto db = tdb->Open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto row = (*db)->GetRowPrepared("SELECT email, plan_id, role FROM qd_users WHERE username = 'browser_owner'");
  ASSERT_TRUE(row.ok()) << row.error().message;
  ASSERT_TRUE(row->has_value()) << Slurp(out);
  EXPECT_EQ(std::get<std::string>((**row).at("email")), "browser_owner@example.com");
  EXPECT_EQ(std::get<std::string>((**row).at("plan_id")), "trial");
}

}  // namespace
}  // namespace quendal
