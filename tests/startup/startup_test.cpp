// The program as a process: started from a configuration file in a temporary
// project root, in install mode or installed mode against the test database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

uint16_t FreePort() {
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

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary project root and the program running in it.
class Program {
 public:
  Program() {
    root_ = fs::temp_directory_path() / ("quendal-startup-" + std::to_string(getpid()) + "-" +
                                         std::to_string(counter_++) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "static");
    fs::create_directories(root_ / "migrations");
    std::ofstream(root_ / "static" / "app.css") << "body{}\n";
    // The program's own language packs and templates (the tests run from the
    // repository root); installed mode does not start without the templates.
    fs::copy("language", root_ / "language", fs::copy_options::recursive);
    fs::copy("template", root_ / "template", fs::copy_options::recursive);
    port_ = FreePort();
  }
  ~Program() {
    Stop();
    fs::remove_all(root_);
  }

  const fs::path& root() const { return root_; }
  uint16_t port() const { return port_; }
  std::string log() const { return Slurp(root_ / "server.log"); }

  void WriteConfig(const std::string& database_json, const std::string& extra_app = "") {
    std::ofstream(root_ / "config.json")
        << "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" << port_ << "},\"database\":" << database_json
        << ",\"app\":{\"site_url_secret\":\"s3cret\"" << extra_app << "}}";
  }
  void WriteLock() {
    fs::create_directories(root_ / "cache");
    std::ofstream(root_ / "cache" / "install.lock") << "installed\n";
  }
  void WriteFile(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }

  // Starts the program with the configuration path given as a path into the
  // root from another working directory.
  void Start() {
    const std::string binary = QUENDAL_BINARY;
    const std::string config = (root_ / "config.json").string();
    const std::string log = (root_ / "server.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      ::chdir("/");
      ::execl(binary.c_str(), binary.c_str(), config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Waits until the program answers or ends; true when it answers.
  bool WaitServing() {
    for (int i = 0; i < 300; ++i) {
      if (Exited()) return false;
      testing::RawConnection conn;
      if (conn.Connect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits for the program to end on its own; its exit status, or -1.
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
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      pid_ = -1;
      return true;
    }
    return false;
  }

  static inline int counter_ = 0;
  fs::path root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

std::string DatabaseJson(const DbSettings& s) {
  return "{\"host\":\"" + s.host + "\",\"port\":\"" + s.port + "\",\"user\":\"" + s.user + "\",\"password\":\"" +
         s.password + "\",\"database\":\"" + s.name + "\"}";
}

TEST(StartupTest, InstallModeGatesEverythingButTheWizardAndStaticFiles) {
  Program program;
  program.WriteConfig("{\"database\":\"\"}");
  program.Start();
  ASSERT_TRUE(program.WaitServing()) << program.log();

  auto api = Fetch(program.port(), "POST", "/api/widget/init", {}, "{}");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(api->body, "{\"message\":\"System is not installed. Please open /install\",\"success\":false}\n");
  EXPECT_EQ(api->Header("X-Frame-Options"), "SAMEORIGIN");

  auto page = Fetch(program.port(), "GET", "/user/sites");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->Header("Location"), "/install");

  auto root = Fetch(program.port(), "GET", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->Header("Location"), "/install");

  // Paths that pass the gate: a prefix match for /install, static files,
  // the robots file and the favicon; /favicon.ico/x is gated.
  auto installer = Fetch(program.port(), "GET", "/installer");
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->status, 404);
  auto css = Fetch(program.port(), "GET", "/static/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body{}\n");
  auto robots = Fetch(program.port(), "GET", "/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->status, 200);
  auto favicon = Fetch(program.port(), "GET", "/favicon.ico");
  ASSERT_TRUE(favicon);
  EXPECT_EQ(favicon->Header("Content-Type"), "image/png");
  EXPECT_EQ(favicon->body.size(), 70u);
  auto below = Fetch(program.port(), "GET", "/favicon.ico/x");
  ASSERT_TRUE(below);
  EXPECT_EQ(below->status, 302);

  EXPECT_NE(program.log().find("install mode → http://127.0.0.1:" + std::to_string(program.port()) + "/install"),
            std::string::npos)
      << program.log();
  // Install mode never writes the lock itself.
  EXPECT_FALSE(fs::exists(program.root() / "cache/install.lock"));
}

TEST(StartupTest, InstalledModeStartsMigratesAndServes) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  Program program;
  program.WriteConfig(DatabaseJson(tdb->settings()));
  program.WriteLock();
  program.WriteFile("cache/need_restart", "1");
  program.WriteFile("migrations/0001_first.mysql.sql", "CREATE TABLE __PREFIX__first (id INT);");
  program.WriteFile("migrations/0002_broken.mysql.sql", "CREATE TABLE oops (;");
  program.WriteFile("migrations/0003_after.mysql.sql", "CREATE TABLE __PREFIX__after (id INT);");
  program.Start();
  ASSERT_TRUE(program.WaitServing()) << program.log();

  const std::string log = program.log();
  EXPECT_NE(log.find("监听 http://127.0.0.1:" + std::to_string(program.port())), std::string::npos) << log;
  // Every migration file is stamped as applied when the table is new and the
  // lock exists, so none of them runs, the broken one included.
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto stamped = (*db)->GetOnePrepared("SELECT COUNT(*) FROM qd_schema_migrations");
  ASSERT_TRUE(stamped.ok()) << stamped.error().message;
  EXPECT_EQ(SchemaCount(*stamped), 3);
  auto announcements = (*db)->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
      "'qd_announcements'");
  ASSERT_TRUE(announcements.ok());
  EXPECT_EQ(SchemaCount(*announcements), 1);

  // The start removed the restart marker and rewrote the configuration file
  // (0600), moving im_notify into its cache file.
  EXPECT_FALSE(fs::exists(program.root() / "cache/need_restart"));
  const std::string config = Slurp(program.root() / "config.json");
  EXPECT_NE(config.find("\n  \"server\": {"), std::string::npos) << config;
  EXPECT_EQ(fs::status(program.root() / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(program.root() / "cache/im_notify.json"));
  EXPECT_TRUE(fs::is_directory(program.root() / "cache/widget"));

  auto robots = Fetch(program.port(), "GET", "/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->body,
            "# Quendal\nUser-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /api/\nDisallow: /user/\n"
            "Disallow: /agent/\n\nSitemap: http://127.0.0.1:" +
                std::to_string(program.port()) + "/sitemap.xml\n");
  auto head = Fetch(program.port(), "HEAD", "/robots.txt");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(robots->body.size()));

  // Removing the lock while running gates requests again at once.
  fs::remove(program.root() / "cache/install.lock");
  auto gated = Fetch(program.port(), "POST", "/api/widget/init", {}, "{}");
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->status, 503);
  auto redirected = Fetch(program.port(), "GET", "/user/sites");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 302);
}

TEST(StartupTest, PendingMigrationFailureIsLoggedAndTheServerStillStarts) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  Program program;
  program.WriteConfig(DatabaseJson(tdb->settings()));
  program.WriteLock();
  program.WriteFile("migrations/0001_first.mysql.sql", "CREATE TABLE __PREFIX__first (id INT);");
  // The first start stamps 0001; the next start finds 0002 pending.
  program.Start();
  ASSERT_TRUE(program.WaitServing()) << program.log();
  program.Stop();
  program.WriteFile("migrations/0002_broken.mysql.sql", "CREATE TABLE oops (;");
  program.Start();
  ASSERT_TRUE(program.WaitServing()) << program.log();
  EXPECT_NE(program.log().find("warn: schema auto-apply: "), std::string::npos) << program.log();
  auto robots = Fetch(program.port(), "GET", "/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->status, 200);
}

TEST(StartupTest, ExistingDeploymentWithoutLockIsRecognised) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = tdb->Open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->InsertPrepared("CREATE TABLE qd_users (id BIGINT PRIMARY KEY AUTO_INCREMENT, username "
                                    "VARCHAR(64))")
                  .ok());
  ASSERT_TRUE((*db)->InsertPrepared("INSERT INTO qd_users (username) VALUES (?)", {std::string("admin")}).ok());
  Program program;
  program.WriteConfig(DatabaseJson(tdb->settings()));
  program.Start();
  ASSERT_TRUE(program.WaitServing()) << program.log();
  EXPECT_NE(program.log().find("[install] existing deployment detected — wrote cache/install.lock"),
            std::string::npos)
      << program.log();
  EXPECT_EQ(Slurp(program.root() / "cache/install.lock"), "Quendal (quendal) installed!\n");
  EXPECT_NE(program.log().find("监听 http://"), std::string::npos);
}

TEST(StartupTest, FatalStartsNameTheirCause) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file at all
    bool config_is_directory;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrong type", "{\"server\":{\"port\":\"8020\"}}", false, "加载配置失败 "},
      {"missing file", "", false, "加载配置失败 "},
      {"directory in its place", "", true, "加载配置失败 "},
      {"database down",
       "{\"database\":{\"host\":\"127.0.0.1\",\"port\":\"1\",\"user\":\"u\",\"database\":\"d\"}}", false,
       "数据库初始化失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    program.WriteLock();
    if (c.config_is_directory) fs::create_directories(program.root() / "config.json");
    if (!c.config.empty()) program.WriteFile("config.json", c.config);
    program.Start();
    EXPECT_EQ(program.WaitExit(), 1) << program.log();
    EXPECT_NE(program.log().find(c.expected), std::string::npos) << program.log();
    if (!c.config.empty() && c.expected.rfind("加载配置失败", 0) == 0) {
      EXPECT_EQ(Slurp(program.root() / "config.json"), c.config);  // never overwritten
    }
  }
}

}  // namespace
}  // namespace quendal
