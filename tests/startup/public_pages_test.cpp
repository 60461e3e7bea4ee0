// The public pages of the real program in installed mode: the home page and
// the branded 404 page over the wire, and the browser check that takes their
// screenshots (tests/browser/public_pages.mjs, run with node and Chromium).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;

uint16_t UnusedPort() {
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

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when `command -v name` finds the program.
bool OnPath(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// The program in installed mode in a temporary root holding copies of the
// repository's templates, static files and language packs.
class InstalledSite {
 public:
  explicit InstalledSite(const DbSettings& db) {
    root_ = fs::temp_directory_path() /
            ("quendal-pages-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "migrations");
    for (const char* dir : {"template", "static", "language"}) {
      fs::copy(dir, root_ / dir, fs::copy_options::recursive);
    }
    std::ofstream(root_ / "cache" / "install.lock") << "installed\n";
    port_ = UnusedPort();
    std::ofstream(root_ / "config.json")
        << "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" << port_ << "},\"database\":{\"host\":\"" << db.host
        << "\",\"port\":\"" << db.port << "\",\"user\":\"" << db.user << "\",\"password\":\"" << db.password
        << "\",\"database\":\"" << db.name << "\"},\"app\":{\"site_url_secret\":\"s3cret\"},"
        << "\"language\":{\"enable_switch\":true}}";
  }
  ~InstalledSite() {
    Stop();
    fs::remove_all(root_);
  }

  const fs::path& root() const { return root_; }
  uint16_t port() const { return port_; }
  std::string log() const { return ReadAll(root_ / "server.log"); }

  void Start() {
    const std::string binary = QUENDAL_BINARY;
    const std::string config = (root_ / "config.json").string();
    const std::string log = (root_ / "server.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      ::execl(binary.c_str(), binary.c_str(), config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // True once the program answers; false when it ended or never answered.
  bool WaitServing() {
    for (int i = 0; i < 300; ++i) {
      if (Exited()) return false;
      testing::RawConnection conn;
      if (conn.Connect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit status once the program ended by itself, or -1.
  int WaitExit() {
    for (int i = 0; i < 300; ++i) {
      if (Exited()) return exit_status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  void Stop() {
    if (pid_ > 0 && !Exited()) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      pid_ = -1;
      return true;
    }
    return false;
  }

  fs::path root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

TEST(PublicPages, HomeAndTheBrandedNotFoundPageOverTheWire) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  InstalledSite site(tdb->settings());
  site.Start();
  ASSERT_TRUE(site.WaitServing()) << site.log();

  auto home = Fetch(site.port(), "GET", "/", {{"Accept", "text/html"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(home->body.find("class=\"qd-hero\""), std::string::npos);

  auto page = Fetch(site.port(), "GET", "/nope", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_NE(page->body.find("<code class=\"qd-error-path\">/nope</code>"), std::string::npos) << page->body;

  for (const auto& [method, accept] : {std::pair<std::string, std::string>{"GET", "application/json"},
                                       std::pair<std::string, std::string>{"POST", "text/html"}}) {
    auto plain = Fetch(site.port(), method, "/nope", {{"Accept", accept}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 404) << method;
    EXPECT_EQ(plain->body, "404 page not found\n") << method;
  }
}

TEST(PublicPages, InstalledModeEndsWhenATemplateDoesNotParse) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  InstalledSite site(tdb->settings());
  std::ofstream(site.root() / "template/default/public/404.html") << "{% if %}";
  site.Start();
  EXPECT_EQ(site.WaitExit(), 1) << site.log();
  EXPECT_NE(site.log().find("模板加载失败: public/404.html:1"), std::string::npos) << site.log();
}

TEST(PublicPages, BrowserScreenshotsOfHomeAndNotFoundInBothLanguages) {
  if (!OnPath("node")) GTEST_SKIP() << "node is not installed";
  if (!OnPath("chromium") && !OnPath("chromium-browser") && std::getenv("QUENDAL_CHROMIUM") == nullptr) {
    GTEST_SKIP() << "chromium is not installed";
  }
  if (!fs::is_directory("node_modules/playwright-core")) GTEST_SKIP() << "playwright-core is not installed (npm ci)";
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  InstalledSite site(tdb->settings());
  site.Start();
  ASSERT_TRUE(site.WaitServing()) << site.log();

  const std::string command =
      "node tests/browser/public_pages.mjs http://127.0.0.1:" + std::to_string(site.port()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\n--- server log ---\n" << site.log();
}

}  // namespace
}  // namespace quendal
