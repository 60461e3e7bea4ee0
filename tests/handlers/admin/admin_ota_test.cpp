// The update-package routes behind a real server and the real login: the
// download's start, progress, refusals and cancel, the digest check, listing
// and deletion of package files, the software-upgrade page and the schema
// migration endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/project_root.h"
#include "handlers/admin/admin_maintenance.h"
#include "handlers/served_router.h"
#include "infra/official_hub_testing.h"
#include "services/chat_test_env.h"
#include "services/maintenance/ota_download.h"
#include "services/maintenance/ota_download_testing.h"
#include "services/maintenance/ota_files.h"
#include "services/pages/templates.h"
#include "support/fake_hub.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RawResponse;

// The version in the answers, 3.55.0, is the one in this file name.
constexpr const char* kName = "quendal-3.55.0.zip";

// Shared setup for the update-package tests. One fake server plays both parts: it answers the
// hub's version request with an announced package and then serves that package from offer.bin.
// Downloads land in root_, the project root for the length of a test, and run in the background,
// so the tests follow them through the status route and WaitDone.
class AdminOtaTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = AddUser("boss");
    db_->Exec("UPDATE qd_users SET role = 1 WHERE id = " + std::to_string(admin_));
    user_ = AddUser("owner");
    saved_root_ = ProjectRoot();
    root_ = config_.dir();
    SetProjectRoot(root_);
    content_ = std::string(70000, 'p');
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the server and the digest read it.
    std::ofstream(root_ + "/offer.bin", std::ios::binary) << content_;
    server_ = std::make_unique<testing::FakePackageServer>(root_ + "/offer.bin", testing::FakePackageServer::Options{});
    SetOfficialHubOverrideForTesting(server_->BaseURL());
    // The download state belongs to the process and not to the fixture, so what an earlier test
    // left is cleared before the server starts.
    ResetOTADownloadForTesting();
    SetTemplateDir((testing::RepoRoot() / "template/default").string());
    Announce(server_->URL(kName));
    ASSERT_TRUE(RegisterAdminMaintenanceRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start(1, 4));
    admin_cookies_ = served_.Login(admin_, "boss");
  }
  // A download may still be running when a test ends. It is cancelled and given up to 300 waits of
  // 20 ms, six seconds, to stop, because it writes into root_ and reads from server_, and both go
  // away below.
  void TearDown() override {
    CancelOTADownload();
    for (int i = 0; i < 300 && OTADownloadRunningForTesting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    served_.Stop();
    RestoreOfficialHubOverrideForTesting();
    SetProjectRoot(saved_root_);
    ResetTemplatesForTesting();
    server_.reset();
    ChatDbTest::TearDown();
  }
  // Sets what the version request answers. The digest and the size always describe offer.bin, so a
  // test can change the address alone and keep the rest valid.
  void Announce(const std::string& url) {
    const json data = {{"package_url", url},
                       {"package_filename", kName},
                       {"package_sha256", testing::FileSha256(root_ + "/offer.bin")},
                       {"package_size", content_.size()}};
    server_->SetJSON("/api/v1/version", json{{"success", true}, {"message", ""}, {"data", data}}.dump());
  }
  RawResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return served_.Send(method, target, admin_cookies_, body, std::move(headers));
  }
  // mtime is an age in seconds and not a point in time: 10 means changed ten seconds ago, and a
  // larger number makes an older file.
  void Touch(const std::string& name, const std::string& content, int64_t mtime) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(mtime));
  }
  // Asks for the status every 20 ms, for about six seconds at most, and returns the last one. If
  // the download does not end, the test is marked as failed and a null value comes back, so the
  // caller's comparison of the state fails as well.
  json WaitDone() {
    for (int i = 0; i < 300; ++i) {
      RawResponse r = Send("GET", "/admin/ota-download-status");
      EXPECT_EQ(r.status, 200) << r.body;
      json status = json::parse(r.body)["data"]["status"];
      // Both conditions are needed. The state can leave "running" while the worker is still
      // finishing, as after a cancel, and a test that went on then could meet the old worker when
      // it starts the next download.
      if (status["state"] != "running" && !OTADownloadRunningForTesting()) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the download did not end";
    return json();
  }

  testing::ServedRouter served_{"application/x-www-form-urlencoded"};
  std::unique_ptr<testing::FakePackageServer> server_;
  int64_t admin_ = 0, user_ = 0;
  std::string admin_cookies_, saved_root_, root_, content_;
};

// Visitors get 401 and other users 403 on each action, and HEAD is refused even for the
// administrator.
TEST_F(AdminOtaTest, RoutesAreTheAdministratorsAndHeadIsRefused) {
  const std::string user_cookies = served_.Login(user_, "owner");
  for (const char* path : {"/admin/ota-download", "/admin/ota-download-cancel", "/admin/ota-download-dismiss",
                           "/admin/ota-verify"}) {
    EXPECT_EQ(served_.Send("POST", path, "", "").status, 401) << path;
    EXPECT_EQ(served_.Send("POST", path, user_cookies, "").status, 403) << path;
  }
  EXPECT_EQ(served_.Send("GET", "/admin/ota-download-status", user_cookies).status, 403);
  EXPECT_EQ(Send("HEAD", "/admin/ota-download-status").status, 405);
  // The server notes a range for each request for the package; an empty list means that none of
  // the refused calls started a download.
  EXPECT_TRUE(server_->Ranges().empty());
}

// The start answers at once with "running" and the work goes on behind it. Once the file is there,
// a second start is refused until the caller asks to overwrite.
TEST_F(AdminOtaTest, ADownloadReachesDoneAndARepeatNeedsOverwrite) {
  RawResponse start = Send("POST", "/admin/ota-download");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(json::parse(start.body)["data"]["status"]["state"], "running");
  const json done = WaitDone();
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["received"], content_.size());

  RawResponse again = Send("POST", "/admin/ota-download", "overwrite=yes");  // only 1 or true turn it on
  ASSERT_EQ(again.status, 409) << again.body;
  const json body = json::parse(again.body);
  EXPECT_EQ(body["message"], "3.55.0 版本已存在");
  // A script can build its question to the administrator from this data, without taking the
  // message apart.
  EXPECT_EQ(body["data"], (json{{"need_overwrite", true}, {"filename", kName}, {"version", "3.55.0"}}));

  // The flag is accepted from the query as well as from the body, and in capitals.
  RawResponse overwrite = Send("POST", "/admin/ota-download?overwrite=TRUE");
  ASSERT_EQ(overwrite.status, 200) << overwrite.body;
  EXPECT_EQ(WaitDone()["state"], "done");
  // Three starts but two package requests: the one answered with 409 fetched nothing.
  EXPECT_EQ(server_->Ranges().size(), 2u);
}

TEST_F(AdminOtaTest, AnInternalPackageAddressIsRefusedWithoutAConnection) {
  Announce("http://10.0.0.5/quendal-3.55.0.zip");
  RawResponse r = Send("POST", "/admin/ota-download");
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["message"], "升级包下载地址无效（须为公网 http/https，禁止内网地址）");
  EXPECT_TRUE(server_->Ranges().empty());
  EXPECT_EQ(json::parse(Send("GET", "/admin/ota-download-status").body)["data"]["status"]["state"], "idle");
}

TEST_F(AdminOtaTest, CancelGivesPausedAndAStartResumes) {
  // The package is sent slowly on purpose. In blocks of 1024 bytes, 10 ms apart, its 70000 bytes
  // need 69 blocks and so about 0.7 seconds, which leaves time to cancel in the middle.
  server_->SetOptions({.trickle = std::chrono::milliseconds(10), .trickle_block = 1024});
  ASSERT_EQ(Send("POST", "/admin/ota-download").status, 200);
  // Waits until two blocks have arrived, so that the cancel leaves a part that can be resumed. The
  // loop gives up after about three seconds.
  for (int i = 0; i < 300 && OTAStatusSnapshot(root_).received < 2048; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawResponse cancel = Send("POST", "/admin/ota-download-cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(json::parse(cancel.body)["data"]["status"]["state"], "paused");
  EXPECT_EQ(json::parse(cancel.body)["data"]["status"]["error"], "已取消");
  // The cancel answers "paused" straight away; this waits for the worker itself to end before the
  // next start.
  EXPECT_EQ(WaitDone()["state"], "paused");

  // Back to the default options, so the rest arrives without the pauses.
  server_->SetOptions({});
  ASSERT_EQ(Send("POST", "/admin/ota-download").status, 200);
  EXPECT_EQ(WaitDone()["state"], "done");
  // A range header on the last request shows that the download went on from the part it had and
  // did not begin again.
  EXPECT_TRUE(server_->Ranges().back().starts_with("bytes=")) << server_->Ranges().back();
  std::ifstream in(root_ + "/" + kName, std::ios::binary);
  // The whole file is compared, so bytes lost or repeated where the two parts meet would show as a
  // wrong length.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);
}

// A matching digest gives 200 and a different one 400, both with the file's real digest in the
// answer. Without an expected digest the answer is still 200, but "compared" is false and "ok"
// must not claim a match.
TEST_F(AdminOtaTest, VerifyComparesOnlyWhenADigestIsGiven) {
  std::ofstream(root_ + "/" + kName, std::ios::binary) << content_;
  const std::string digest = testing::FileSha256(root_ + "/offer.bin");
  // The digest is sent in capitals and must still match; the answer gives it in lower case.
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string body;
    int status;
    json data;  // null: no data checked
  } cases[] = {
      {"filename=" + std::string(kName) + "&sha256=" + upper, 200,
       {{"sha256", digest}, {"ok", true}, {"compared", true}}},
      {"filename=" + std::string(kName) + "&sha256=" + std::string(64, '0'), 400, {{"sha256", digest}, {"ok", false}}},
      // No expected digest: the digest is reported, and it is not called a match.
      {"filename=" + std::string(kName), 200, {{"sha256", digest}, {"ok", false}, {"compared", false}}},
      {"filename=quendal-9.9.9.zip", 400, {{"sha256", ""}, {"ok", false}}},  // no such file
      {"filename=../etc/passwd", 400, nullptr},
      {"filename=", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = Send("POST", "/admin/ota-verify", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json body = json::parse(r.body);
    // The rows with null are names refused outright, an empty one and one with a path to a file
    // that is no package; for them only the status is checked.
    if (!c.data.is_null()) {
      EXPECT_EQ(body["data"], c.data);
    }
    // A success must say something, but the wording is left open.
    if (c.status == 200) {
      EXPECT_NE(body["message"], "");
    }
  }
}

// Each route is called with its proper method by the two callers it must refuse, and then with the
// wrong method by the administrator.
TEST_F(AdminOtaTest, TheNewRoutesAreTheAdministratorsAndTakeOnlyTheirMethod) {
  const std::string user_cookies = served_.Login(user_, "owner");
  const struct {
    const char* method;
    const char* path;
    const char* wrong_method;
  } routes[] = {
      {"GET", "/admin/ota-list", "POST"},
      {"POST", "/admin/ota-delete", "GET"},
      {"GET", "/admin/schema-status", "POST"},
      {"POST", "/admin/schema-migrate", "GET"},
      {"POST", "/admin/ota-download", "GET"},
      {"GET", "/admin/ota-download-status", "POST"},
      {"POST", "/admin/ota-verify", "GET"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    EXPECT_EQ(served_.Send(route.method, route.path, "", "").status, 401);
    EXPECT_EQ(served_.Send(route.method, route.path, user_cookies, "").status, 403);
    // Sent with the administrator's cookies, so the 405 can only come from the method.
    RawResponse wrong = Send(route.wrong_method, route.path);
    EXPECT_EQ(wrong.status, 405) << wrong.body;
  }
  // The upgrade page sends a visitor to the login with 302, where the endpoints above answer 401.
  EXPECT_EQ(served_.Send("GET", "/admin/software-upgrade", "").status, 302);
  EXPECT_EQ(served_.Send("GET", "/admin/software-upgrade", user_cookies).status, 403);
}

TEST_F(AdminOtaTest, TheListShowsOnlyPackageFilesNewestVersionFirst) {
  fs::remove(root_ + "/offer.bin");
  RawResponse empty = Send("GET", "/admin/ota-list");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // No package: an empty list, never null, and the absolute root.
  EXPECT_NE(empty.body.find(R"("files":[])"), std::string::npos) << empty.body;
  EXPECT_EQ(json::parse(empty.body)["data"]["root"], root_);

  // Versions are compared as numbers: 3.10.0 comes before 3.9.9 in the list, although as text
  // "3.9" would be the greater.
  Touch("quendal-3.9.9.zip", "old", 10);
  Touch("quendal-3.10.0.zip.part", "part", 5);  // newer than the complete one, still after it
  Touch("quendal-3.10.0.zip", "complete", 50);
  Touch("config.json.bak", "{}", 1);
  // The ending is matched by case, so this file is not a package.
  Touch("quendal-3.10.0.ZIP", "x", 1);
  fs::create_directories(root_ + "/quendal-4.0.0.zip");  // a directory named like a package
  const json files = json::parse(Send("GET", "/admin/ota-list").body)["data"]["files"];
  // Six entries were made and three are listed; the backup, the capital ending and the directory
  // are left out.
  ASSERT_EQ(files.size(), 3u) << files.dump();
  EXPECT_EQ(files[0]["filename"], "quendal-3.10.0.zip");
  EXPECT_EQ(files[1]["filename"], "quendal-3.10.0.zip.part");
  EXPECT_EQ(files[2]["filename"], "quendal-3.9.9.zip");
  const json& part = files[1];
  EXPECT_EQ(part["version"], "3.10.0");
  EXPECT_EQ(part["size_bytes"], 4);
  EXPECT_EQ(part["is_partial"], true);
  // Nothing is known to compare this file with, so the state is "unknown" and expected_sha is left
  // out instead of being sent empty.
  EXPECT_EQ(part["verify_state"], "unknown");
  EXPECT_FALSE(part.contains("expected_sha"));
  // The part is 5 seconds old and the complete file 50, yet the complete one is listed first:
  // within one version, completeness counts before age.
  EXPECT_GT(part["modified_at"].get<int64_t>(), files[0]["modified_at"].get<int64_t>());
}

// The cases run in order in one directory, and files that one leaves are still there for the next.
// The name is trimmed and cut to its last segment, so a path can neither reach into sub nor climb
// out of the root.
TEST_F(AdminOtaTest, DeleteRemovesOnlyAPackageFileDirectlyInTheRoot) {
  fs::create_directories(root_ + "/sub");
  // An empty directory with a package's name. An ordinary remove call could delete it, so the
  // answer must be an error and the directory must stay.
  fs::create_directories(root_ + "/quendal-4.0.0.zip");
  const struct {
    std::string filename;
    std::vector<std::string> present;  // files made before the request
    int status;
    std::string message;               // "" for the missing-file text, checked apart
    std::vector<std::string> gone;     // what the request must have removed
    std::vector<std::string> kept;     // what it must have left
  } cases[] = {
      {"quendal-3.55.0.zip", {"quendal-3.55.0.zip", "quendal-3.55.0.zip.part"}, 200, "Deleted",
       {"quendal-3.55.0.zip"}, {"quendal-3.55.0.zip.part"}},
      {" quendal-3.55.0.zip.part ", {"quendal-3.55.0.zip.part"}, 200, "Deleted", {"quendal-3.55.0.zip.part"}, {}},
      // Only the last segment counts, and it is taken inside the root.
      {"sub/quendal-3.56.0.zip", {"quendal-3.56.0.zip", "sub/quendal-3.56.0.zip"}, 200, "Deleted",
       {"quendal-3.56.0.zip"}, {"sub/quendal-3.56.0.zip"}},
      {"../quendal-3.57.0.zip", {"quendal-3.57.0.zip"}, 200, "Deleted", {"quendal-3.57.0.zip"}, {}},
      {"config.json", {}, 400, "SHA-256 check failed", {}, {"config.json"}},
      {"offer.bin", {}, 400, "SHA-256 check failed", {}, {"offer.bin"}},
      {"", {}, 400, "SHA-256 check failed", {}, {}},
      {"quendal-4.0.0.zip", {}, 500, "Request failed: remove " + root_ + "/quendal-4.0.0.zip: Is a directory", {},
       {"quendal-4.0.0.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filename " + c.filename);
    // Files are written afresh for each case, so one deleted by an earlier case is there again
    // when a later one needs it.
    for (const std::string& f : c.present) std::ofstream(root_ + "/" + f) << "bytes";
    RawResponse r = Send("POST", "/admin/ota-delete", testing::EncodeForm({{"filename", c.filename}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["message"], c.message);
    // A successful delete has an empty object as its data, not null.
    if (c.status == 200) {
      EXPECT_EQ(body["data"], json::object());
    }
    for (const std::string& f : c.gone) EXPECT_FALSE(fs::exists(root_ + "/" + f)) << f;
    for (const std::string& f : c.kept) EXPECT_TRUE(fs::exists(root_ + "/" + f)) << f;
  }

  // A package that is not there: every try fails, and the answer names why.
  const auto before = std::chrono::steady_clock::now();
  RawResponse missing = Send("POST", "/admin/ota-delete", "filename=quendal-9.9.9.zip",
                             {{"X-Test-Lang", "zh-cn"}});
  // Only a lower bound is checked, so a slow machine cannot make this fail.
  EXPECT_GE(std::chrono::steady_clock::now() - before, kOTADeletePauseStep * 15);  // 1+2+3+4+5 steps of retries
  EXPECT_EQ(missing.status, 500);
  // Only the opening words are translated; the path and the system's own reason stay as they are.
  EXPECT_EQ(json::parse(missing.body)["message"],
            "请求失败: remove " + root_ + "/quendal-9.9.9.zip: No such file or directory");
}

// The body begins with the boundary but has no part with a proper head, so the form cannot be
// parsed. Both routes must stop there with 400 and not go on with an empty file name.
TEST_F(AdminOtaTest, AFormThatCannotBeReadIsRefusedBeforeAnyFileIsTouched) {
  // The package really exists, so the last check would notice a delete that went ahead.
  std::ofstream(root_ + "/" + kName, std::ios::binary) << content_;
  for (const char* path : {"/admin/ota-delete", "/admin/ota-verify"}) {
    SCOPED_TRACE(path);
    RawResponse r = Send("POST", path, "--x\r\nno part head here",
                         {{"Content-Type", "multipart/form-data; boundary=x"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["message"], "Request failed");
  }
  EXPECT_TRUE(fs::exists(root_ + "/" + kName));
}

// The page must show its texts in the chosen language, mark its own entry in the menu as the
// current one and load its script.
TEST_F(AdminOtaTest, ThePageRendersInBothLanguagesWithTheGuide) {
  for (const char* lang : {"en", "zh-cn"}) {
    SCOPED_TRACE(lang);
    RawResponse page = Send("GET", "/admin/software-upgrade", "", {{"X-Test-Lang", lang}});
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    const bool en = std::string(lang) == "en";
    EXPECT_NE(page.body.find(en ? "<h1>Software upgrade" : "软件升级"), std::string::npos);
    // The guide's step names the program's binary in place of "{bin}".
    EXPECT_NE(page.body.find(en ? "Replace the quendal program" : "用升级包中的 quendal 程序"), std::string::npos);
    EXPECT_EQ(page.body.find("{bin}"), std::string::npos);
    EXPECT_NE(page.body.find(R"(aria-current="page")"), std::string::npos);
    EXPECT_NE(page.body.find("/static/js/software_upgrade.js"), std::string::npos);
    for (const char* raw_key : {"ota.", "admin_layout.", "admin_ota", "admin_schema"}) {
      EXPECT_EQ(page.body.find(raw_key), std::string::npos) << "the page shows the key " << raw_key;
    }
  }
}

// Three runs over the same two files: the first stops at a broken second file, the next one
// finishes the work after that file is corrected, and the last finds nothing to do.
TEST_F(AdminOtaTest, SchemaStatusAndMigrationRunThePendingFiles) {
  fs::create_directories(root_ + "/migrations");
  auto write = [&](const std::string& name, const std::string& sql) {
    std::ofstream(root_ + "/migrations/" + name) << sql;
  };
  // The file name carries the details: "0001_probe.mysql.sql" is read as version 1, name "probe",
  // dialect "mysql". __PREFIX__ in the SQL becomes the table prefix, so the table made here is
  // qd_ota_probe.
  write("0001_probe.mysql.sql", "CREATE TABLE __PREFIX__ota_probe (id INT);");
  // Broken SQL on purpose, so that the run fails after the first file has been applied.
  write("0002_probe_name.mysql.sql", "ALTER TABLE __PREFIX__ota_probe ADD COLUMN nope nope nope;");

  RawResponse status = Send("GET", "/admin/schema-status");
  ASSERT_EQ(status.status, 200) << status.body;
  json schema = json::parse(status.body)["data"]["schema"];
  EXPECT_EQ(schema["schema_current"], 0);
  EXPECT_EQ(schema["schema_target"], 2);
  ASSERT_EQ(schema["pending"].size(), 2u);
  EXPECT_EQ(schema["pending"][0], (json{{"version", 1}, {"name", "probe"}, {"dialect", "mysql"},
                                        {"filename", "0001_probe.mysql.sql"}}));

  // The second file fails: the first stays applied and is named.
  RawResponse failed = Send("POST", "/admin/schema-migrate");
  EXPECT_EQ(failed.status, 500) << failed.body;
  json body = json::parse(failed.body);
  EXPECT_EQ(body["data"], (json{{"applied", {1}}}));
  EXPECT_EQ(body["message"].get<std::string>().rfind("迁移 0002 (probe_name) 失败: ", 0), 0u) << body["message"];

  // The same file name with valid SQL. The next run must start here: applying 0001 again would
  // fail, because its table already exists.
  write("0002_probe_name.mysql.sql", "ALTER TABLE __PREFIX__ota_probe ADD COLUMN name VARCHAR(20);");
  RawResponse done = Send("POST", "/admin/schema-migrate", "", {{"X-Test-Lang", "zh-cn"}});
  ASSERT_EQ(done.status, 200) << done.body;
  body = json::parse(done.body);
  EXPECT_EQ(body["message"], "待执行的迁移已全部执行。");
  // Only the versions applied by this run are named, so 1 is not repeated.
  EXPECT_EQ(body["data"]["applied"], json({2}));
  EXPECT_EQ(body["data"]["schema"]["schema_current"], 2);
  // With nothing left to do, pending is null and not an empty list, unlike files in the package
  // listing.
  EXPECT_TRUE(body["data"]["schema"]["pending"].is_null());
  // The insert works only if both files took effect, the first for the table and the second for
  // the name column.
  EXPECT_TRUE(db().UpdatePrepared("INSERT INTO qd_ota_probe (id, name) VALUES (1, ?)", {std::string("x")}).ok());

  RawResponse again = Send("POST", "/admin/schema-migrate");
  ASSERT_EQ(again.status, 200) << again.body;
  body = json::parse(again.body);
  EXPECT_EQ(body["message"], "The database schema is up to date.");
  // A run that had nothing to apply is a success with null here, while the list inside schema
  // still names all versions applied so far.
  EXPECT_TRUE(body["data"]["applied"].is_null());
  EXPECT_EQ(body["data"]["schema"]["applied"], json({1, 2}));
}

}  // namespace
}  // namespace quendal
