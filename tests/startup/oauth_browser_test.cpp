// Single sign-on in headless Chromium (tests/browser/oauth_login.mjs): the
// real program, started in installed mode from a temporary project root on
// the test database, with its oauth2 section pointing at a fake identity
// provider served in this process.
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
#include <nlohmann/json.hpp>

#include "handlers/fake_idp.h"
#include "infra/database.h"
#include "infra/migrations.h"
#include "platform/url.h"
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

// A port that was free a moment ago (the kernel's pick for port 0).
uint16_t PickPort() {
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

// The program in a temporary project root with the repository's templates,
// language packs and static files, and the given configuration.
class ServedProgram {
 public:
  ServedProgram(uint16_t port, const nlohmann::json& config) : port_(port) {
    root_ = fs::temp_directory_path() / ("quendal-browser-sso-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "migrations");
    for (const char* dir : {"language", "template", "static"}) {
      fs::copy(dir, root_ / dir, fs::copy_options::recursive);
    }
    std::ofstream(root_ / "cache" / "install.lock") << "installed\n";
    std::ofstream(root_ / "config.json") << config.dump();
  }
  ~ServedProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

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

  const fs::path& root() const { return root_; }
  std::string log() const { return Slurp(root_ / "server.log"); }

 private:
  fs::path root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(OAuthBrowser, SignsOnThroughTheLoginPageButton) {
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

  testing::FakeIdp idp;
  ASSERT_NE(idp.port(), 0);
  idp.SetClaims(R"({"sub":"browser-subject-7","preferred_username":"sso.walker","email":"walker@example.com"})");

  const uint16_t port = PickPort();
  const std::string site = "http://127.0.0.1:" + std::to_string(port);
  const DbSettings& db = tdb->settings();
  const nlohmann::json config = {
      {"server", {{"host", "127.0.0.1"}, {"port", port}}},
      {"database",
       {{"host", db.host}, {"port", db.port}, {"user", db.user}, {"password", db.password}, {"database", db.name}}},
      {"app", {{"site_url_secret", "s3cret"}}},
      {"oauth2",
       {{"enabled", true},
        {"client_id", idp.client_id},
        {"client_secret", idp.client_secret},
        {"authorize_url", idp.Url("/authorize")},
        {"token_url", idp.Url("/token")},
        {"userinfo_url", idp.Url("/userinfo")},
        {"redirect_uri", site + "/oauth/callback"},
        // Local login stays on next to sign-on (unset, sign-on replaces it
        // and /login goes straight to the provider).
        {"enable_local_login", true}}},
  };
  ServedProgram program(port, config);
  ASSERT_TRUE(program.Start()) << program.log();

  const fs::path out = program.root() / "browser.log";
  const std::string command = "node tests/browser/oauth_login.mjs " + site + " " + idp.Url("") +
                              " sso_walker > " + out.string() + " 2>&1";
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << Slurp(out) << "\n--- server log ---\n" << program.log();

  // The provider saw one authorization, one code exchange with the client's
  // own credentials and one user-information request.
  EXPECT_EQ(idp.Requests("/authorize").size(), 1u);
  const auto tokens = idp.Requests("/token");
  ASSERT_EQ(tokens.size(), 1u) << Slurp(out);
  const http::Values form = http::ParseQuery(tokens[0].body);
  EXPECT_EQ(form.Get("redirect_uri"), site + "/oauth/callback");
  EXPECT_EQ(form.Get("grant_type"), "authorization_code");
  EXPECT_EQ(idp.Requests("/userinfo").size(), 1u);

  // The account sign-on made for the provider's user.
  auto conn = tdb->Open();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto row = (*conn)->GetRowPrepared("SELECT email FROM qd_users WHERE username = 'sso_walker'");
  ASSERT_TRUE(row.ok()) << row.error().message;
  ASSERT_TRUE(row->has_value()) << Slurp(out) << "\n--- server log ---\n" << program.log();
  EXPECT_EQ(std::get<std::string>((**row).at("email")), "walker@example.com");
}

}  // namespace
}  // namespace quendal
