/*
 * Turns small JSON literals into the values a site's notification settings yield and compares them
 * with what is expected. The same kind of document goes through display views, policies,
 * credential resolution, badges, report labels and the snooze time, and the views differ on
 * purpose-built cases: a channel switched off still displays its webhook but resolves to no
 * credentials. The mask tests take plain strings instead and check how much of a token stays
 * visible. Apart from the constant badges nothing is shared, so the tests can run in any order.
 */
#include "services/alerts/site_notify_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal {
namespace {

// Whole badges are compared, so a changed label, CSS class or flag fails a test. The first two are
// placeholders that stand alone in the list when no channel is ready; the other three appear once
// for each ready channel.
const SiteNotifyChannelBadge kNotConfigured{"", "未配置", "text-bg-light text-muted border", false};
const SiteNotifyChannelBadge kSwitchedOff{"", "已关闭", "text-bg-secondary", false};
const SiteNotifyChannelBadge kDingTalkBadge{"dingtalk", "钉钉", "text-bg-success", true};
const SiteNotifyChannelBadge kFeishuBadge{"feishu", "飞书", "text-bg-success", true};
const SiteNotifyChannelBadge kTelegramBadge{"telegram", "Telegram", "text-bg-info", true};

TEST(SiteNotifyConfig, UnreadableDocumentsMeanNoChannelsAndDefaultPolicies) {
  // The inputs cover text that is not JSON or is cut short, valid JSON that is not an object, an
  // empty object, and an object whose channel entries have the wrong type. All must give the same
  // result as a site with no settings.
  for (const char* doc : {"", "   ", "{}", "[1, 2]", "null", "not json", "{\"dingtalk\":", "42",
                          R"({"dingtalk":"https://x","feishu":[1],"telegram":null})"}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(ParseSiteNotifyDingTalk(doc), SiteNotifyChannelInfo{});
    EXPECT_EQ(ParseSiteNotifyFeishu(doc), SiteNotifyChannelInfo{});
    EXPECT_EQ(ParseSiteNotifyTelegram(doc), SiteNotifyTelegramInfo{});
    // The expected policy is a default config passed through Effective(), so this check follows a
    // change of defaults. The literal default numbers are pinned in the policy test further down.
    EXPECT_EQ(ParseSiteNotifyDingTalkPolicy(doc), DingTalkSiteConfig{}.Effective());
    EXPECT_EQ(ParseSiteNotifyFeishuPolicy(doc), FeishuSiteConfig{}.Effective());
    EXPECT_EQ(ParseSiteNotifyTelegramPolicy(doc), TelegramSiteConfig{}.Effective());
    // The badge list is not empty here: it holds the one placeholder. The report labels have no
    // such placeholder and come out empty.
    EXPECT_EQ(SiteNotifyChannels(doc), std::vector<SiteNotifyChannelBadge>{kNotConfigured});
    EXPECT_TRUE(SiteDailyReportChannelLabels(doc).empty());
    EXPECT_FALSE(SiteIMChannelsReady(ResolveSiteDingTalk(doc), ResolveSiteFeishu(doc), ResolveSiteTelegram(doc)));
    // The default snooze is 5 minutes, and 5 * 60 = 300 seconds.
    EXPECT_EQ(SiteTakeoverSnoozeSeconds(doc), 300);
  }
}

// A stored boolean decides whether the channel shows as on; without one, the channel counts as on
// exactly when a webhook is present. The last field of the view tells only whether a secret is
// stored, so the secret itself does not reach the display.
TEST(SiteNotifyConfig, WebhookDisplayViews) {
  struct Case {
    const char* doc;
    SiteNotifyChannelInfo want;
  };
  const std::vector<Case> cases = {
      {R"({"dingtalk":{"webhook":"  https://oapi.dingtalk.com/robot/send?access_token=t  "}})",
       {true, "https://oapi.dingtalk.com/robot/send?access_token=t", false}},
      // A stored false still shows the credentials.
      {R"({"dingtalk":{"enabled":false,"webhook":"https://w","secret":"s"}})", {false, "https://w", true}},
      // On without a webhook shows as on.
      {R"({"dingtalk":{"enabled":true}})", {true, "", false}},
      // An `enabled` that is not a boolean counts as missing.
      {R"({"dingtalk":{"enabled":"false","webhook":"https://w"}})", {true, "https://w", false}},
      {R"({"dingtalk":{"enabled":"true"}})", {false, "", false}},
      // Blank secret, wrongly typed webhook.
      {R"({"dingtalk":{"webhook":12,"secret":"   "}})", {false, "", false}},
      // Keys without regard to letter case; the exact key wins.
      {R"({"DingTalk":{"Enabled":true,"WEBHOOK":"https://upper","webhook":"https://exact","Secret":"s"}})",
       {true, "https://exact", true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSiteNotifyDingTalk(c.doc), c.want) << c.doc;
  }
  // Each reader must take its own section: the DingTalk webhook comes first in this document and
  // must not leak into the Feishu view.
  EXPECT_EQ(ParseSiteNotifyFeishu(R"({"dingtalk":{"webhook":"https://d"},"feishu":{"webhook":"https://f"}})"),
            (SiteNotifyChannelInfo{true, "https://f", false}));
}

// Telegram needs two credentials, so without a stored flag it shows as on only when both token and
// chat ID are present. The two last fields report each one separately, which lets a half-filled
// channel be told apart.
TEST(SiteNotifyConfig, TelegramDisplayView) {
  struct Case {
    const char* doc;
    SiteNotifyTelegramInfo want;
  };
  // Texts are trimmed before use. A chat ID stored as the number -100 is not converted: it reads
  // as missing, and the channel therefore shows as off.
  const std::vector<Case> cases = {
      {R"({"telegram":{"bot_token":" 123:abc ","chat_id":" -100 "}})", {true, "123:abc", "-100", true, true}},
      {R"({"telegram":{"bot_token":"123:abc"}})", {false, "123:abc", "", true, false}},
      {R"({"telegram":{"enabled":true,"chat_id":"-100"}})", {true, "", "-100", false, true}},
      {R"({"telegram":{"enabled":false,"bot_token":"t","chat_id":"c"}})", {false, "t", "c", true, true}},
      {R"({"telegram":{"bot_token":"t","chat_id":-100}})", {false, "t", "", true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSiteNotifyTelegram(c.doc), c.want) << c.doc;
  }
}

TEST(SiteNotifyConfig, PoliciesReadNumbersAndFillDefaults) {
  // timeout_sec: whole and fractional numbers truncate; anything not above 0
  // or not a number reads as the default 10.
  struct Timeout {
    // Raw JSON, spliced in without quotes. That is why the text case carries its own escaped
    // quotes, while null and true arrive as the JSON literals.
    const char* value;
    int64_t want;
  };
  for (const Timeout& t : std::vector<Timeout>{
           {"7.9", 7}, {"25", 25}, {"-5", 10}, {"0", 10}, {"\"12\"", 10}, {"null", 10}, {"true", 10}, {"-0.5", 10}}) {
    const std::string doc = std::string(R"({"dingtalk":{"timeout_sec":)") + t.value + "}}";
    EXPECT_EQ(ParseSiteNotifyDingTalkPolicy(doc).timeout_sec, t.want) << t.value;
  }

  // A zero means "use the channel's default" for the merge window. All three channels store 0
  // here, so any difference in the results comes from their defaults: 8, 0 and 8.
  const char* doc = R"({
    "dingtalk": {"merge_window_sec": 0, "message_format": "  actionCard ", "cooldown_sec": 45,
                 "rate_limit_per_minute": 3, "takeover_snooze_minutes": 15},
    "feishu":   {"merge_window_sec": 0},
    "telegram": {"merge_window_sec": 0, "Message_Format": "markdown", "proxy_url": "http://p:1"}
  })";
  const DingTalkSiteConfig d = ParseSiteNotifyDingTalkPolicy(doc);
  EXPECT_EQ(d.merge_window_sec, 8);
  EXPECT_EQ(d.message_format, "actionCard");
  EXPECT_EQ(d.cooldown_sec, 45);
  EXPECT_EQ(d.rate_limit_per_minute, 3);
  EXPECT_EQ(d.takeover_snooze_minutes, 15);
  // The document stores neither a switch nor a webhook, so both keep their off and empty state.
  // The allowlist is absent too, yet the policy comes back with the one robot host filled in.
  EXPECT_FALSE(d.enabled);
  EXPECT_TRUE(d.webhook.empty());
  EXPECT_EQ(d.webhook_host_allowlist, std::vector<std::string>{kDingTalkRobotHost});

  const FeishuSiteConfig f = ParseSiteNotifyFeishuPolicy(doc);
  EXPECT_EQ(f.merge_window_sec, 0) << "Feishu has no merge window by default";
  EXPECT_EQ(f.message_format, "interactive");
  // Feishu's section does not store a cooldown, so this is the channel's own default and not the
  // 45 stored for DingTalk.
  EXPECT_EQ(f.cooldown_sec, 5);

  const TelegramSiteConfig t = ParseSiteNotifyTelegramPolicy(doc);
  EXPECT_EQ(t.merge_window_sec, 8);
  // The key is written as Message_Format in the document, so this also shows that policy keys
  // match without regard to letter case. The stored value replaces Telegram's default, html.
  EXPECT_EQ(t.message_format, "markdown");
  EXPECT_EQ(t.proxy_url, "") << "a site's document holds no proxy";
  EXPECT_EQ(ParseSiteNotifyTelegramPolicy("{}").message_format, "html");
  EXPECT_EQ(ParseSiteNotifyDingTalkPolicy("{}").message_format, "markdown");
}

// Resolution gives the credentials a send would use, unlike the display views, which keep showing
// them for a channel that is off.
TEST(SiteNotifyConfig, ResolutionDropsCredentialsOfAChannelSwitchedOff) {
  const DingTalkCreds on = ResolveSiteDingTalk(R"({"dingtalk":{"webhook":" https://w ","secret":" s "}})");
  EXPECT_TRUE(on.enabled);
  EXPECT_TRUE(on.Ready());
  EXPECT_EQ(on.webhook, "https://w");
  EXPECT_EQ(on.secret, "s");

  // Blanking the credentials means that a caller who forgets to look at the enabled flag still has
  // nothing to send with.
  const DingTalkCreds off =
      ResolveSiteDingTalk(R"({"dingtalk":{"enabled":false,"webhook":"https://w","secret":"s","cooldown_sec":9}})");
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.webhook, "");
  EXPECT_EQ(off.secret, "");
  EXPECT_EQ(off.config.cooldown_sec, 9) << "the policy is read even for a channel that is off";

  // Being switched on is not enough: Ready() also needs the credentials. The display view shows
  // this same DingTalk document as on.
  EXPECT_FALSE(ResolveSiteDingTalk(R"({"dingtalk":{"enabled":true}})").Ready());
  EXPECT_FALSE(ResolveSiteTelegram(R"({"telegram":{"bot_token":"t"}})").Ready());
  EXPECT_TRUE(ResolveSiteTelegram(R"({"telegram":{"bot_token":"t","chat_id":"c"}})").Ready());
}

TEST(SiteNotifyConfig, BadgesAndReportLabelsFollowReadiness) {
  // The fragments have no outer braces, so they can be joined in any order into one object.
  const std::string ding = R"("dingtalk":{"webhook":"https://d"})";
  const std::string feishu = R"("feishu":{"webhook":"https://f"})";
  const std::string tg = R"("telegram":{"bot_token":"t","chat_id":"c"})";
  struct Case {
    std::string doc;
    std::vector<SiteNotifyChannelBadge> badges;
    std::vector<std::string> labels;
  };
  // The first case lists the channels in reverse, and the result still comes out as DingTalk,
  // Feishu, Telegram. Once one channel is ready, the others add nothing, not even a switched-off
  // badge. With none ready, a stored false gives the switched-off placeholder, and missing
  // credentials alone give the not-configured one.
  const std::vector<Case> cases = {
      {"{" + tg + "," + feishu + "," + ding + "}", {kDingTalkBadge, kFeishuBadge, kTelegramBadge},
       {"钉钉", "飞书", "Telegram"}},
      {"{" + tg + "}", {kTelegramBadge}, {"Telegram"}},
      {R"({"feishu":{"webhook":"https://f"},"dingtalk":{"enabled":false,"webhook":"https://d"}})", {kFeishuBadge},
       {"飞书"}},
      {R"({"dingtalk":{"enabled":false,"webhook":"https://d"}})", {kSwitchedOff}, {}},
      {R"({"telegram":{"enabled":false}})", {kSwitchedOff}, {}},
      {R"({"dingtalk":{"enabled":true},"telegram":{"bot_token":"t"}})", {kNotConfigured}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SiteNotifyChannels(c.doc), c.badges) << c.doc;
    EXPECT_EQ(SiteDailyReportChannelLabels(c.doc), c.labels) << c.doc;
  }
}

// The minutes come from one channel only and are never added up or compared. DingTalk is asked
// before Feishu and Telegram, so the first case gives 15 * 60 = 900 and ignores Telegram's 2.
TEST(SiteNotifyConfig, TakeoverSnoozeComesFromTheFirstReadyChannel) {
  struct Case {
    const char* doc;
    int64_t want;
  };
  // In the second case DingTalk is off, so its 15 is skipped and Feishu's 3 gives 180. Zero and
  // negative minutes fall back to the default of 5, hence 300.
  const std::vector<Case> cases = {
      {R"({"dingtalk":{"webhook":"https://d","takeover_snooze_minutes":15},
           "telegram":{"bot_token":"t","chat_id":"c","takeover_snooze_minutes":2}})", 900},
      {R"({"dingtalk":{"enabled":false,"webhook":"https://d","takeover_snooze_minutes":15},
           "feishu":{"webhook":"https://f","takeover_snooze_minutes":3}})", 180},
      // Nothing ready: Telegram's policy, ready or not.
      {R"({"dingtalk":{"takeover_snooze_minutes":15},"telegram":{"takeover_snooze_minutes":2}})", 120},
      {R"({"dingtalk":{"webhook":"https://d","takeover_snooze_minutes":0}})", 300},
      {R"({"dingtalk":{"webhook":"https://d","takeover_snooze_minutes":-4}})", 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SiteTakeoverSnoozeSeconds(c.doc), c.want) << c.doc;
  }
}

TEST(SiteNotifyMasks, DingTalkWebhook) {
  const std::string middle(56, 'x');
  const std::string long_token = "abcd" + middle + "wxyz";  // 64 characters
  struct Case {
    std::string in, want;
  };
  // An address that parses has its query rebuilt, which explains the new order and a%20b turning
  // into a+b. The text scan changes only the token and stops at & or #. A long token keeps its
  // first and last four characters, a short one is replaced whole, and an empty one is left as it
  // is.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      // Other keys keep their values and the query comes out sorted.
      {"https://oapi.dingtalk.com/robot/send?zeta=2&access_token=" + long_token + "&alpha=a%20b#top",
       "https://oapi.dingtalk.com/robot/send?access_token=abcd...wxyz&alpha=a+b&zeta=2#top"},
      {" https://oapi.dingtalk.com/robot/send?access_token=short ",
       "https://oapi.dingtalk.com/robot/send?access_token=..."},
      // The key in capitals is no query key: the text scan masks it.
      {"https://oapi.dingtalk.com/robot/send?ACCESS_TOKEN=0123456789&x=1",
       "https://oapi.dingtalk.com/robot/send?ACCESS_TOKEN=0123...6789&x=1"},
      // Not an address at all.
      {"robot Access_Token=0123456789#frag", "robot Access_Token=0123...6789#frag"},
      {"https://bad host/send?access_token=0123456789&x=1", "https://bad host/send?access_token=0123...6789&x=1"},
      // Nothing to mask.
      {"https://oapi.dingtalk.com/robot/send?x=1", "https://oapi.dingtalk.com/robot/send?x=1"},
      {"https://oapi.dingtalk.com/robot/send?access_token=&x=1", "https://oapi.dingtalk.com/robot/send?access_token=&x=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskDingTalkWebhook(c.in), c.want) << c.in;
  }
}

TEST(SiteNotifyMasks, FeishuWebhook) {
  struct Case {
    std::string in, want;
  };
  // The token is the path segment after /hook/, so a query and fragment behind it survive. The
  // path decides, not the look of the value: the same sixteen characters under /other/ stay
  // readable. In the text scan the token ends at the next slash.
  const std::vector<Case> cases = {
      {"", ""},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/0123456789abcdef",
       "https://open.feishu.cn/open-apis/bot/v2/hook/0123...cdef"},
      {" https://open.larksuite.com/open-apis/bot/v2/hook/0123456789abcdef?x=1#f ",
       "https://open.larksuite.com/open-apis/bot/v2/hook/0123...cdef?x=1#f"},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/abc", "https://open.feishu.cn/open-apis/bot/v2/hook/..."},
      // No hook token: unchanged.
      {"https://open.feishu.cn/open-apis/bot/v2/hook/", "https://open.feishu.cn/open-apis/bot/v2/hook/"},
      {"https://open.feishu.cn/open-apis/bot/v2/hook//", "https://open.feishu.cn/open-apis/bot/v2/hook//"},
      {"https://open.feishu.cn/other/0123456789abcdef", "https://open.feishu.cn/other/0123456789abcdef"},
      // Not an address: the text scan.
      {"https://open feishu/open-apis/bot/v2/hook/0123456789abcdef/more",
       "https://open feishu/open-apis/bot/v2/hook/0123...cdef/more"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskFeishuWebhook(c.in), c.want) << c.in;
  }
}

TEST(SiteNotifyMasks, TelegramTokenAndChatID) {
  struct Case {
    std::string in, want;
  };
  // Four characters are kept at each end. With eight or fewer these would reveal the whole token,
  // so it is hidden completely; nine is the first length that shows its ends, counted after
  // trimming.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"  ", ""},
                                         {"12345678", "..."},
                                         {" 123456789 ", "1234...6789"},
                                         {"123456:ABCdefGHIjklMNO", "1234...lMNO"}}) {
    EXPECT_EQ(MaskTelegramBotToken(c.in), c.want) << c.in;
  }
  // Chat IDs keep three at each end, so six characters are hidden whole and seven are not. The
  // minus sign counts as a character, which gives -10 at the front.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"123456", "..."},
                                         {"1234567", "123...567"},
                                         {" -1001234567890 ", "-10...890"}}) {
    EXPECT_EQ(MaskTelegramChatID(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quendal
