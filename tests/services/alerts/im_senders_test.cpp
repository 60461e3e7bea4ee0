// The three IM senders against local stand-ins of the services (over TLS
// with the run's own authority), and the rules of their pieces: address
// and credential checks, keywords, the Telegram cut and the scrubbing of
// credentials out of error texts.
#include "services/alerts/im_senders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "services/alerts/alert_texts.h"
#include "services/alerts/im_transport.h"
#include "support/fake_im.h"

namespace quendal {
namespace {

using std::chrono::system_clock;
using testing::FakeDingTalk;
using testing::FakeFeishu;
using testing::FakeTelegram;
using testing::TestIMAuthority;

constexpr const char* kDingToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kDingSecret = "SEC0123456789abcdef+/0123456789abcdef0123456789abcdef0123456789";
constexpr const char* kHookId = "9f1c2e3d-aaaa-bbbb-cccc-0123456789ab";
constexpr const char* kBotToken = "123456789:AAEhBOweik6ad9r_QXMENQjcrGbqCr4K-ab";

std::string DingWebhook() { return std::string("https://oapi.dingtalk.com/robot/send?access_token=") + kDingToken; }
std::string FeishuWebhook(const char* host = "open.feishu.cn") {
  return std::string("https://") + host + "/open-apis/bot/v2/hook/" + kHookId;
}

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class IMSendersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestIMAuthority(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  IMSendEnv Env(uint16_t ding, uint16_t feishu, uint16_t telegram, system_clock::time_point now = system_clock::now()) {
    Result<IMServiceRoute> route = ParseIMServiceRoute(testing::IMRouteText(ding, feishu, telegram), ca_->CAFile());
    EXPECT_TRUE(route.ok());
    return {.now = now, .telegram_proxy = "", .route = *route};
  }

  static inline TestIMAuthority* ca_ = nullptr;
};

TEST(IMSenderChecks, DingTalkWebhooksAndSecrets) {
  const DingTalkSiteConfig policy;
  DingTalkSiteConfig insecure;
  insecure.allow_insecure_webhook = true;
  DingTalkSiteConfig ip_allowed;
  ip_allowed.webhook_host_allowlist = std::vector<std::string>{"10.0.0.1"};
  struct Case {
    std::string webhook;
    const DingTalkSiteConfig* policy;
    bool ok;
  };
  const std::string long_tail(513 - std::string("https://oapi.dingtalk.com/robot/send?access_token=").size(), 'a');
  for (const Case& c : {
           Case{DingWebhook(), &policy, true},
           Case{"  HTTPS://OAPI.DingTalk.COM/robot/send?access_token=x  ", &policy, true},
           Case{"https://oapi.dingtalk.com:443/robot/sendx", &policy, true},
           Case{"http://oapi.dingtalk.com/robot/send?access_token=x", &policy, false},
           Case{"http://oapi.dingtalk.com/robot/send?access_token=x", &insecure, true},
           Case{"https://10.0.0.1/robot/send", &ip_allowed, false},
           Case{"https://evil.example/robot/send", &policy, false},
           Case{"https://oapi.dingtalk.com/other", &policy, false},
           Case{"https://oapi.dingtalk.com/robot/send?access_token=" + long_tail, &policy, false},
           Case{"", &policy, false},
       }) {
    EXPECT_EQ(ValidateDingTalkWebhook(c.webhook, *c.policy).ok(), c.ok) << c.webhook;
  }
  EXPECT_EQ(ValidateDingTalkWebhook("x", policy).error().message, kErrDingTalkWebhook);
  EXPECT_TRUE(ValidateDingTalkSecret("").ok());
  EXPECT_TRUE(ValidateDingTalkSecret("SEC" + std::string(125, 'a')).ok());
  EXPECT_EQ(ValidateDingTalkSecret("SEC" + std::string(126, 'a')).error().message, kErrDingTalkSecret);
  EXPECT_FALSE(ValidateDingTalkSecret("sec123").ok());
}

TEST(IMSenderChecks, FeishuWebhooksAndSecrets) {
  const FeishuSiteConfig policy;
  EXPECT_TRUE(ValidateFeishuWebhook(FeishuWebhook(), policy).ok());
  EXPECT_TRUE(ValidateFeishuWebhook(FeishuWebhook("open.larksuite.com"), policy).ok());
  EXPECT_TRUE(ValidateFeishuWebhook("https://open.feishu.cn/x/open-apis/bot/v2/hook/abc", policy).ok());
  EXPECT_EQ(ValidateFeishuWebhook(FeishuWebhook("hooks.example.com"), policy).error().message, kErrFeishuWebhook);
  EXPECT_FALSE(ValidateFeishuWebhook("https://open.feishu.cn/open-apis/bot/v1/hook/abc", policy).ok());
  EXPECT_TRUE(ValidateFeishuSecret(std::string(128, 's')).ok());
  EXPECT_EQ(ValidateFeishuSecret(std::string(129, 's')).error().message, kErrFeishuSecret);
}

TEST(IMSenderChecks, TelegramTokensAndChatIDs) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const Case& c : {Case{"123:" + std::string(19, 'a'), false}, Case{"123:" + std::string(20, 'a'), true},
                        Case{" 123:" + std::string(19, 'a') + "-_ ", true}, Case{"abc:" + std::string(20, 'a'), false},
                        Case{"123:" + std::string(129, 'a'), false}}) {
    EXPECT_EQ(ValidateTelegramBotToken(c.value).ok(), c.ok) << c.value;
  }
  for (const Case& c : {Case{std::string(21, '1'), false}, Case{"-" + std::string(20, '1'), true},
                        Case{"-100123", true}, Case{"@channel", false}, Case{"", false}}) {
    EXPECT_EQ(ValidateTelegramChatID(c.value).ok(), c.ok) << c.value;
  }
  EXPECT_EQ(ValidateTelegramChatID("x").error().message, kErrTelegramChatID);
  EXPECT_EQ(ValidateTelegramBotToken("x").error().message, kErrTelegramBotToken);
}

TEST(IMSenderChecks, KeywordLineIsAddedWhenAnyKeywordIsMissing) {
  std::string title = "客服", text = "Quendal\n\n";
  EnsureIMKeywords(title, text);
  EXPECT_EQ(title, "客服");
  EXPECT_EQ(text, "Quendal\n\n> 客服 · Support · Quendal");
  title = "Support";
  text = "客服 Quendal";
  EnsureIMKeywords(title, text);
  EXPECT_EQ(text, "客服 Quendal");
}

// A cut never leaves half a tag or entity, nor an open tag: Telegram would
// refuse the whole message.
TEST(IMSenderChecks, TelegramCutStaysOutsideTagsAndEntities) {
  const std::string plain(3901, 'x');
  EXPECT_EQ(CutTelegramHTML(plain, kTelegramMaxTextRunes), std::string(3900, 'x') + "…");
  EXPECT_EQ(CutTelegramHTML(std::string(3900, 'x'), kTelegramMaxTextRunes), std::string(3900, 'x'));
  struct Case {
    std::string html;
    std::string want;
  };
  for (const Case& c : {
           Case{"ab<b>cdef</b>", "ab<b>c…</b>"},   // inside the bold run: closed
           Case{"abcd<b>x</b>", "abcd…"},          // inside the tag: before it
           Case{"ab&amp;cd", "ab…"},               // inside the entity: before it
           Case{"a&lt;bcdef", "a&lt;b…"},          // an entity counts as written
           Case{"中文字符<b>粗</b>", "中文字符…"},
       }) {
    EXPECT_EQ(CutTelegramHTML(c.html, 6), c.want) << c.html;
  }
}

// Every cut of a text of tags and entities, at every length, is whole: its
// tags close in order and every "&" begins a whole entity.
TEST(IMSenderChecks, EveryTelegramCutIsWellFormed) {
  const std::string html = "<b>🔔 客服</b>\n<b>访客</b>：&lt;Eve&gt; &amp; <i>co</i>\n<b>x&amp;y</b>";
  for (std::size_t n = 1; n < 45; ++n) {
    const std::string cut = CutTelegramHTML(html, n);
    std::vector<std::string> open;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      if (cut[i] == '&') {
        const std::string_view rest = std::string_view(cut).substr(i);
        ASSERT_TRUE(rest.starts_with("&lt;") || rest.starts_with("&gt;") || rest.starts_with("&amp;")) << n << " " << cut;
      }
      if (cut[i] != '<') continue;
      const std::size_t close = cut.find('>', i);
      ASSERT_NE(close, std::string::npos) << n << " " << cut;
      const std::string tag = cut.substr(i + 1, close - i - 1);
      if (tag[0] == '/') {
        ASSERT_FALSE(open.empty()) << n << " " << cut;
        ASSERT_EQ(open.back(), tag.substr(1)) << n << " " << cut;
        open.pop_back();
      } else {
        open.push_back(tag);
      }
    }
    EXPECT_TRUE(open.empty()) << n << " " << cut;
  }
}

TEST(IMSenderChecks, TelegramErrorTextsNeverHoldTheToken) {
  EXPECT_EQ(SanitizeTelegramErrorMessage(std::string("Post https://api.telegram.org/bot") + kBotToken + "/sendMessage: x",
                                         kBotToken),
            "Post https://api.telegram.org/bot1234...K-ab/sendMessage: x");
  EXPECT_EQ(SanitizeTelegramErrorMessage(" 42:" + std::string(25, 'z') + " ", "other"), "[bot_token]");
  EXPECT_EQ(SanitizeTelegramErrorMessage("  ", kBotToken), "");
}

TEST_F(IMSendersTest, DingTalkSignsAndAddsTheKeywordLine) {
  FakeDingTalk ding(*ca_, kDingToken, kDingSecret);
  const IMSendEnv env = Env(ding.Port(), 0, 0);
  ASSERT_TRUE(SendDingTalkMessage(env, DingWebhook(), kDingSecret, {}, {.title = "t", .text = "hello\n"}).ok())
      << ding.Problems().front();
  DingTalkSiteConfig card;
  card.message_format = "ACTIONCARD";
  ASSERT_TRUE(SendDingTalkMessage(env, DingWebhook(), kDingSecret, card, {.title = "t", .text = "x"}).ok());
  ASSERT_TRUE(SendDingTalkMessage(env, DingWebhook(), kDingSecret, card,
                                  {.title = "t", .text = "x", .url = "https://q.example/agent"})
                  .ok());
  const auto seen = ding.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(ding.Problems().empty());
  EXPECT_EQ(seen[0].json["markdown"]["text"], "hello\n\n> 客服 · Support · Quendal");
  EXPECT_EQ(seen[1].json["msgtype"], "actionCard");
  EXPECT_FALSE(seen[1].json["actionCard"].contains("singleTitle"));
  EXPECT_EQ(seen[2].json["actionCard"]["singleTitle"], "打开会话");
  EXPECT_EQ(seen[2].json["actionCard"]["singleURL"], "https://q.example/agent");
}

TEST_F(IMSendersTest, DingTalkRepliesDecideTheOutcomeWhateverTheStatus) {
  FakeDingTalk ding(*ca_, kDingToken, "");
  const IMSendEnv env = Env(ding.Port(), 0, 0);
  const IMMessage m{.title = "客服", .text = "Support Quendal"};
  ding.SetRaw(500, R"({"errcode":310000,"errmsg":"keywords not in content"})");
  EXPECT_EQ(SendDingTalkMessage(env, DingWebhook(), "", {}, m).error().message,
            "dingtalk errcode=310000 errmsg=keywords not in content");
  ding.SetRaw(502, "<html>bad gateway</html>", "text/html");
  EXPECT_TRUE(SendDingTalkMessage(env, DingWebhook(), "", {}, m).error().message.starts_with("dingtalk response parse: "));
  // A service that echoes the token in its answer: the error still holds none.
  ding.SetRaw(200, std::string(R"({"errcode":300001,"errmsg":"token )") + kDingToken + " is not valid\"}");
  const std::string echoed = SendDingTalkMessage(env, DingWebhook(), "", {}, m).error().message;
  EXPECT_EQ(echoed, "dingtalk errcode=300001 errmsg=token 0123...cdef is not valid");
  ding.SetRaw(0, "");
  ding.SetFailing(true);
  EXPECT_FALSE(SendDingTalkMessage(env, DingWebhook(), "", {}, m).ok());
  EXPECT_EQ(SendDingTalkMessage(env, "https://oapi.dingtalk.com/robot/send", "nope", {}, m).error().message,
            kErrDingTalkSecret);
}

TEST_F(IMSendersTest, TheMinuteBudgetCountsAcceptedSendsOnly) {
  FakeDingTalk ding(*ca_, kDingToken, "");
  // A minute of its own, far from the other tests' sends.
  const auto minute = std::chrono::floor<std::chrono::minutes>(system_clock::now() + std::chrono::hours(24 * 40));
  const IMSendEnv env = Env(ding.Port(), 0, 0, minute);
  const IMMessage m{.title = "t", .text = "x"};
  ding.SetFailing(true);
  EXPECT_FALSE(SendDingTalkMessage(env, DingWebhook(), "", {}, m).ok());  // refused sends do not count
  ding.SetFailing(false);
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(SendDingTalkMessage(env, DingWebhook(), "", {}, m).ok()) << i;
  EXPECT_EQ(SendDingTalkMessage(env, DingWebhook(), "", {}, m).error().message, kErrDingTalkRateLimit);
  EXPECT_EQ(ding.Requests().size(), 19u);  // the 19th never left
  IMSendEnv next = env;
  next.now = minute + std::chrono::minutes(1);
  EXPECT_TRUE(SendDingTalkMessage(next, DingWebhook(), "", {}, m).ok());
  EXPECT_EQ(IMBudgetCountForTesting("dingtalk", next.now), 1);
}

TEST_F(IMSendersTest, FeishuSignsTheBodyAndBuildsTheCard) {
  FakeFeishu feishu(*ca_, kHookId, "s3cret");
  const IMSendEnv env = Env(0, feishu.Port(), 0);
  const IMMessage m{.title = "客服", .text = "Support Quendal", .url = "https://q.example/agent"};
  ASSERT_TRUE(SendFeishuMessage(env, FeishuWebhook(), "s3cret", {}, m).ok()) << feishu.Problems().front();
  FeishuSiteConfig markdown;
  markdown.message_format = "markdown";
  ASSERT_TRUE(SendFeishuMessage(env, FeishuWebhook("open.larksuite.com"), "s3cret", markdown, m).ok());
  const auto seen = feishu.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].json["card"]["elements"].size(), 2u);
  EXPECT_EQ(seen[0].json["card"]["elements"][1]["actions"][0]["text"]["content"], "打开会话");
  EXPECT_EQ(seen[1].json["card"]["elements"].size(), 1u);
  EXPECT_EQ(seen[1].host, "open.larksuite.com");

  feishu.SetFailing(true);
  EXPECT_EQ(SendFeishuMessage(env, FeishuWebhook(), "s3cret", {}, m).error().message,
            "feishu code=19021 msg=sign match fail or timestamp is not within one hour from current time");
  feishu.SetRaw(200, R"({"StatusCode":0})");
  EXPECT_TRUE(SendFeishuMessage(env, FeishuWebhook(), "s3cret", {}, m).ok());
}

TEST_F(IMSendersTest, TelegramKeyboardsFollowTheFormatAndForceFlag) {
  FakeTelegram tg(*ca_, kBotToken);
  const IMSendEnv env = Env(0, 0, tg.Port());
  TelegramSiteConfig markdown;
  markdown.message_format = "markdown";
  const TelegramMessage alert{.text = "<b>hi</b> a_b", .url = "https://q/a", .url2 = "https://q/s",
                              .button_title2 = "接管5分钟免提醒", .force_keyboard = true};
  ASSERT_TRUE(SendTelegramMessage(env, kBotToken, "-100123", markdown, alert).ok()) << tg.Problems().front();
  const TelegramMessage plain{.title = "only the title", .url = "https://q/a", .url2 = "https://q/s"};
  ASSERT_TRUE(SendTelegramMessage(env, kBotToken, "-100123", markdown, plain).ok());
  ASSERT_TRUE(SendTelegramMessage(env, kBotToken, "-100123", {}, plain).ok());
  const auto seen = tg.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].json["parse_mode"], "Markdown");
  EXPECT_EQ(seen[0].json["text"], "*hi* a\\_b");
  EXPECT_EQ(seen[0].json["reply_markup"]["inline_keyboard"].size(), 2u);
  EXPECT_EQ(seen[0].json["chat_id"], "-100123");
  EXPECT_FALSE(seen[1].json.contains("reply_markup"));
  EXPECT_EQ(seen[1].json["text"], "only the title");
  EXPECT_EQ(seen[2].json["parse_mode"], "HTML");
  EXPECT_EQ(seen[2].json["reply_markup"]["inline_keyboard"].size(), 1u);  // no second title
  EXPECT_EQ(SendTelegramMessage(env, kBotToken, "1", {}, {.title = " "}).error().message, kErrTelegramEmpty);
}

// An alert far over the limit, cut where a tag and an entity straddle the
// limit, is still one that Telegram takes.
TEST_F(IMSendersTest, TelegramTakesALongAlertCutAtASafePoint) {
  FakeTelegram tg(*ca_, kBotToken);
  const IMSendEnv env = Env(0, 0, tg.Port());
  AlertFacts f{.site_name = "Shop", .visitor_label = "Ann", .snippet = std::string(3860, 'x') + "<&>&<" + "尾"};
  for (int pad = 0; pad < 12; ++pad) {
    f.snippet = std::string(pad, 'y') + std::string(3860, 'x') + "<&>&<" + std::string(40, 'z');
    ASSERT_TRUE(SendTelegramMessage(env, kBotToken, "42", {}, {.text = BuildTelegramSessionHTML(f)}).ok())
        << pad << " " << tg.Problems().back();
  }
  EXPECT_TRUE(tg.Problems().empty());
  EXPECT_TRUE(tg.Requests().back().json["text"].get<std::string>().ends_with("…"));
}

TEST_F(IMSendersTest, TelegramFailuresAreReportedWithoutTheToken) {
  FakeTelegram tg(*ca_, kBotToken);
  const IMSendEnv env = Env(0, 0, tg.Port());
  const TelegramMessage m{.text = "hi"};
  tg.SetFailing(true);
  EXPECT_EQ(SendTelegramMessage(env, kBotToken, "42", {}, m).error().message,
            "telegram send failed: Bad Request: chat not found");
  tg.SetRaw(401, std::string(R"({"ok":false,"description":"Unauthorized: bot)") + kBotToken + "\"}");
  EXPECT_EQ(SendTelegramMessage(env, kBotToken, "42", {}, m).error().message,
            "telegram send failed: Unauthorized: bot1234...K-ab");
  tg.SetRaw(400, R"({"ok":false})");
  EXPECT_EQ(SendTelegramMessage(env, kBotToken, "42", {}, m).error().message, R"(telegram send failed: {"ok":false})");
}

TEST_F(IMSendersTest, UnreachableServicesGiveMaskedErrorsAndTheOperatorsHint) {
  const uint16_t closed = ClosedPort();
  IMSendEnv env = Env(closed, closed, closed);
  Status ding = SendDingTalkMessage(env, DingWebhook(), kDingSecret, {}, {.title = "t", .text = "x"});
  ASSERT_FALSE(ding.ok());
  EXPECT_EQ(ding.error().message.find(kDingToken), std::string::npos) << ding.error().message;
  Status feishu = SendFeishuMessage(env, FeishuWebhook(), "", {}, {.title = "t", .text = "x"});
  ASSERT_FALSE(feishu.ok());
  EXPECT_EQ(feishu.error().message.find(kHookId), std::string::npos) << feishu.error().message;

  Status tg = SendTelegramMessage(env, kBotToken, "42", {}, {.text = "x"});
  ASSERT_FALSE(tg.ok());
  EXPECT_TRUE(tg.error().message.starts_with("无法连接 Telegram API：请确认 Quendal 服务器能访问 api.telegram.org；"))
      << tg.error().message;
  EXPECT_NE(tg.error().message.find("cache/im_notify.json（telegram.proxy_url）"), std::string::npos);

  env.telegram_proxy = "http://user:hunter2pass@127.0.0.1:" + std::to_string(closed);
  tg = SendTelegramMessage(env, kBotToken, "42", {}, {.text = "x"});
  ASSERT_FALSE(tg.ok());
  EXPECT_NE(tg.error().message.find("已配置代理但仍失败，请检查 proxy_url 是否可用"), std::string::npos)
      << tg.error().message;
  EXPECT_EQ(tg.error().message.find("hunter2pass"), std::string::npos);
}

// TLS is verified: a service whose certificate the client does not trust
// is not spoken to.
TEST_F(IMSendersTest, AnUntrustedCertificateIsRefused) {
  FakeDingTalk ding(*ca_, kDingToken, "");
  IMSendEnv env = Env(ding.Port(), 0, 0);
  env.route.ca_file.clear();
  Status st = SendDingTalkMessage(env, DingWebhook(), "", {}, {.title = "t", .text = "x"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message.starts_with("tls failure")) << st.error().message;
  EXPECT_TRUE(ding.Requests().empty());
}

// Each service's budget counts its own minute; a limit of 0 or less takes
// the service's fallback.
TEST(IMBudgets, AMinuteHoldsItsLimitAndTheNextStartsAfresh) {
  im_detail::MinuteBudget budget;
  const auto minute = std::chrono::floor<std::chrono::minutes>(system_clock::now());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(budget.Allows(minute + std::chrono::seconds(i), 3, 18));
    budget.Count(minute + std::chrono::seconds(i));
  }
  EXPECT_FALSE(budget.Allows(minute + std::chrono::seconds(59), 3, 18));
  EXPECT_TRUE(budget.Allows(minute + std::chrono::seconds(59), 0, 18));  // the fallback
  EXPECT_TRUE(budget.Allows(minute + std::chrono::seconds(60), 3, 18));
  EXPECT_EQ(budget.CountIn(minute + std::chrono::seconds(60)), 0);
}

TEST(IMServiceRoutes, OnlyLoopbackTargetsAreTaken) {
  Result<IMServiceRoute> route = ParseIMServiceRoute("api.telegram.org=127.0.0.1:9443, oapi.dingtalk.com=[::1]:9444", "/ca");
  ASSERT_TRUE(route.ok()) << route.error().message;
  ASSERT_EQ(route->redirects.size(), 2u);
  EXPECT_EQ(route->redirects[1].address, "::1");
  EXPECT_EQ(route->redirects[1].port, 9444);
  EXPECT_FALSE(ParseIMServiceRoute("api.telegram.org=10.0.0.5:443", "").ok());
  EXPECT_FALSE(ParseIMServiceRoute("api.telegram.org=evil.example:443", "").ok());
  EXPECT_FALSE(ParseIMServiceRoute("api.telegram.org=127.0.0.1:0", "").ok());
}

}  // namespace
}  // namespace quendal
