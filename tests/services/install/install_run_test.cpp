/*
 * Checks the install wizard from its inputs to its lasting effects. The first tests need no
 * database and cover the site URL and the site secret. The fixture's tests run against a real
 * MySQL database and a temporary project root: SetUp writes the config and the scripts, imports
 * the schema, and then Run posts a JSON body to RunInstall. Results are read back in three places,
 * the answer, the tables and the files under the root, since a run changes all of them. The lock
 * file and the accounts table each decide whether a later run or import is refused.
 */
#include "services/install/install_run.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "infra/install_lock.h"
#include "platform/json.h"
#include "services/accounts/password.h"
#include "services/install_test_env.h"
#include "support/test_db.h"

namespace quendal {
namespace {

TEST(InstallSiteURL, NormalisesToSchemeHostPathAndOneSlash) {
  struct Case {
    std::string in, want;
  };
  // The scheme is lowered while the host keeps its case and port. Login data, query and fragment
  // go, and however many slashes end the path, one remains, so /a/b// becomes /a/b/. Percent
  // escapes are not decoded. Text with no scheme, a scheme other than http or https, or no host
  // gives the empty string.
  for (const Case& c : std::vector<Case>{
           {"HTTPS://Ex.COM:8443/a/b//?q=1#f", "https://Ex.COM:8443/a/b/"},
           {"  http://example.com  ", "http://example.com/"},
           {"http://user:pw@example.com/shop", "http://example.com/shop/"},
           {"http://example.com/a%20b/", "http://example.com/a%20b/"},
           {"example.com", ""},
           {"ftp://example.com/", ""},
           {"http:///path", ""},
           {"", ""},
       }) {
    EXPECT_EQ(NormalizeInstallSiteURL(c.in), c.want) << c.in;
  }
}

TEST(InstallSiteURL, ResolvesFromTheFormThenTheRequest) {
  struct Case {
    const char* name;
    std::string form;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // A form value that does not normalise is passed over, and the headers are tried instead. Only
  // the form's URL keeps its path; the one taken from Referer is cut to scheme and host. Of a
  // forwarded list the first entry counts, trimmed; if that entry is blank the result is empty,
  // and neither the second entry nor Host steps in.
  for (const Case& c : std::vector<Case>{
           {"form wins", "https://chat.example.com/x", {{"Origin", "http://other"}}, "https://chat.example.com/x/"},
           {"form without scheme: Origin", "chat.example.com", {{"Origin", "http://o.example:8020"}},
            "http://o.example:8020/"},
           {"Referer's path dropped", "", {{"Referer", "https://r.example/install?x=1"}}, "https://r.example/"},
           {"first forwarded host, forwarded https in any case", "",
            {{"X-Forwarded-Host", " a.example , b.example"}, {"X-Forwarded-Proto", "HTTPS"}, {"Host", "h"}},
            "https://a.example/"},
           {"Host", "", {{"Host", "127.0.0.1:8020"}}, "http://127.0.0.1:8020/"},
           {"blank first forwarded host", "", {{"X-Forwarded-Host", " , b.example"}, {"Host", "h"}}, ""},
       }) {
    SCOPED_TRACE(c.name);
    http::Request r;
    for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
    EXPECT_EQ(ResolveInstallSiteURL(r, c.form), c.want);
  }
}

TEST(InstallSecret, PlaceholdersAreReplacedAndRandomTextIsURLSafe) {
  // A placeholder is recognised inside longer text and in any case, as xxChangeMexx shows, and
  // blank text counts as one too.
  for (const char* s : {"", "  ", "xxChangeMexx", "please-change-this", "my_your_token_1", "VELMORA_CHANGE_ME"}) {
    EXPECT_TRUE(SiteSecretNeedsGenerate(s)) << s;
  }
  EXPECT_FALSE(SiteSecretNeedsGenerate("s3cret-value"));
  Result<std::string> a = GenerateRandomString(kSiteSecretRandomChars);
  Result<std::string> b = GenerateRandomString(kSiteSecretRandomChars);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), kSiteSecretRandomChars);
  EXPECT_NE(*a, *b);
  // These 64 characters need no percent encoding, so the text can stand in a URL as it is.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

// A project root whose config.json names a fresh database holding the
// repository's schema (imported by the wizard's own import).
class InstallRunDb : public ::testing::Test {
 protected:
  // The order matters: the import reads the config and the schema script from the root, so both
  // are written first, and db_ is opened only once the tables exist. GTEST_SKIP returns from SetUp
  // and keeps the test body from running, so no test meets a null db_.
  void SetUp() override {
    if (!testing::TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    tdb_ = testing::TestDatabase::Create();
    ASSERT_TRUE(tdb_);
    root_ = std::make_unique<testing::InstallRoot>();
    // A placeholder secret makes the run generate a new one, which the first test looks for in the
    // file.
    root_->WriteConfigFor(tdb_->settings(), {{"site_url_secret", "please-change-me"}});
    root_->CopySchemaScript();
    // If this migration were executed it would leave a table behind; the first test uses that to
    // tell recording a version from running it.
    root_->Write("migrations/0001_first.mysql.sql", "CREATE TABLE __PREFIX__never_run (id INT);");
    InstallAnswer imported = ImportInstallDatabase();
    ASSERT_TRUE(imported.body.value("success", false)) << imported.body.dump();
    auto db = tdb_->Open();
    ASSERT_TRUE(db.ok());
    db_ = *db;
  }

  // Host, client address and time are fixed so that stored values can be compared exactly. The
  // restart callback only notes that it was called and reports success, so the test process goes
  // on. A null restarted is allowed, which the concurrent runs rely on: they share no flag.
  InstallAnswer Run(const std::string& body, bool* restarted = nullptr) {
    http::Request r;
    r.method = "POST";
    r.body = body;
    r.headers.Set("Host", "127.0.0.1:8020");
    return RunInstall(InstallRunRequest{.req = r, .client_ip = "10.1.2.3", .now = 1700000000, .schedule_restart = [restarted] {
                                          if (restarted) *restarted = true;
                                          return true;
                                        }});
  }

  // Returns -1 when the query fails, a value COUNT(*) cannot give, so the caller's comparison
  // fails as well.
  int64_t Count(const std::string& sql) {
    auto v = db_->GetOnePrepared(sql);
    EXPECT_TRUE(v.ok()) << v.error().message;
    return v.ok() ? ValueInt(*v) : -1;
  }

  // Members are destroyed in reverse order: this fixture's handle goes first, then the root, and
  // the test database last.
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::unique_ptr<testing::InstallRoot> root_;
  std::shared_ptr<Database> db_;
};

TEST_F(InstallRunDb, InstallsTheTrimmedAdministratorAndLeavesTheProcessHandleAlone) {
  // An installed process whose lock was removed by hand still has its handle.
  auto sentinel = tdb_->Open();
  ASSERT_TRUE(sentinel.ok());
  SetDB(*sentinel);
  bool restarted = false;
  InstallAnswer a = Run(R"({"admin_username":"  admin ","admin_password":"install-pass-9","admin_email":" a@example.com ",)"
                        R"("site_url":"HTTPS://Ex.COM:8443/a/b//?q=1#f"})",
                        &restarted);
  EXPECT_EQ(GetDB(), *sentinel);
  // Cleared before the first ASSERT after the run, because a failing ASSERT leaves the test at
  // once and the process-wide handle would reach the tests that follow.
  SetDB(nullptr);
  ASSERT_TRUE(a.body.value("success", false)) << a.body.dump();
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(a.body["data"]["auto_restart"].get<bool>());
  EXPECT_EQ(a.body["data"]["username"], "admin");
  EXPECT_EQ(a.body["data"]["site_url"], "https://Ex.COM:8443/a/b/");
  // The password must not appear anywhere in the answer, so the whole body is searched and not
  // just one field.
  EXPECT_EQ(a.body.dump().find("install-pass-9"), std::string::npos);

  auto row = db_->GetRowPrepared("SELECT id, username, email, password, role, status, reg_ip, reg_time FROM qd_users");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(RowText(**row, "username"), "admin");
  EXPECT_EQ(RowText(**row, "email"), "a@example.com");
  // The column holds a hash, so it is checked with VerifyPassword and not compared as text.
  EXPECT_TRUE(VerifyPassword("install-pass-9", RowText(**row, "password")));
  EXPECT_EQ(RowInt(**row, "role"), 1);
  EXPECT_EQ(RowInt(**row, "status"), 1);
  EXPECT_EQ(RowText(**row, "reg_ip"), "10.1.2.3");
  EXPECT_EQ(RowInt(**row, "reg_time"), 1700000000);
  EXPECT_EQ(a.body["data"]["user_id"], RowInt(**row, "id"));

  Result<nlohmann::ordered_json> config = json::Parse(root_->Read("config.json"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)["admin"]["username"], "admin");
  EXPECT_EQ((*config)["admin"]["site_url"], "https://Ex.COM:8443/a/b/");
  const std::string secret = (*config)["app"]["site_url_secret"];
  // Of the 56 characters the prefix quendal_ takes 8, which leaves 48 for the random part.
  EXPECT_EQ(secret.size(), 56u);
  EXPECT_EQ(secret.rfind("quendal_", 0), 0u);
  // First and last occurrence at the same position means that the secret stands in the file
  // exactly once.
  EXPECT_EQ(root_->Read("config.json").find(secret), root_->Read("config.json").rfind(secret));
  struct stat st {};
  // The relative path relies on the root being the working directory. The mask 0777 drops the file
  // type bits from st_mode, leaving 0600: read and write for the owner, nothing for others.
  ASSERT_EQ(::stat("config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(root_->Read("cache/install.lock"), "Quendal (quendal) installed!\n");
  EXPECT_TRUE(root_->Exists("cache/need_restart"));
  // Stamped, not run.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qd_schema_migrations WHERE version = 1"), 1);
  // With version 1 recorded above and no qd_never_run here, the run is shown to have marked the
  // migration as applied without executing its SQL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
                  "'qd_never_run'"),
            0);

  // The lock left by the first run stops this one. The refusal comes with status 200 and a
  // message, unlike the 403 given when accounts exist but the lock is missing.
  InstallAnswer again = Run(R"({"admin_username":"x","admin_password":"install-pass-9","admin_email":"x@example.com"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["message"], "System is already installed. To reinstall, remove ./cache/install.lock first.");
}

TEST_F(InstallRunDb, RefusesBadFieldsBeforeWritingAnything) {
  const std::string config_before = root_->Read("config.json");
  struct Case {
    const char* name;
    std::string body, message, error;
  };
  // A name or e-mail of blanks counts as missing, since both are trimmed. For the five-character
  // password the answer carries two texts: a general message and, under "error", the reason from
  // the password code. A value of the wrong JSON type is answered like a body that is not JSON at
  // all.
  for (const Case& c : std::vector<Case>{
           {"blank name", R"({"admin_username":"   ","admin_password":"install-pass-9","admin_email":"a@x.io"})",
            "Admin information is incomplete", ""},
           {"blank e-mail", R"({"admin_username":"a","admin_password":"install-pass-9","admin_email":" "})",
            "Admin information is incomplete", ""},
           {"short password", R"({"admin_username":"admin","admin_password":"12345","admin_email":"a@x.io"})",
            "加密密码失败", std::string(kErrPasswordTooShort)},
           {"not JSON", "admin", "Invalid request parameters", ""},
           {"a number for a text", R"({"admin_username":7})", "Invalid request parameters", ""},
       }) {
    SCOPED_TRACE(c.name);
    InstallAnswer a = Run(c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.body["success"].get<bool>());
    EXPECT_EQ(a.body["message"], c.message);
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error);
    }
  }
  // A refused body must leave no trace in any of the three places a run writes to: no account, the
  // same config text, no lock.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qd_users"), 0);
  EXPECT_EQ(root_->Read("config.json"), config_before);
  EXPECT_FALSE(root_->Exists("cache/install.lock"));
}

TEST_F(InstallRunDb, ConcurrentRunsInstallOnce) {
  std::atomic<int> succeeded{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while threads run; the counter by
    // reference, which holds since every thread is joined before it goes out of scope. The names
    // differ, admin0 to admin3, so a clash of user names cannot be what holds the other three
    // back.
    runs.emplace_back([&, i] {
      InstallAnswer a = Run(R"({"admin_username":"admin)" + std::to_string(i) +
                            R"(","admin_password":"install-pass-9","admin_email":"a@example.com"})");
      if (a.body.value("success", false)) ++succeeded;
    });
  }
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qd_users"), 1);
}

// A deployment whose lock is missing (its start could not reach MySQL) but
// whose database has accounts: the wizard may neither reset its tables nor
// add an administrator.
TEST_F(InstallRunDb, ASchemaWithAccountsIsNeverResetOrTakenOver) {
  // The row is inserted directly, so no lock file exists and the refusals below can only rest on
  // the account itself.
  ASSERT_TRUE(db_->InsertPrepared("INSERT INTO qd_users (username, role, status) VALUES ('owner', 1, 1)").ok());
  InstallAnswer imported = ImportInstallDatabase();
  EXPECT_EQ(imported.status, 403);
  EXPECT_EQ(imported.body, nlohmann::json::parse(R"({"success":false,"error_code":403,)"
                                                 R"("message":"System is already installed. Install APIs are disabled."})"));
  InstallAnswer run = Run(R"({"admin_username":"intruder","admin_password":"install-pass-9","admin_email":"i@x.io"})");
  EXPECT_EQ(run.status, 403);
  EXPECT_EQ(run.body["error_code"], 403);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qd_users"), 1);
  // The two counts belong together: one row in total shows that no administrator was added, and
  // one row named owner shows that the table was not emptied and refilled.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qd_users WHERE username = 'owner'"), 1);
  EXPECT_FALSE(root_->Exists("cache/install.lock"));
}

TEST_F(InstallRunDb, ImportKeepsForeignTablesAndReportsAMissingScript) {
  // In a LIKE pattern an underscore matches any character, so an unescaped qd_% would also match
  // qdxkeep. The name differs from the prefix in just that place.
  ASSERT_TRUE(db_->Pool()->Exec("CREATE TABLE qdxkeep (id INT)").ok());
  ASSERT_TRUE(db_->Pool()->Exec("CREATE TABLE qd_old (id INT)").ok());
  // SetUp has already imported once; a repeat is accepted here because qd_users still holds no
  // account.
  InstallAnswer again = ImportInstallDatabase();
  ASSERT_TRUE(again.body.value("success", false)) << again.body.dump();
  EXPECT_EQ(again.body["message"], "Database schema imported successfully");
  EXPECT_FALSE(again.body["sql_records"].empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
                  "'qdxkeep'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
                  "'qd_old'"),
            0);

  std::filesystem::remove("install/database.sql");
  InstallAnswer missing = ImportInstallDatabase();
  // Without a script nothing was executed, and sql_records is null here, not an empty list.
  EXPECT_EQ(missing.body, (nlohmann::json{{"success", false},
                                          {"message", "Database schema import failed, installation aborted"},
                                          {"error", "SQL file not found (./install/database.sql)"},
                                          {"sql_records", nullptr}}));
}

}  // namespace
}  // namespace quendal
