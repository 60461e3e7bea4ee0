// The settings form and its merge into the stored document, and the test
// sends with their event rows (against the local service stand-ins).
#include "services/alerts/site_notify_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "infra/db/row_reader.h"
#include "services/alerts/notify_events.h"
#include "services/chat_test_env.h"
#include "support/fake_im.h"

namespace quendal {
namespace {

using nlohmann::json;

// The fake DingTalk service below is built with this same token, so the two must change together.
// The masks expected later also depend on its first and last four characters.
constexpr const char* kDingWebhook =
    "https://oapi.dingtalk.com/robot/send?access_token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kBotToken = "123456789:AAEhBOweik6ad9r_QXMENQjcrGbqCr4K-ab";

// Takes plain pointers and reads them during the call, so the c_str() of a temporary string in the
// same expression is still valid here.
http::Values Form(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Values v;
  for (const auto& [k, val] : fields) v.Add(k, val);
  return v;
}

// The form is parsed against the same stored text it is merged into, because fields left out of
// the form take their values from there. A failed merge marks the test as failed and returns JSON
// null; ASSERT macros cannot be used in a function that returns a value.
json Merge(const std::string& stored, const http::Values& form, bool debug = false) {
  Result<std::string> merged = MergeSiteNotifyConfig(stored, ParseSiteNotifyForm(form, stored), debug);
  EXPECT_TRUE(merged.ok()) << merged.error().message;
  return merged.ok() ? json::parse(*merged) : json();
}

TEST(SiteNotifyForm, IntegersAreClampedAndFormatsMatchedExactly) {
  const http::Values form = Form({{"a", " 100 "}, {"b", "-5"}, {"c", "abc"}, {"d", ""}, {"e", "+7"}, {"f", "7.5"}});
  // The timeout range runs from 3 to 60, so 100 and -5 land on its ends. Text that is not a whole
  // number, such as abc or 7.5, gives the fallback passed as third argument, and that fallback is
  // clamped as well.
  EXPECT_EQ(NotifyFormInt(form, "a", 10, kNotifyTimeoutRange), 60);
  EXPECT_EQ(NotifyFormInt(form, "b", 10, kNotifyTimeoutRange), 3);
  EXPECT_EQ(NotifyFormInt(form, "c", 10, kNotifyTimeoutRange), 10);
  EXPECT_EQ(NotifyFormInt(form, "d", 500, kNotifyRateRange), 120);  // the stored value, pulled in
  EXPECT_EQ(NotifyFormInt(form, "e", 10, kNotifyTimeoutRange), 7);
  EXPECT_EQ(NotifyFormInt(form, "f", 9, kNotifyTimeoutRange), 9);
  // The two middle arguments are the allowed formats and the last is the stored one. The posted
  // text is trimmed but must match in letter case; otherwise the stored format is used, and if
  // that is not allowed either, the second allowed one.
  EXPECT_EQ(NotifyFormMessageFormat(" actionCard ", "actionCard", "markdown", "markdown"), "actionCard");
  EXPECT_EQ(NotifyFormMessageFormat("ActionCard", "actionCard", "markdown", "actionCard"), "actionCard");
  EXPECT_EQ(NotifyFormMessageFormat("ActionCard", "actionCard", "markdown", "weird"), "markdown");
}

TEST(SiteNotifyMerge, BlanksKeepCredentialsAndUnknownKeysSurvive) {
  // Mixes what a merge must handle: an unknown key at the top and inside a channel, a webhook with
  // blanks around it, numbers outside their ranges, and no Feishu section at all.
  const std::string stored =
      R"({"extra":{"k":1},"dingtalk":{"webhook":" https://oapi.dingtalk.com/robot/send?access_token=old ",)"
      R"("secret":"SECold","note":"kept","cooldown_sec":5,"rate_limit_per_minute":500},)"
      R"("telegram":{"bot_token":"tok","chat_id":"-1","enabled":true}})";
  // Only the two switches are posted. No credential field is in the form, so the stored ones have
  // to survive.
  const json doc = Merge(stored, Form({{"dingtalk_enabled", "1"}, {"telegram_enabled", "yes"}}));
  EXPECT_EQ(doc["extra"], json({{"k", 1}}));
  const json& d = doc["dingtalk"];
  EXPECT_EQ(d["webhook"], "https://oapi.dingtalk.com/robot/send?access_token=old");
  EXPECT_EQ(d["secret"], "SECold");
  EXPECT_EQ(d["note"], "kept");
  EXPECT_EQ(d["enabled"], true);
  // Stored numbers are pulled into range even though the form does not post them: 5 rises to the
  // lower limit of 10, and 500 falls to 120.
  EXPECT_EQ(d["cooldown_sec"], 10);
  EXPECT_EQ(d["rate_limit_per_minute"], 120);
  EXPECT_EQ(d["merge_window_sec"], 8);
  EXPECT_EQ(doc["telegram"]["enabled"], false);  // only "1" is on
  // Switching a channel off leaves its token in the document, so it can be switched on again
  // without typing the token anew.
  EXPECT_EQ(doc["telegram"]["bot_token"], "tok");
  // Every channel comes out whole, with its nine keys.
  for (const char* channel : {"dingtalk", "feishu", "telegram"}) {
    // These are the seven keys the channels have in common. The two credential keys are left out
    // because Telegram names its own differently.
    for (const char* key : {"enabled", "timeout_sec", "rate_limit_per_minute", "merge_window_sec", "cooldown_sec",
                            "takeover_snooze_minutes", "message_format"}) {
      EXPECT_TRUE(doc[channel].contains(key)) << channel << "." << key;
    }
  }
  // Feishu was not in the stored document, so these values are defaults written out by the merge.
  EXPECT_EQ(doc["feishu"]["merge_window_sec"], 0);
  EXPECT_EQ(doc["feishu"]["message_format"], "interactive");
}

TEST(SiteNotifyMerge, OnlyOneSwitchesAChannelOn) {
  // The value is compared as it stands: unlike the numbers and formats, it is not trimmed, so " 1"
  // leaves the channel off.
  for (const char* value : {"on", "true", "yes", "2", " 1", ""}) {
    const SiteNotifyForm f = ParseSiteNotifyForm(Form({{"dingtalk_enabled", value}, {"telegram_enabled", value}}), "{}");
    EXPECT_FALSE(f.dingtalk_enabled) << value;
    EXPECT_FALSE(f.telegram_enabled) << value;
  }
  EXPECT_TRUE(ParseSiteNotifyForm(Form({{"feishu_enabled", "1"}}), "{}").feishu_enabled);
}

TEST(SiteNotifyMerge, TheDocumentIsCompactSortedAndEscaped) {
  Result<std::string> merged =
      MergeSiteNotifyConfig("{\"z\":\"<&>\"}", ParseSiteNotifyForm(Form({}), "{\"z\":\"<&>\"}"), false);
  ASSERT_TRUE(merged.ok());
  // The start of the text proves three things at once: no spaces, keys in alphabetical order, and
  // defaults written for a form that posts nothing.
  EXPECT_TRUE(merged->starts_with("{\"dingtalk\":{\"cooldown_sec\":20,\"enabled\":false,")) << *merged;
  EXPECT_TRUE(merged->ends_with(",\"z\":\"\\u003c\\u0026\\u003e\"}")) << *merged;
}

TEST(SiteNotifyMerge, TheFirstBadFieldRefusesTheWholeSave) {
  struct Case {
    http::Values form;
    std::string_view error;
    std::string_view key;
  };
  // Nineteen characters after the colon make a bot token that the form check refuses.
  const std::string tg19 = "123:" + std::string(19, 'a');
  // The first case has both a bad DingTalk webhook and a bad bot token, and only the DingTalk
  // error comes back. The other cases have one bad field each, to tie every error to its page text
  // key.
  for (const Case& c : {
           Case{Form({{"dingtalk_webhook", "http://oapi.dingtalk.com/robot/send?access_token=x"},
                      {"telegram_bot_token", tg19.c_str()}}),
                kErrDingTalkWebhook, "handlers.notify.ding_webhook_bad"},
           Case{Form({{"dingtalk_secret", "nosec"}}), kErrDingTalkSecret, "handlers.notify.ding_secret_bad"},
           Case{Form({{"feishu_webhook", "https://hooks.example/open-apis/bot/v2/hook/x"}}), kErrFeishuWebhook,
                "handlers.notify.feishu_webhook_bad"},
           Case{Form({{"feishu_secret", std::string(129, 's').c_str()}}), kErrFeishuSecret,
                "handlers.notify.feishu_secret_bad"},
           Case{Form({{"telegram_bot_token", tg19.c_str()}}), kErrTelegramBotToken, "handlers.notify.tg_token_bad"},
           Case{Form({{"telegram_chat_id", "@chan"}}), kErrTelegramChatID, "handlers.notify.tg_chat_bad"},
       }) {
    Result<std::string> merged = MergeSiteNotifyConfig("{}", ParseSiteNotifyForm(c.form, "{}"), false);
    ASSERT_FALSE(merged.ok()) << c.key;
    EXPECT_EQ(merged.error().message, c.error);
    EXPECT_EQ(NotifyConfigErrorKey(merged.error()), c.key);
  }
  // An error with unknown wording still gets a key, the general webhook one, so the page has
  // something to show.
  EXPECT_EQ(NotifyConfigErrorKey(Error{"other"}), "handlers.notify.webhook_bad");
  // With debug on, a plain-http webhook may be saved.
  EXPECT_EQ(Merge("{}", Form({{"dingtalk_webhook", "http://oapi.dingtalk.com/robot/send?access_token=x"}}), true)
                ["dingtalk"]["webhook"],
            "http://oapi.dingtalk.com/robot/send?access_token=x");
}

TEST(SiteNotifyPage, ValuesShowOnlyMasks) {
  const std::string doc = std::string(R"({"dingtalk":{"webhook":")") + kDingWebhook +
                          R"(","secret":"SECabc"},"telegram":{"bot_token":")" + kBotToken +
                          R"(","chat_id":"-1001234567890","enabled":false}})";
  // The credentials are passed in full and must come back masked. DingTalk's secret has no mask at
  // all, only a flag that one is stored.
  const json v = NotifyPageValues(doc);
  EXPECT_EQ(v["DingTalkWebhookMask"], "https://oapi.dingtalk.com/robot/send?access_token=0123...cdef");
  EXPECT_EQ(v["DingTalkHasSecret"], true);
  EXPECT_EQ(v["TelegramBotTokenMask"], "1234...K-ab");
  EXPECT_EQ(v["TelegramChatIDMask"], "-10...890");
  EXPECT_EQ(v["TelegramEnabled"], false);
  EXPECT_EQ(v["DingTalkCooldownSec"], 20);
  EXPECT_EQ(v["FeishuMergeWindowSec"], 0);
  // Searching the whole serialized output also catches a credential that slips out under a key
  // this test does not name.
  EXPECT_EQ(v.dump().find("SECabc"), std::string::npos);
  EXPECT_EQ(v.dump().find(kBotToken), std::string::npos);
}

// Adds to the database fixture one test certificate authority for the whole suite. The fake
// services are built with it, and its CA file goes into the route, so both ends of a send rely on
// the same authority.
class NotifyTestSendsTest : public testing::ChatDbTest {
 protected:
  static void SetUpTestSuite() { ca_ = new testing::TestIMAuthority(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  // Builds the environment for a send with each service routed to a local port. Tests pass 0 for a
  // service they do not start, and may overwrite now before sending.
  IMSendEnv Env(uint16_t ding, uint16_t feishu, uint16_t tg) {
    return {.now = std::chrono::system_clock::now(),
            .telegram_proxy = "",
            .route = *ParseIMServiceRoute(testing::IMRouteText(ding, feishu, tg), ca_->CAFile())};
  }
  // A failed query marks the test as failed and gives no rows, so callers assert the row count
  // before they index.
  std::vector<DbRow> Rows(const std::string& sql) {
    auto rows = db().GetAllPrepared(sql, {});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<DbRow>{};
  }
  // Static because GoogleTest runs SetUpTestSuite before it creates a fixture object.
  static inline testing::TestIMAuthority* ca_ = nullptr;
};

TEST_F(NotifyTestSendsTest, AllChannelsReportsEachAndRecordsEvents) {
  testing::FakeDingTalk ding(*ca_, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "");
  testing::FakeTelegram tg(*ca_, kBotToken);
  // With one service failing and one working, the test shows that a failed channel neither stops
  // the other nor hides its success.
  tg.SetFailing(true);
  const std::string doc = std::string(R"({"dingtalk":{"webhook":")") + kDingWebhook + R"("},"telegram":{"bot_token":")" +
                          kBotToken + R"(","chat_id":"-1001234567890"}})";
  const NotifyTestContext ctx{.username = "alice", .site_name = "Shop", .site_id = 77, .site_url = "https://q.example/"};
  const NotifyTestAllResult r = NotifySiteIMTestAll(db(), Env(ding.Port(), 0, tg.Port()), doc, ctx);
  EXPECT_EQ(r.sent, std::vector<std::string>{"钉钉"});
  // The summary puts the channel's display name before the error, while the event row checked
  // below stores the error alone.
  EXPECT_EQ(r.error, "Telegram：telegram send failed: Bad Request: chat not found");
  ASSERT_EQ(ding.Requests().size(), 1u);
  EXPECT_EQ(ding.Requests()[0].json["markdown"]["title"], "Shop - 客服提醒测试");

  auto rows = Rows("SELECT * FROM qd_notify_events ORDER BY channel");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(RowText(rows[0], "channel"), "dingtalk");
  EXPECT_EQ(RowText(rows[0], "event_type"), "agent_test");
  // A test send belongs to no chat, so the session_id column holds the site's ID, 77.
  EXPECT_EQ(RowInt(rows[0], "session_id"), 77);
  EXPECT_EQ(RowInt(rows[0], "sent"), 1);
  // Event rows store the masked target, so the full webhook and token do not end up in the table.
  EXPECT_EQ(RowText(rows[0], "target"),
            "dingtalk:https://oapi.dingtalk.com/robot/send?access_token=0123...cdef");
  EXPECT_EQ(RowText(rows[1], "channel"), "telegram");
  EXPECT_EQ(RowInt(rows[1], "sent"), 0);
  EXPECT_EQ(RowText(rows[1], "error"), "telegram send failed: Bad Request: chat not found");
  EXPECT_EQ(RowText(rows[1], "target"), "telegram:1234...K-ab@-10...890");

  // With no channel ready the result is an error and not an empty success.
  const NotifyTestAllResult none = NotifySiteIMTestAll(db(), Env(0, 0, 0), "{}", ctx);
  EXPECT_TRUE(none.sent.empty());
  EXPECT_EQ(none.error, kErrNoIMChannelReady);
}

TEST_F(NotifyTestSendsTest, TheNineteenthDingTalkTestInAMinuteIsRefusedAndRecordedAsNotSent) {
  testing::FakeDingTalk ding(*ca_, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "");
  IMSendEnv env = Env(ding.Port(), 0, 0);
  // A minute of its own, far from the other tests' sends.
  env.now = std::chrono::floor<std::chrono::minutes>(env.now + std::chrono::hours(24 * 90));
  const NotifyTestContext ctx{.username = "alice", .site_name = "Shop", .site_id = 9, .site_url = "https://q.example"};
  // Every send uses the same env.now, so all of them count towards one minute however long the
  // loop takes. Eighteen are let through.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(NotifyDingTalkTest(db(), env, kDingWebhook, "", ctx, {}).ok()) << i;
  Status refused = NotifyDingTalkTest(db(), env, kDingWebhook, "", ctx, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kErrDingTalkRateLimit);
  // The refused send did not reach the service: it still has the 18 requests of the loop.
  EXPECT_EQ(ding.Requests().size(), 18u);
  auto last = db_->Row("SELECT sent, error FROM qd_notify_events ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(RowInt(*last, "sent"), 0);
  EXPECT_EQ(RowText(*last, "error"), "dingtalk rate limit reached");
  // Counts the whole table, so it holds only when the test starts without earlier event rows.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_notify_events WHERE sent = 1"), 18);
}

TEST_F(NotifyTestSendsTest, AFailedSendIsLoggedAndStoredAndASuccessOnlyStored) {
  // The last two arguments are the number of merged messages and the time of the event. Passing an
  // error gives sent = 0 with its text, and Status::Ok() gives sent = 1 with no text.
  RecordIMSendResult(db(), 5, "feishu", kNotifyEventNewMessage, "feishu:x", Error{"feishu code=1 msg=m"}, 4, 100);
  RecordIMSendResult(db(), 5, "feishu", kNotifyEventNewMessage, "feishu:x", Status::Ok(), 3, 101);
  auto rows = Rows("SELECT sent, error, merged_count, created_at FROM qd_notify_events ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(RowInt(rows[0], "sent"), 0);
  EXPECT_EQ(RowText(rows[0], "error"), "feishu code=1 msg=m");
  EXPECT_EQ(RowInt(rows[0], "merged_count"), 4);
  EXPECT_EQ(RowInt(rows[1], "sent"), 1);
  EXPECT_EQ(RowText(rows[1], "error"), "");
  // A target wider than the column still leaves its row.
  RecordNotifyEvent(db(), {.id = 1, .channel = "dingtalk", .event_type = "agent_test", .target = [] { std::string t; for (int i = 0; i < 600; ++i) t += "é"; return t; }()},
                    102);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_notify_events"), 3);
}

}  // namespace
}  // namespace quendal
