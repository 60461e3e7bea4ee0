// The maintenance routes behind a real server and the real login: their
// guards, the IP-database endpoints' answers, the page in both languages and
// the version check through the route.
#include "handlers/admin/admin_maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/project_root.h"
#include "handlers/served_router.h"
#include "infra/official_hub_testing.h"
#include "services/chat_test_env.h"
#include "services/maintenance/ipgeo_download_testing.h"
#include "services/pages/templates.h"
#include "support/fake_hub.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::EncodeForm;
using testing::RawResponse;
using testing::RepoRoot;

// Shared setup for the maintenance tests. The project root is moved to the test's own directory
// and the official hub is replaced by hub_, so the routes neither touch the real installation nor
// leave the machine. Send always carries the administrator's cookies; tests of the guards call
// served_.Send with others.
class AdminMaintenanceTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = AddUser("boss");
    db_->Exec("UPDATE qd_users SET role = 1 WHERE id = " + std::to_string(admin_));
    user_ = AddUser("owner");
    SetTemplateDir((RepoRoot() / "template/default").string());
    // The root is shared by the whole process, so the old one is kept here for TearDown to put
    // back.
    saved_root_ = ProjectRoot();
    SetProjectRoot(config_.dir());
    ResetIpgeoDownloadForTesting();
    // Set before the server starts, so that no request can reach the real hub.
    SetOfficialHubOverrideForTesting(hub_.BaseURL());
    ASSERT_TRUE(RegisterAdminMaintenanceRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start(1, 4));
    admin_cookies_ = served_.Login(admin_, "boss");
  }
  // The server stops before the hub address and the root are put back, so no late request sees a
  // mixture of test and real settings.
  void TearDown() override {
    served_.Stop();
    RestoreOfficialHubOverrideForTesting();
    SetProjectRoot(saved_root_);
    ResetTemplatesForTesting();
    ChatDbTest::TearDown();
  }
  RawResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return served_.Send(method, target, admin_cookies_, body, std::move(headers));
  }

  testing::FakeHub hub_;
  testing::ServedRouter served_{"application/x-www-form-urlencoded"};
  int64_t admin_ = 0, user_ = 0;
  std::string admin_cookies_, saved_root_;
};

// These endpoints are called by scripts, so a visitor gets 401 and not a redirect to the login.
// HEAD is sent as the administrator, which ties its 405 to the method and not to the caller.
TEST_F(AdminMaintenanceTest, EndpointsAreTheAdministratorsAndHeadIsRefused) {
  const std::string user_cookies = served_.Login(user_, "owner");
  for (const char* path : {"/admin/ipgeo-status", "/admin/ipgeo-download-status", "/admin/version-check",
                           "/admin/notices-proxy", "/admin/version-dismiss"}) {
    EXPECT_EQ(served_.Send("GET", path, "").status, 401) << path;
    EXPECT_EQ(served_.Send("GET", path, user_cookies).status, 403) << path;
    RawResponse head = Send("HEAD", path);
    EXPECT_EQ(head.status, 405) << path;
  }
  EXPECT_EQ(served_.Send("POST", "/admin/ipgeo-download", user_cookies, "kind=v4").status, 403);
  // Not one of the refused requests above may have gone as far as asking the hub.
  EXPECT_EQ(hub_.Requests().size(), 0u);
}

TEST_F(AdminMaintenanceTest, StatusBeforeAnyDownloadAndARefusedStart) {
  RawResponse status = Send("GET", "/admin/ipgeo-status");
  ASSERT_EQ(status.status, 200) << status.body;
  const json body = json::parse(status.body);
  // The raw body is searched because parsing would lose the order of the fields, and the order is
  // part of what is checked here.
  EXPECT_NE(status.body.find(
                R"("download":{"state":"idle","received":0,"total":0,"percent":0,"speed_bps":0,"updated_at":0})"),
            std::string::npos)
      << status.body;
  EXPECT_EQ(body["data"]["meta"], json::object());
  const std::string path = body["data"]["v4"]["path"];
  // The path is relative to the project root, and abs_path is that root, a slash and the path.
  EXPECT_EQ(body["data"]["v4"]["abs_path"], config_.dir() + "/" + path);
  EXPECT_EQ(body["data"]["v4"]["exists"], false);
  // With no metadata the field is left out altogether, not sent as null.
  EXPECT_FALSE(body["data"]["v4"].contains("meta_published_at"));

  // Only v4 and v6 are kinds; v5 is refused before a download starts.
  RawResponse bad = Send("POST", "/admin/ipgeo-download", EncodeForm({{"kind", "v5"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body), json({{"error_code", 400}, {"message", "kind 无效"}, {"success", false}}));

  // The hub unreachable: both check entries carry its error.
  SetOfficialHubOverrideForTesting("http://127.0.0.1:1");
  const json check = json::parse(Send("GET", "/admin/ipgeo-check").body);
  for (const char* kind : {"v4", "v6"}) {
    const json& e = check["data"][kind];
    // rfind with position 0 tests for a prefix. What follows the colon depends on the system's own
    // error text, so it is not compared.
    EXPECT_EQ(e["error"].get<std::string>().rfind("连接官方 Hub 失败: ", 0), 0u) << e.dump();
    // Two kinds of absence are told apart: hub is present and null, while status is not there at
    // all.
    EXPECT_TRUE(e["hub"].is_null());
    EXPECT_EQ(e["available"], false);
    EXPECT_EQ(e["updatable"], false);
    EXPECT_FALSE(e.contains("status"));
  }
}

// The first check asks the hub, the dismissal names the same version, and the second check must
// then report the prompt as suppressed.
TEST_F(AdminMaintenanceTest, VersionCheckAndDismissThroughTheRoutes) {
  hub_.SetAnswer("/api/v1/version", {.body = R"({"success":true,"data":{"latest":"3.55.0","has_update":true}})"});
  EXPECT_EQ(json::parse(Send("GET", "/admin/version-check").body)["data"]["latest"], "3.55.0");
  RawResponse dismissed = Send("GET", "/admin/version-dismiss?type=version&v=3.55.0");
  EXPECT_EQ(json::parse(dismissed.body)["message"], "ok");
  RawResponse again = Send("GET", "/admin/version-check");
  EXPECT_EQ(again.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json::parse(again.body)["data"]["suppress_prompt"], true);
  // Two checks were made but the hub was asked once, so the second was answered from what the
  // first had stored.
  EXPECT_EQ(hub_.Count("/api/v1/version"), 1);
}

// Each language must show its own heading and no bare language keys.
TEST_F(AdminMaintenanceTest, ThePageRendersInBothLanguages) {
  for (const char* lang : {"en", "zh-cn"}) {
    RawResponse page = Send("GET", "/admin/ipgeo-upgrade", "", {{"X-Test-Lang", lang}});
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    EXPECT_NE(page.body.find(std::string(lang) == "en" ? "IP databases" : "IP 库升级"), std::string::npos);
    for (const char* raw_key : {"ipgeo.", "admin_layout.", "admin_ipgeo"}) {
      EXPECT_EQ(page.body.find(raw_key), std::string::npos) << lang << " shows the key " << raw_key;
    }
  }
  // This is a page and not an endpoint, so a visitor is redirected instead of getting 401.
  EXPECT_EQ(served_.Send("GET", "/admin/ipgeo-upgrade", "").status, 302);
}

}  // namespace
}  // namespace quendal
