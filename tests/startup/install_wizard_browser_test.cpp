// A fresh host in headless Chromium (tests/browser/install_wizard.mjs): the
// program starts from a project root without config.json, the wizard walks
// through the terms, the database, the import and the administrator, the
// program restarts itself into installed mode, and the administrator logs
// in on the restarted server.
//
// Without a configuration the program listens on its built-in address, port
// 8020, so this test needs that port; it waits for other runs of itself and
// skips when another program holds the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/db/row_reader.h"
#include "services/accounts/password.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/raw_http.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

constexpr uint16_t kBuiltInPort = 8020;

// True when nothing else listens on the port (on any address).
bool PortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// Holds an exclusive lock on a file named after the port for its life.
class PortLock {
 public:
  explicit PortLock(uint16_t port) {
    const std::string path = (fs::temp_directory_path() / ("quendal-test-port-" + std::to_string(port) + ".lock")).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

TEST(InstallWizardBrowser, InstallsAFreshHostAndLogsInAfterTheRestart) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  PortLock lock(kBuiltInPort);
  if (!PortFree(kBuiltInPort)) GTEST_SKIP() << "port 8020 is held by another program";

  testing::TempDir root("quendal-install-wizard");
  for (const char* dir : {"language", "template", "static", "migrations"}) {
    fs::copy(dir, root.path() / dir, fs::copy_options::recursive);
  }
  fs::create_directories(root.path() / "install");
  for (const char* file : {"install/index.html", "install/database.sql"}) fs::copy_file(file, root.path() / file);
  testing::WriteFileAt(root.path() / "install/product_agreement.md", "# 测试协议\n\nTest agreement (中文).\n");
  testing::WriteFileAt(root.path() / "install/product_agreement_en.md", "# Test agreement\n\nTest agreement text.\n");
  ASSERT_FALSE(fs::exists(root.path() / "config.json"));

  // Started from the directory above the root with a relative
  // configuration path, which the restarted process must read again. The
  // process group outlives the first process: its restarted successor joins
  // the group, and the object ends the group whole.
  testing::ChildProcess server({QUENDAL_BINARY, (root.path().filename() / "config.json").string()},
                               root.path() / "server.log", root.path().parent_path());
  auto log = [&] { return Slurp(root.path() / "server.log"); };
  bool serving = false;
  for (int i = 0; i < 400 && !serving; ++i) {
    testing::RawConnection conn;
    serving = log().find("install mode → http://0.0.0.0:8020/install") != std::string::npos && conn.Connect(kBuiltInPort);
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(serving) << log();

  const DbSettings& db = tdb->settings();
  const nlohmann::json fixture = {
      {"base", "http://127.0.0.1:8020"},
      {"db", {{"host", db.host}, {"port", db.port}, {"user", db.user}, {"password", db.password}, {"name", db.name}}},
      {"admin", {{"username", "site_admin"}, {"email", "admin@example.com"}, {"password", "wizard-pass-42"}}},
  };
  testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/install_wizard.mjs", fixture, root.path(), std::chrono::seconds(240));
  EXPECT_EQ(run.status, 0) << run.log << "\n--- server log ---\n" << log();
  ASSERT_FALSE(run.result.empty()) << run.log;
  const nlohmann::json result = nlohmann::json::parse(run.result);
  EXPECT_TRUE(result["restarted"].get<bool>());
  EXPECT_TRUE(result["loggedIn"].get<bool>());

  // The restarted process is the installed one, started with the same
  // arguments; it removed the restart marker.
  const std::string text = log();
  EXPECT_NE(text.find("[install] self-restart scheduled; exiting for clean rebinding"), std::string::npos) << text;
  EXPECT_NE(text.find("监听 http://0.0.0.0:8020"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(root.path() / "cache/install.lock"));
  EXPECT_FALSE(fs::exists(root.path() / "cache/need_restart"));
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string config = Slurp(root.path() / "config.json");
  EXPECT_NE(config.find("\"username\": \"site_admin\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"site_url\": \"http://127.0.0.1:8020/\""), std::string::npos) << config;

  auto conn = tdb->Open();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto row = (*conn)->GetRowPrepared("SELECT password, role, status FROM qd_users WHERE username = 'site_admin'");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_TRUE(VerifyPassword("wizard-pass-42", RowText(**row, "password")));
  EXPECT_EQ(RowInt(**row, "role"), 1);
  auto stamped = (*conn)->GetOnePrepared("SELECT COUNT(*) FROM qd_schema_migrations");
  ASSERT_TRUE(stamped.ok());
  EXPECT_GE(ValueInt(*stamped), 1);
}

}  // namespace
}  // namespace quendal
