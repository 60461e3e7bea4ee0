// A site's alert settings behind a real server with the real login: the
// save (AJAX and plain form) with its refusals, and the test sends against
// the local service stand-ins. The settings page renders from a test
// template that shows its data as JSON.
#include "handlers/owner/site_notify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "handlers/page_data_templates.h"
#include "handlers/served_router.h"
#include "infra/db/row_reader.h"
#include "services/alerts/im_senders.h"
#include "services/chat_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/pages/templates.h"
#include "support/fake_im.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::En;
using testing::RawResponse;
using Form = std::vector<std::pair<std::string, std::string>>;

// The fake services are constructed with these same values and the masks expected below are cut
// from them, so changing one means changing the masks too: a token that starts with 0123 and ends
// with cdef is shown as "0123...cdef".
constexpr const char* kDingToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kDingSecret = "SEC4bb6156810e3142abd0abfdcc21aa240ce9fed3c9a288de9ceccff019691cab3";
constexpr const char* kHookId = "4d1f0c9e-8b7a-4c3d-9e2f-1a2b3c4d5e6f";
constexpr const char* kBotToken = "987654321:AAFq7xWvT3pLm9Zr2Yk8Nb5Hc4Jd6Ge1Sa0";
constexpr const char* kChatID = "-1009876543210";

std::string DingWebhook() { return std::string("https://oapi.dingtalk.com/robot/send?access_token=") + kDingToken; }
std::string FeishuWebhook() { return std::string("https://open.feishu.cn/open-apis/bot/v2/hook/") + kHookId; }

// Parses without exceptions: bad input yields a discarded value, which is reported as a test
// failure together with the text that could not be read.
json Parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// Marks a request as AJAX. With it the save answers JSON and status codes; without it the same
// address answers with a redirect or a rendered page.
const std::pair<std::string, std::string> kAjax{"X-Requested-With", "XMLHttpRequest"};

// Each test gets a running server, two logged-in users and one site of alice. Test sends go out
// through a process-wide service route that leads to three local fakes, so a test can read what
// each service received.
class SiteNotifyTest : public testing::ChatDbTest {
 protected:
  // One authority serves the whole suite. The fakes of every test are built from it and its CA
  // file goes into the route, so it may be deleted only after the last test.
  static void SetUpTestSuite() { ca_ = new testing::TestIMAuthority(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaces the settings page by a template that prints its data, which PageDataOf reads back
    // from the body.
    testing::WritePageDataTemplates(fs::path(config_.dir()) / "templates",
                                    {{"user/site_notify.html", testing::kPageDataScript}});
    ASSERT_TRUE(RegisterSiteNotifyRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start());
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    site_ = AddSite(alice_, "sk_quendal_notify00000000000000000");
    ref_ = EncodeSiteRef(site_).value();
    alice_cookies_ = served_.Login(alice_, "alice");
    bob_cookies_ = served_.Login(bob_, "bob");
    ding_ = std::make_unique<testing::FakeDingTalk>(*ca_, kDingToken, kDingSecret);
    feishu_ = std::make_unique<testing::FakeFeishu>(*ca_, kHookId, "");
    tg_ = std::make_unique<testing::FakeTelegram>(*ca_, kBotToken);
    // The route needs the ports of all three fakes, so they have to be constructed before this
    // line.
    Result<IMServiceRoute> route = ParseIMServiceRoute(
        testing::IMRouteText(ding_->Port(), feishu_->Port(), tg_->Port()), ca_->CAFile());
    ASSERT_TRUE(route.ok());
    SetIMServiceRoute(*route);
  }

  void TearDown() override {
    served_.Stop();
    // The route is global state: left in place, it would send later tests to the ports of fakes
    // that no longer exist.
    SetIMServiceRoute({});
    ResetTemplatesForTesting();
    ChatDbTest::TearDown();
  }

  RawResponse Post(const std::string& target, const Form& form, const std::string& cookies, bool ajax = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (ajax) headers.push_back(kAjax);
    return served_.Send("POST", target, cookies, testing::EncodeForm(form), headers);
  }
  RawResponse Save(const Form& form, bool ajax = true) { return Post("/user/sites/" + ref_ + "/notify", form, alice_cookies_, ajax); }
  RawResponse Test(const std::string& channel) {
    return Post("/api/user/sites/" + ref_ + "/notify/test", {{"channel", channel}}, alice_cookies_);
  }
  // Reads the column directly, not through a handler. An empty string means the row was not found;
  // a site without settings holds "{}".
  std::string Stored() {
    auto row = db_->Row("SELECT notify_config FROM qd_sites WHERE id = ?", {site_});
    return row ? RowText(*row, "notify_config") : "";
  }
  // Writes past the handler and its checks, so a test can plant values that a save would refuse or
  // adjust.
  void Store(const std::string& doc) {
    ASSERT_TRUE(db().UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?", {doc, site_}).ok());
  }
  // The order matters: TestingAllReportsSuccessesAndAppendsFailures removes the Feishu fields by
  // position, entries 3 and 4.
  Form AllChannels() {
    return {{"dingtalk_enabled", "1"}, {"dingtalk_webhook", DingWebhook()}, {"dingtalk_secret", kDingSecret},
            {"feishu_enabled", "1"},   {"feishu_webhook", FeishuWebhook()}, {"telegram_enabled", "1"},
            {"telegram_bot_token", kBotToken}, {"telegram_chat_id", kChatID}};
  }

  static inline testing::TestIMAuthority* ca_ = nullptr;
  testing::ServedRouter served_{"application/x-www-form-urlencoded"};
  std::unique_ptr<testing::FakeDingTalk> ding_;
  std::unique_ptr<testing::FakeFeishu> feishu_;
  std::unique_ptr<testing::FakeTelegram> tg_;
  int64_t alice_ = 0, bob_ = 0, site_ = 0;
  std::string ref_, alice_cookies_, bob_cookies_;
};

// Checks both kinds of refusal: without a login the page redirects and the API answers 401, while
// another user's site is a 404 on either, as if it did not exist. The last line confirms that
// bob's full form changed nothing.
TEST_F(SiteNotifyTest, GuardsAndTheRedirectToTheSitesPage) {
  RawResponse page = served_.Send("GET", "/user/sites/" + ref_ + "/notify", "");
  EXPECT_EQ(page.status, 302);
  EXPECT_TRUE(page.Header("Location").starts_with("/login?redirect=")) << page.Header("Location");
  EXPECT_EQ(Post("/api/user/sites/" + ref_ + "/notify/test", {}, "").status, 401);

  RawResponse get = served_.Send("GET", "/user/sites/" + ref_ + "/notify", alice_cookies_);
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.Header("Location"), "/user/sites?notify=" + ref_);
  EXPECT_EQ(served_.Send("GET", "/user/sites/" + ref_ + "/notify", bob_cookies_).status, 404);
  RawResponse foreign = Post("/api/user/sites/" + ref_ + "/notify/test", {}, bob_cookies_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Parse(foreign.body)["message"], En("handlers.sites.not_found"));
  EXPECT_EQ(Post("/user/sites/" + ref_ + "/notify", AllChannels(), bob_cookies_).status, 404);
  EXPECT_EQ(Stored(), "{}");
}

TEST_F(SiteNotifyTest, ASaveShowsOnlyMasksAndBlankFieldsKeepCredentials) {
  RawResponse saved = Save(AllChannels());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json data = Parse(saved.body)["data"];
  EXPECT_EQ(data["message"], En("handlers.notify.saved"));
  const json& site = data["site"];
  EXPECT_EQ(site["dingtalk_webhook_mask"], "https://oapi.dingtalk.com/robot/send?access_token=0123...cdef");
  EXPECT_EQ(site["telegram_bot_token_mask"], "9876...1Sa0");
  EXPECT_EQ(site["telegram_chat_id_mask"], "-10...210");
  // Searches the whole answer and not just the site object, so a credential echoed in any field is
  // caught.
  for (const char* secret : {kDingToken, kDingSecret, kHookId, kBotToken}) {
    EXPECT_EQ(saved.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(site["notify_channels"].size(), 3u);

  // Blank credentials keep the stored ones; switches and policies change.
  ASSERT_EQ(Save({{"dingtalk_enabled", "1"}, {"dingtalk_cooldown_sec", "45"}}).status, 200);
  // The second form names neither Feishu nor Telegram. An absent switch turns the channel off, but
  // an absent credential keeps the stored one, because the form is shown masks only and cannot
  // send the real value back.
  const json doc = Parse(Stored());
  EXPECT_EQ(doc["dingtalk"]["webhook"], DingWebhook());
  EXPECT_EQ(doc["dingtalk"]["secret"], kDingSecret);
  EXPECT_EQ(doc["dingtalk"]["cooldown_sec"], 45);
  EXPECT_EQ(doc["feishu"]["enabled"], false);
  EXPECT_EQ(doc["feishu"]["webhook"], FeishuWebhook());
  EXPECT_EQ(doc["telegram"]["bot_token"], kBotToken);
}

// An empty form is enough to pull stored values into range: 5 becomes 10, 500 becomes 120 and 0
// becomes 8. Keys the handler does not know, such as "custom", must survive the rewrite.
TEST_F(SiteNotifyTest, StoredPoliciesOutOfRangeArePulledInByAnySave) {
  Store(R"({"dingtalk":{"cooldown_sec":5,"rate_limit_per_minute":500,"merge_window_sec":0},"custom":true})");
  ASSERT_EQ(Save({}).status, 200);
  const json doc = Parse(Stored());
  EXPECT_EQ(doc["dingtalk"]["cooldown_sec"], 10);
  EXPECT_EQ(doc["dingtalk"]["rate_limit_per_minute"], 120);
  EXPECT_EQ(doc["dingtalk"]["merge_window_sec"], 8);
  EXPECT_EQ(doc["custom"], true);
}

TEST_F(SiteNotifyTest, RefusalsNameTheFieldAndStoreNothing) {
  Store(R"({"telegram":{"bot_token":"111:aaaaaaaaaaaaaaaaaaaaaaaa","chat_id":"5"}})");
  const std::string before = Stored();
  struct Case {
    Form form;
    const char* key;
  };
  // The first form is wrong in two fields and expects the DingTalk message, which pins the order
  // of the checks. Its address uses http; the third form has the right path on a foreign host.
  for (const Case& c : {
           Case{{{"dingtalk_webhook", "http://oapi.dingtalk.com/robot/send?access_token=x"},
                 {"telegram_bot_token", "123:abcdefghijklmnopqrs"}},
                "handlers.notify.ding_webhook_bad"},
           Case{{{"telegram_bot_token", "123:abcdefghijklmnopqrs"}}, "handlers.notify.tg_token_bad"},
           Case{{{"feishu_webhook", std::string("https://evil.example/open-apis/bot/v2/hook/") + kHookId}},
                "handlers.notify.feishu_webhook_bad"},
       }) {
    RawResponse r = Save(c.form);
    EXPECT_EQ(r.status, 400) << c.key;
    EXPECT_EQ(Parse(r.body), json({{"message", En(c.key)}, {"success", false}}));
    // Compared as raw text, so even a rewrite of the same settings in another layout would be
    // noticed.
    EXPECT_EQ(Stored(), before);
  }
  // The plain form gets the page with the stored settings, not the input.
  RawResponse page = Save({{"telegram_bot_token", "123:abcdefghijklmnopqrs"}, {"telegram_chat_id", "42"}}, false);
  ASSERT_EQ(page.status, 200) << page.body;
  const json data = testing::PageDataOf(page.body);
  EXPECT_EQ(data["Err"], En("handlers.notify.tg_token_bad"));
  // The masks come from the stored token and chat id. A chat id as short as "5" shows no character
  // at all, just "...".
  EXPECT_EQ(data["TelegramBotTokenMask"], "111:...aaaa");
  EXPECT_EQ(data["TelegramChatIDMask"], "...");
  EXPECT_EQ(data["Site"]["site_ref"], ref_);
  EXPECT_FALSE(data["Site"].contains("notify_config"));
  EXPECT_EQ(page.body.find("123:abcdefghijklmnopqrs"), std::string::npos);

  RawResponse ok = Save(AllChannels(), false);
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.Header("Location"), "/user/sites/" + ref_ + "/notify?ok=1");
}

// A write that fails is reported, not taken for a save.
TEST_F(SiteNotifyTest, AFailedWriteIsNotReportedAsSaved) {
  // Eight characters still hold the stored "{}" but not a full settings document, so reading works
  // while the UPDATE is rejected by the database.
  db_->Exec("ALTER TABLE qd_sites MODIFY notify_config VARCHAR(8) NOT NULL DEFAULT '{}'");
  RawResponse r = Save(AllChannels());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Parse(r.body)["message"], En("handlers.err_save_failed"));
  RawResponse page = Save(AllChannels(), false);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(testing::PageDataOf(page.body)["Err"], En("handlers.err_save_failed"));
  EXPECT_EQ(Stored(), "{}");
}

TEST_F(SiteNotifyTest, TestingOneChannelReachesItsServiceAndRecordsTheMaskedTarget) {
  ASSERT_EQ(Save(AllChannels()).status, 200);
  // The blanks and capitals are deliberate: the channel name is trimmed and compared without
  // regard to case, as "TELEGRAM" shows further down.
  RawResponse r = Test(" DingTalk ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r.body)["data"]["message"], En("handlers.notify.ding_sent"));
  ASSERT_EQ(ding_->Requests().size(), 1u);
  EXPECT_TRUE(ding_->Problems().empty());  // timestamp and sign checked there
  const std::string text = ding_->Requests()[0].json["markdown"]["text"];
  EXPECT_TRUE(text.ends_with("\n\n> 客服 · Support · Quendal")) << text;
  EXPECT_NE(ding_->Requests()[0].query.find("sign="), std::string::npos);
  auto rows = db().GetAllPrepared("SELECT * FROM qd_notify_events", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const DbRow& row = (*rows)[0];
  EXPECT_EQ(RowText(row, "event_type"), "agent_test");
  // For a test send there is no chat session, and the event row carries the site id in session_id
  // instead.
  EXPECT_EQ(RowInt(row, "session_id"), site_);
  // The event log gets the masked address, so the access token does not end up in a second table.
  EXPECT_EQ(RowText(row, "target"), "dingtalk:https://oapi.dingtalk.com/robot/send?access_token=0123...cdef");

  ASSERT_EQ(Test("feishu").status, 200);
  EXPECT_EQ(feishu_->Requests().size(), 1u);
  RawResponse tg = Test("TELEGRAM");
  ASSERT_EQ(tg.status, 200) << tg.body;
  EXPECT_EQ(tg_->Requests()[0].json["reply_markup"]["inline_keyboard"][0][0]["text"], "打开工作台");
}

TEST_F(SiteNotifyTest, TestingAllReportsSuccessesAndAppendsFailures) {
  // With nothing configured there is no channel to try, which is a 400. Naming one channel gives
  // the message for that channel instead.
  RawResponse none = Test("");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Parse(none.body)["message"], "请先配置并启用钉钉、飞书或 Telegram");
  EXPECT_EQ(Parse(Test("feishu").body)["message"], En("handlers.notify.need_feishu"));

  Form form = AllChannels();
  // Takes out feishu_enabled and feishu_webhook, leaving DingTalk and Telegram switched on.
  form.erase(form.begin() + 3, form.begin() + 5);  // no Feishu
  ASSERT_EQ(Save(form).status, 200);
  tg_->SetFailing(true);
  // A name that matches no channel means all enabled ones. One success is enough for a 200: the
  // channels list holds the successes, and the failure is appended to the message in brackets.
  RawResponse r = Test("everything");
  ASSERT_EQ(r.status, 200) << r.body;
  const json data = Parse(r.body)["data"];
  EXPECT_EQ(data["channels"], json::array({"钉钉"}));
  EXPECT_EQ(data["message"], En("handlers.notify.sent_to_prefix") +
                                 "钉钉（Telegram：telegram send failed: Bad Request: chat not found）");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_notify_events WHERE sent = 1"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_notify_events WHERE sent = 0"), 1);

  // With a single channel there is no success to report, so the same failure now gives a 400 with
  // the service's own error as the message.
  RawResponse one = Test("telegram");
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(Parse(one.body)["message"], "telegram send failed: Bad Request: chat not found");
}

}  // namespace
}  // namespace quendal
