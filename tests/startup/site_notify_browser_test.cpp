// A site's alert settings in headless Chromium (tests/browser/site_notify.mjs)
// against the real program, whose IM senders reach local stand-ins of
// DingTalk, Feishu/Lark and Telegram over TLS with this run's own authority.
// One owner per language opens the settings from the site's badge, fills the
// three channels, saves, and tests each. Here: what that left in the
// database and what the stand-ins received.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "support/browser_env.h"
#include "support/fake_im.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

constexpr const char* kDingToken = "5a6b7c8d9e0f5a6b7c8d9e0f5a6b7c8d9e0f5a6b7c8d9e0f5a6b7c8d9e0f5a6b";
constexpr const char* kDingSecret = "SEC7d2f0e9c8b7a6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0";
constexpr const char* kHookId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kFeishuSecret = "qL8vN2xR5tY7wZ1k";
constexpr const char* kBotToken = "7261534980:AAHk3Vx9Qp2Lm8Rt5Wz1Yb4Nc7Df0Gj6Se";
constexpr const char* kChatID = "-1002233445566";

TEST(SiteNotifyBrowser, OwnersSetUpAndTestAllThreeChannels) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;

  testing::TestIMAuthority ca;
  testing::FakeDingTalk ding(ca, kDingToken, kDingSecret);
  testing::FakeFeishu feishu(ca, kHookId, kFeishuSecret);
  testing::FakeTelegram tg(ca, kBotToken);
  // The program inherits these from this process.
  ::setenv("QUENDAL_TEST_IM_ROUTE", testing::IMRouteText(ding.Port(), feishu.Port(), tg.Port()).c_str(), 1);
  ::setenv("QUENDAL_TEST_IM_CA_FILE", ca.CAFile().c_str(), 1);

  nlohmann::json owners = nlohmann::json::array();
  std::vector<int64_t> site_ids;
  for (const std::string lang : {"en", "zh-cn"}) {
    const std::string name = "alerts_" + std::string(lang == "en" ? "en" : "zh");
    const std::string token = "site-notify-browser-" + lang;
    auto uid = testing::AddLoggedInUser(*db, name, name + "@example.com", "", token);
    ASSERT_TRUE(uid.ok()) << uid.error().message;
    auto site = testing::AddShopSite(*db, *uid, lang == "en" ? "Sunny Goods" : "晴天杂货", "[]", "{}");
    ASSERT_TRUE(site.ok()) << site.error().message;
    site_ids.push_back(site->id);
    owners.push_back({{"lang", lang}, {"login", {{"token", token}, {"uid", *uid}, {"uname", name}}}});
  }

  testing::TempDir tmp("quendal-site-notify-e2e");
  testing::InstalledProgram program("quendal-site-notify-root", tdb->settings(), testing::kLanguageMenuOn);
  ASSERT_TRUE(program.StartServing()) << program.log();
  ::unsetenv("QUENDAL_TEST_IM_ROUTE");
  ::unsetenv("QUENDAL_TEST_IM_CA_FILE");

  const nlohmann::json fixture = {
      {"base", program.base()},
      {"owners", owners},
      {"creds",
       {{"ding_webhook", std::string("https://oapi.dingtalk.com/robot/send?access_token=") + kDingToken},
        {"ding_secret", kDingSecret},
        {"feishu_webhook", std::string("https://open.feishu.cn/open-apis/bot/v2/hook/") + kHookId},
        {"feishu_secret", kFeishuSecret},
        {"tg_token", kBotToken},
        {"tg_chat", kChatID}}}};
  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/site_notify.mjs", fixture, tmp.path(), std::chrono::seconds(240));
  const std::string report = run.log + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(run.status, 0) << report;
  std::cout << run.log;

  // Each owner's settings hold what was typed; each test reached its service
  // in the shape it takes (the stand-ins found no fault).
  for (int64_t site_id : site_ids) {
    auto row = db->GetRowPrepared("SELECT notify_config FROM qd_sites WHERE id = ?", {site_id});
    ASSERT_TRUE(row.ok() && row->has_value());
    const nlohmann::json doc = nlohmann::json::parse(RowText(**row, "notify_config"), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << RowText(**row, "notify_config");
    EXPECT_EQ(doc["dingtalk"]["secret"], kDingSecret);
    EXPECT_EQ(doc["dingtalk"]["cooldown_sec"], 30);
    EXPECT_EQ(doc["dingtalk"]["message_format"], "actionCard");
    EXPECT_EQ(doc["feishu"]["webhook"], std::string("https://open.feishu.cn/open-apis/bot/v2/hook/") + kHookId);
    EXPECT_EQ(doc["telegram"]["chat_id"], kChatID);
    EXPECT_EQ(doc["telegram"]["enabled"], true);
    auto sent = db->GetOnePrepared(
        "SELECT COUNT(*) FROM qd_notify_events WHERE session_id = ? AND event_type = 'agent_test' AND sent = 1",
        {site_id});
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(ValueInt(*sent), 4) << report;  // three from the dialog, one from the page
  }
  EXPECT_TRUE(ding.Problems().empty()) << ding.Problems().front();
  EXPECT_TRUE(feishu.Problems().empty()) << feishu.Problems().front();
  EXPECT_TRUE(tg.Problems().empty()) << tg.Problems().front();
  EXPECT_EQ(ding.Requests().size(), 2u);
  EXPECT_EQ(tg.Requests().size(), 4u);
  EXPECT_EQ(ding.Requests()[0].json["msgtype"], "actionCard");
  const std::string log = program.log();
  for (const char* secret : {kDingToken, kDingSecret, kFeishuSecret, kBotToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace quendal
