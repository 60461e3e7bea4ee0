// The program as a process: started from a configuration file in a temporary
// project root, in install mode or installed mode against the test database.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_runner.h"
#include "support/raw_http.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::DatabaseJson;
using testing::Fetch;
using testing::Slurp;

// A temporary project root with the program's own language packs and
// templates (installed mode does not start without the templates) and a
// static file of its own; the program runs from another working directory,
// so the configuration path is a path into the root.
class Program : public testing::ServedProgram {
 public:
  Program() : ServedProgram("quendal-startup", {"language", "template"}) {
    WriteFile("static/app.css", "body{}\n");
  }

  void WriteConfig(const std::string& database_json) {
    ServedProgram::WriteConfig(testing::ConfigJson(port(), database_json));
  }
  void Start() { ServedProgram::Start("/"); }
};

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
  EXPECT_EQ(ValueInt(*stamped), 3);
  auto announcements = (*db)->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
      "'qd_announcements'");
  ASSERT_TRUE(announcements.ok());
  EXPECT_EQ(ValueInt(*announcements), 1);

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
