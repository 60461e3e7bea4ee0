// The update-package routes behind a real server and the real login: the
// download's start, progress, refusals and cancel, and the digest check of a
// package file.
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
#include "support/fake_hub.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RawResponse;

constexpr const char* kName = "quendal-3.55.0.zip";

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
    std::ofstream(root_ + "/offer.bin", std::ios::binary) << content_;
    server_ = std::make_unique<testing::FakePackageServer>(root_ + "/offer.bin", testing::FakePackageServer::Options{});
    SetOfficialHubOverrideForTesting(server_->BaseURL());
    ResetOTADownloadForTesting();
    Announce(server_->URL(kName));
    ASSERT_TRUE(RegisterAdminMaintenanceRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start(1, 4));
    admin_cookies_ = served_.Login(admin_, "boss");
  }
  void TearDown() override {
    CancelOTADownload();
    for (int i = 0; i < 300 && OTADownloadRunningForTesting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    served_.Stop();
    RestoreOfficialHubOverrideForTesting();
    SetProjectRoot(saved_root_);
    server_.reset();
    ChatDbTest::TearDown();
  }
  void Announce(const std::string& url) {
    const json data = {{"package_url", url},
                       {"package_filename", kName},
                       {"package_sha256", testing::FileSha256(root_ + "/offer.bin")},
                       {"package_size", content_.size()}};
    server_->SetJSON("/api/v1/version", json{{"success", true}, {"message", ""}, {"data", data}}.dump());
  }
  RawResponse Send(const std::string& method, const std::string& target, const std::string& body = "") {
    return served_.Send(method, target, admin_cookies_, body);
  }
  json WaitDone() {
    for (int i = 0; i < 300; ++i) {
      RawResponse r = Send("GET", "/admin/ota-download-status");
      EXPECT_EQ(r.status, 200) << r.body;
      json status = json::parse(r.body)["data"]["status"];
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

TEST_F(AdminOtaTest, RoutesAreTheAdministratorsAndHeadIsRefused) {
  const std::string user_cookies = served_.Login(user_, "owner");
  for (const char* path : {"/admin/ota-download", "/admin/ota-download-cancel", "/admin/ota-download-dismiss",
                           "/admin/ota-verify"}) {
    EXPECT_EQ(served_.Send("POST", path, "", "").status, 401) << path;
    EXPECT_EQ(served_.Send("POST", path, user_cookies, "").status, 403) << path;
  }
  EXPECT_EQ(served_.Send("GET", "/admin/ota-download-status", user_cookies).status, 403);
  EXPECT_EQ(Send("HEAD", "/admin/ota-download-status").status, 405);
  EXPECT_TRUE(server_->Ranges().empty());
}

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
  EXPECT_EQ(body["data"], (json{{"need_overwrite", true}, {"filename", kName}, {"version", "3.55.0"}}));

  RawResponse overwrite = Send("POST", "/admin/ota-download?overwrite=TRUE");
  ASSERT_EQ(overwrite.status, 200) << overwrite.body;
  EXPECT_EQ(WaitDone()["state"], "done");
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
  server_->SetOptions({.trickle = std::chrono::milliseconds(10), .trickle_block = 1024});
  ASSERT_EQ(Send("POST", "/admin/ota-download").status, 200);
  for (int i = 0; i < 300 && OTAStatusSnapshot(root_).received < 2048; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawResponse cancel = Send("POST", "/admin/ota-download-cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(json::parse(cancel.body)["data"]["status"]["state"], "paused");
  EXPECT_EQ(json::parse(cancel.body)["data"]["status"]["error"], "已取消");
  EXPECT_EQ(WaitDone()["state"], "paused");

  server_->SetOptions({});
  ASSERT_EQ(Send("POST", "/admin/ota-download").status, 200);
  EXPECT_EQ(WaitDone()["state"], "done");
  EXPECT_TRUE(server_->Ranges().back().starts_with("bytes=")) << server_->Ranges().back();
  std::ifstream in(root_ + "/" + kName, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);
}

TEST_F(AdminOtaTest, VerifyComparesOnlyWhenADigestIsGiven) {
  std::ofstream(root_ + "/" + kName, std::ios::binary) << content_;
  const std::string digest = testing::FileSha256(root_ + "/offer.bin");
  std::string upper = digest;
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
    if (!c.data.is_null()) {
      EXPECT_EQ(body["data"], c.data);
    }
    if (c.status == 200) {
      EXPECT_NE(body["message"], "");
    }
  }
}

}  // namespace
}  // namespace quendal
