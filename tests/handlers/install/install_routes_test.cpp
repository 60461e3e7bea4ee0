/*
 * Runs the install wizard's routes through a served router and checks the raw answers together
 * with the files they leave behind. The fixture gives each test a project root with two languages
 * and a small page template, then starts the server with no config.json and no lock file. Tests
 * move the wizard between states by writing or removing those two files while the server runs, so
 * the handlers have to look at the disk per request. Many refusals arrive with status 200, which
 * is why the bodies are checked and not just the status.
 */
#include "handlers/install/install_routes.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/served_router.h"
#include "platform/json.h"
#include "services/install_test_env.h"
#include "support/test_db.h"

namespace quendal {
namespace {

// The wizard's routes served from a project root of the test's own.
class InstallRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // lang.label is written first, yet the answers are expected with install.title first, so the
    // tests also fix that keys come out sorted and not in file order.
    root_.Write("language/en/install.json", R"({"lang.label":"English","install.title":"Setup"})");
    root_.Write("language/zh-cn/install.json", R"({"lang.label":"简体中文","install.title":"安装"})");
    // Each marker is followed by a default value, {} or "". The handler must replace the marker
    // and its default together; replacing the marker alone would leave two values side by side and
    // break the script.
    root_.Write("install/index.html",
                "<script>var I=/*__KX_INSTALL_I18N__*/{};var L=/*__KX_INSTALL_LANG__*/\"\";</script>");
    ASSERT_TRUE(RegisterInstallRoutes(served_.router, [] { return false; }).ok());
    ASSERT_TRUE(served_.router.Handle("/", HandleInstallModeRoot).ok());
    ASSERT_TRUE(served_.Start());
  }

  // The empty third argument is the router's cookie parameter. Tests that need a cookie pass it as
  // an ordinary header, and nothing set by one answer is carried into the next request.
  testing::RawResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    return served_.Send(method, target, "", body, std::move(headers));
  }

  // Declared before served_, so it is built first and destroyed last: the files outlive the server
  // that reads them.
  testing::InstallRoot root_;
  testing::ServedRouter served_;
};

TEST_F(InstallRoutes, PageCarriesTheLanguageAsAStringAndSetsTheCookie) {
  testing::RawResponse page = Send("GET", "/install?lang=%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("var L=\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"),
            std::string::npos)
      << page.body;
  // A language without a table is echoed into the page but must not be remembered, so no cookie is
  // set.
  EXPECT_TRUE(page.HeaderValues("Set-Cookie").empty());

  // zh_CN is normalised to zh-cn, the name of the language directory: the underscore becomes a
  // hyphen and the letters lower case.
  testing::RawResponse zh = Send("GET", "/install?lang=zh_CN");
  EXPECT_NE(zh.body.find("var I={\"install.title\":\"安装\",\"lang.label\":\"简体中文\"};var L=\"zh-cn\";"),
            std::string::npos)
      << zh.body;
  // Max-Age is 365 days: 365 * 86400 = 31536000 seconds.
  EXPECT_EQ(zh.Header("Set-Cookie"), "kx_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");

  // There is no en-us table, so EN-US has to fall back to its base language, en.
  testing::RawResponse i18n = Send("GET", "/api/install/i18n?lang=EN-US");
  EXPECT_EQ(i18n.status, 200);
  EXPECT_EQ(i18n.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(i18n.Header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(i18n.body, "{\"install.title\":\"Setup\",\"lang.label\":\"English\"}\n");
  // A GET route does not answer HEAD by itself here.
  for (const char* path : {"/api/install/i18n", "/api/install/languages"}) {
    testing::RawResponse head = Send("HEAD", path);
    EXPECT_EQ(head.status, 405) << path;
  }
  // With no lang in the query, the cookie alone decides the default language.
  testing::RawResponse langs = Send("GET", "/api/install/languages", "", {{"Cookie", "kx_install_lang=zh-cn"}});
  EXPECT_EQ(langs.body,
            "{\"data\":{\"default\":\"zh-cn\",\"languages\":[{\"code\":\"en\",\"label\":\"English\"},{\"code\":\"zh-cn\","
            "\"label\":\"简体中文\"}]},\"success\":true}\n");
}

TEST_F(InstallRoutes, DatabaseChoiceIsStoredPrivatelyAndNeverShown) {
  // A port given as a number is refused, and nothing is written.
  testing::RawResponse number = Send("POST", "/api/install/check-config", R"({"db_port":3306})");
  EXPECT_EQ(number.status, 200);
  Result<nlohmann::ordered_json> refused = json::Parse(number.body);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)["message"], "Failed to save database choice");
  EXPECT_FALSE(root_.Exists("config.json"));

  // Aliases fill blank keys; a password is stored as sent. The connection
  // fails (nothing listens on port 1) with the driver's error, after saving.
  testing::RawResponse saved = Send(
      "POST", "/api/install/check-config",
      R"({"db_host":" ","host":"127.0.0.1","db_port":"1","db_user":"quendal","db_pass":" pass word ","db_name":"shop"})");
  Result<nlohmann::ordered_json> failed = json::Parse(saved.body);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ((*failed)["message"], "Database connection failed");
  EXPECT_FALSE((*failed)["error"].get<std::string>().empty());
  // The save created the file before the connection was tried, so it is no longer missing.
  EXPECT_EQ((*failed)["config_missing"], false);
  struct stat st {};
  // The relative path works only because the test's root is the working directory.
  ASSERT_EQ(::stat("config.json", &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write the stored
  // password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<nlohmann::ordered_json> file = json::Parse(root_.Read("config.json"));
  ASSERT_TRUE(file.ok());
  // db_host was a single space, which counts as blank, so the alias host supplied the value.
  EXPECT_EQ((*file)["database"]["host"], "127.0.0.1");
  EXPECT_EQ((*file)["database"]["password"], " pass word ");
  // The request named no server settings; a newly created file gets this port anyway.
  EXPECT_EQ((*file)["server"]["port"], 8020);

  // A blank password keeps the stored one; the options never show it.
  (void)Send("POST", "/api/install/check-config", R"({"db_pass":"  ","password":""})");
  Result<nlohmann::ordered_json> kept = json::Parse(root_.Read("config.json"));
  // Blankness is judged without the spaces, so "  " does not replace the stored value, although a
  // stored password keeps its own outer spaces.
  EXPECT_EQ((*kept)["database"]["password"], " pass word ");
  testing::RawResponse options = Send("GET", "/api/install/database-options");
  // Host, port, user and database come from the earlier save: the last request left them out, and
  // that must not clear them.
  EXPECT_EQ(options.body,
            "{\"database_type\":\"mysql\",\"mysql\":{\"database\":\"shop\",\"has_password\":true,\"host\":\"127.0.0.1\","
            "\"port\":\"1\",\"user\":\"quendal\"},\"success\":true}\n");
  // The text is searched without its outer spaces, so a trimmed copy would be found too.
  EXPECT_EQ(options.body.find("pass word"), std::string::npos);
}

TEST_F(InstallRoutes, GetWithoutConfigurationSaysItIsMissing) {
  testing::RawResponse check = Send("GET", "/api/install/check-config");
  Result<nlohmann::ordered_json> body = json::Parse(check.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["message"], "Failed to read config file");
  EXPECT_EQ((*body)["config_missing"], true);
  // Unlike the check, the options do not fail without a file; they offer defaults such as the user
  // root.
  testing::RawResponse options = Send("GET", "/api/install/database-options");
  EXPECT_NE(options.body.find("\"has_password\":false"), std::string::npos);
  EXPECT_NE(options.body.find("\"user\":\"root\""), std::string::npos);
}

TEST_F(InstallRoutes, ImportAndRunNeedADatabaseUser) {
  // Three spaces count as no user, so both calls stop before any connection is tried.
  root_.Write("config.json", R"({"database":{"user":"   ","database":""}})");
  testing::RawResponse import = Send("POST", "/api/install/import-database");
  EXPECT_EQ(import.status, 200);
  // The import answer carries an empty sql_records list even on refusal; the answer of the run
  // below has no such key.
  EXPECT_EQ(import.body,
            "{\"message\":\"Database user not configured. Please configure config.json first.\",\"sql_records\":[],"
            "\"success\":false}\n");
  testing::RawResponse run =
      Send("POST", "/api/install", R"({"admin_username":"a","admin_password":"install-pass-9","admin_email":"a@x.io"})");
  EXPECT_EQ(run.body,
            "{\"message\":\"Database user not configured. Please configure config.json first.\",\"success\":false}\n");
  // Unreadable JSON has its own message, apart from a missing file and a missing user.
  root_.Write("config.json", "{not json");
  Result<nlohmann::ordered_json> parse = json::Parse(Send("POST", "/api/install/import-database").body);
  ASSERT_TRUE(parse.ok());
  EXPECT_EQ((*parse)["message"], "Failed to parse config file");
  // A check without a JSON body tests the stored settings and writes nothing.
  std::filesystem::remove("config.json");
  (void)Send("POST", "/api/install/check-config", "db_host=x", {{"Content-Type", "text/plain"}});
  EXPECT_FALSE(root_.Exists("config.json"));
}

TEST_F(InstallRoutes, OnceInstalledEveryChangeIsRefused) {
  testing::RawResponse check = Send("GET", "/api/install/check");
  // Taken before the lock exists, these answers are the baseline for the refusals below.
  EXPECT_EQ(check.body, "{\"installed\":false,\"success\":true}\n");
  testing::RawResponse root_page = Send("GET", "/");
  EXPECT_EQ(root_page.status, 302);
  EXPECT_EQ(Send("GET", "/other").status, 404);

  root_.Write("cache/install.lock", "");  // empty, still installed
  const std::string refusal =
      "{\"error_code\":403,\"message\":\"System is already installed. Install APIs are disabled.\",\"success\":false}\n";
  struct Case {
    const char* method;
    const char* path;
  };
  // Reading is refused as well as writing, since the options would reveal the stored connection
  // settings.
  for (const Case& c : std::vector<Case>{{"GET", "/api/install/database-options"},
                                         {"GET", "/api/install/check-config"},
                                         {"POST", "/api/install/check-config"},
                                         {"POST", "/api/install/import-database"}}) {
    testing::RawResponse r = Send(c.method, c.path, R"({"db_host":"evil"})");
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(r.body, refusal) << c.path;
  }
  EXPECT_FALSE(root_.Exists("config.json"));
  // The run endpoint differs from the others: it refuses with status 200 and its own message.
  testing::RawResponse install = Send("POST", "/api/install", R"({"admin_username":"a"})");
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(install.body,
            "{\"message\":\"System is already installed. To reinstall, remove ./cache/install.lock first.\","
            "\"success\":false}\n");
  // The lock appeared while the server was still serving the wizard, so both pages ask for a
  // restart.
  for (const char* path : {"/install", "/"}) {
    testing::RawResponse page = Send("GET", path);
    EXPECT_EQ(page.status, 503) << path;
    // A cached copy would keep showing the notice after the restart.
    EXPECT_EQ(page.Header("Cache-Control"), "no-store");
    EXPECT_NE(page.body.find("Restart Required"), std::string::npos);
  }
}

}  // namespace
}  // namespace quendal
