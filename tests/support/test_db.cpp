/*
 * Gives tests a real MariaDB in two ways. TestDatabase connects to the server named in the
 * environment, creates a database under a unique name there and drops it in its destructor.
 * PrivateMariaDb runs a server from a temporary directory through the shell functions of
 * scripts/lib/mariadb.sh, then stops it and deletes the directory. Errors while setting up either
 * one are added to the running test and reach the caller as nullptr.
 */
#include "support/test_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so the
// string is closed, an escaped quote added and the string reopened: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The name of the running test as lower-case letters, digits and "_".
std::string CurrentTestSlug() {
  // There is no current test outside a running one, for example in global set-up; the slug is
  // "test" then.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string raw = info ? std::string(info->test_suite_name()) + "_" + info->name() : "test";
  std::string out;
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

std::string MariaDbScript() {
  // tests/support/test_db.cpp -> the repository root.
  fs::path here(__FILE__);
  fs::path script = here.parent_path().parent_path().parent_path() / "scripts/lib/mariadb.sh";
  std::error_code ec;
  // __FILE__ may be a relative path, depending on how the compiler was called. The script is then
  // looked up from the working directory, which has to be the repository root.
  if (here.is_absolute() && fs::exists(script, ec)) return script.string();
  return "scripts/lib/mariadb.sh";
}

// Gives the last 40 lines of each log for failure messages; a log that does not exist yet adds
// nothing.
std::string ReadLog(const std::string& dir) {
  std::string cmd = "tail -n 40 " + ShellQuote(dir + "/harness.log") + " " + ShellQuote(dir + "/error.log") +
                    " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Binds to port 0 so that the kernel picks a port, and returns 0 on failure. The port is released
// before the return, so it is not reserved for the caller.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

std::optional<DbSettings> TestServerSettings() {
  std::string host = Env("QUENDAL_TEST_DB_HOST");
  std::string port = Env("QUENDAL_TEST_DB_PORT");
  std::string user = Env("QUENDAL_TEST_DB_USER");
  // The password is not checked here, since an account may have none.
  if (host.empty() || port.empty() || user.empty()) return std::nullopt;
  DbSettings s;
  s.host = host;
  s.port = port;
  s.user = user;
  s.password = Env("QUENDAL_TEST_DB_PASSWORD");
  return s;
}

// ---- TestDatabase ----

bool TestDatabase::Configured() { return TestServerSettings().has_value(); }

TestDatabase::TestDatabase(DbSettings settings, std::shared_ptr<Database> admin)
    : settings_(std::move(settings)), admin_(std::move(admin)) {}

std::unique_ptr<TestDatabase> TestDatabase::Create() {
  auto server = TestServerSettings();
  if (!server) return nullptr;
  auto admin = OpenMySQL(*server);
  if (!admin) {
    ADD_FAILURE() << "test database server: " << admin.error().message;
    return nullptr;
  }
  // The process id separates test programs running at once, the counter the databases within one
  // of them.
  static std::atomic<int> counter{0};
  std::string suffix = "_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  std::string slug = CurrentTestSlug();
  constexpr size_t kMaxName = 64;
  // MariaDB allows 64 characters in a database name. Only the slug is cut, so the unique suffix
  // survives: "_12345_0" takes 8 and "qt_" 3, which leaves 53 for the slug.
  size_t room = kMaxName - 3 - suffix.size();
  if (slug.size() > room) slug.resize(room);
  std::string name = "qt_" + slug + suffix;

  auto created = (*admin)->Pool()->Exec("CREATE DATABASE `" + name +
                                         "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!created) {
    ADD_FAILURE() << "create test database " << name << ": " << created.error().message;
    (void)(*admin)->Close();
    return nullptr;
  }
  DbSettings settings = *server;
  settings.name = name;
  // The constructor is private, so std::make_unique cannot call it. The admin pool moves into the
  // object, which needs it later to drop the database.
  return std::unique_ptr<TestDatabase>(new TestDatabase(std::move(settings), std::move(*admin)));
}

TestDatabase::~TestDatabase() {
  // IF EXISTS lets a test drop its database itself without a failure here.
  auto dropped = admin_->Pool()->Exec("DROP DATABASE IF EXISTS `" + settings_.name + "`");
  if (!dropped) ADD_FAILURE() << "drop test database " << settings_.name << ": " << dropped.error().message;
  (void)admin_->Close();
}

Result<std::shared_ptr<Database>> TestDatabase::Open() const { return OpenMySQL(settings_); }

// ---- PrivateMariaDb ----

std::unique_ptr<PrivateMariaDb> PrivateMariaDb::Start(const std::string& password) {
  std::unique_ptr<PrivateMariaDb> db(new PrivateMariaDb());
  char tmpl[] = "/tmp/quendal-mdb.XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  // Set before the steps that can fail: from here on each early return destroys db, and its
  // destructor uses dir_ to stop the server and remove the files.
  db->dir_ = tmpl;
  db->port_ = FreePort();
  db->password_ = password;
  if (db->port_ == 0) {
    ADD_FAILURE() << "no free port";
    return nullptr;
  }
  if (!db->Restart()) {
    // The logs are read before the return, because destroying db deletes them with the directory.
    ADD_FAILURE() << "private MariaDB did not start:\n" << ReadLog(db->dir_);
    return nullptr;
  }
  std::string pw;
  // Escapes the password for an SQL string literal: a'b becomes a\'b. Quoting for the shell is
  // done separately in RootSql and Script.
  for (char c : password) {
    if (c == '\'' || c == '\\') pw += '\\';
    pw += c;
  }
  if (!db->RootSql("CREATE USER 'quendal_test'@'127.0.0.1' IDENTIFIED BY '" + pw +
                   "'; GRANT ALL PRIVILEGES ON *.* TO 'quendal_test'@'127.0.0.1' WITH GRANT OPTION;")) {
    ADD_FAILURE() << "private MariaDB: creating the user failed:\n" << ReadLog(db->dir_);
    return nullptr;
  }
  return db;
}

PrivateMariaDb::~PrivateMariaDb() {
  // dir_ is empty only when no directory was made, so there is nothing to stop or remove.
  if (dir_.empty()) return;
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool PrivateMariaDb::Script(const std::string& commands) {
  // Loads the script's functions and runs the commands in the same bash, only if loading worked.
  // Arguments inside `commands` must already be quoted; the whole text is then quoted once more
  // for the outer shell that std::system starts. Output is appended to harness.log, where ReadLog
  // finds it.
  std::string cmd = "bash -c " + ShellQuote(". " + ShellQuote(MariaDbScript()) + " && " + commands) + " >>" +
                    ShellQuote(dir_ + "/harness.log") + " 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool PrivateMariaDb::Stop() { return Script("mariadb_stop " + ShellQuote(dir_)); }

bool PrivateMariaDb::Restart() {
  // Also does the first start, called from Start; dir_ and port_ must be set by then. Reusing both
  // keeps earlier settings() valid after a restart.
  return Script("mariadb_start " + ShellQuote(dir_) + " " + std::to_string(port_));
}

bool PrivateMariaDb::RootSql(const std::string& sql) {
  return Script("mariadb_sql " + ShellQuote(dir_) + " " + ShellQuote(sql));
}

// With an empty `database` the settings select none.
DbSettings PrivateMariaDb::settings(const std::string& database) const {
  DbSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(port_);
  s.user = "quendal_test";
  s.password = password_;
  s.name = database;
  return s;
}

}  // namespace quendal::testing
