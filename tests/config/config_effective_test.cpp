// Defaults and limits of the Effective operations and the derived values.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_testing.h"

namespace quendal {
namespace {

using Hosts = std::optional<std::vector<std::string>>;

// One row of channel settings: what is stored, and what Effective() gives.
struct ChannelRow {
  // The order here is the column order of the brace-initialised rows below; swapping two of these
  // integers would compile and silently change what the rows mean.
  int64_t timeout, rate, merge, cooldown, snooze;
  const char* format;
};

TEST(ChannelEffective, DefaultsReplaceZeroNegativeAndBlankValues) {
  // Each case stores the same raw values in all three channels.
  struct Case {
    ChannelRow raw;
    ChannelRow dingtalk, feishu, telegram;
  };
  // The rows hold values that are all zero or empty, all negative or blank, and all set. Feishu
  // differs from the other two channels in its cooldown default, 5 instead of 20, and in keeping a
  // zero merge window where they give 8.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, ""}, {10, 18, 8, 20, 5, "markdown"}, {10, 30, 0, 5, 5, "interactive"}, {10, 30, 8, 20, 5, "html"}},
      {{-1, -5, -2, -3, -4, "  "},
       {10, 18, 8, 20, 5, "markdown"},
       {10, 30, -2, 5, 5, "interactive"},  // Feishu's merge window has no default
       {10, 30, 8, 20, 5, "html"}},
      {{3, 7, 11, 13, 2, " text "},  // kept as stored, untrimmed
       {3, 7, 11, 13, 2, " text "},
       {3, 7, 11, 13, 2, " text "},
       {3, 7, 11, 13, 2, " text "}},
  };
  // The three channel records are separate types with equally named fields, so generic lambdas
  // serve them all.
  auto fill = [](auto& c, const ChannelRow& r) {
    c.timeout_sec = r.timeout;
    c.rate_limit_per_minute = r.rate;
    c.merge_window_sec = r.merge;
    c.cooldown_sec = r.cooldown;
    c.takeover_snooze_minutes = r.snooze;
    c.message_format = r.format;
  };
  auto expect = [](const auto& c, const ChannelRow& r) {
    EXPECT_EQ(c.timeout_sec, r.timeout);
    EXPECT_EQ(c.rate_limit_per_minute, r.rate);
    EXPECT_EQ(c.merge_window_sec, r.merge);
    EXPECT_EQ(c.cooldown_sec, r.cooldown);
    EXPECT_EQ(c.takeover_snooze_minutes, r.snooze);
    EXPECT_EQ(c.message_format, r.format);
    // Effective() has already put in the default minutes here, so the first two rows give 5 * 60 =
    // 300 and the last gives 2 * 60 = 120.
    EXPECT_EQ(c.TakeoverSnoozeSeconds(), r.snooze * 60);
  };
  for (const Case& tc : cases) {
    // The raw timeout is different in each row (0, -1, 3), which is enough to identify the failing
    // one.
    SCOPED_TRACE(tc.raw.timeout);
    DingTalkSiteConfig d;
    FeishuSiteConfig f;
    TelegramSiteConfig t;
    fill(d, tc.raw);
    fill(f, tc.raw);
    fill(t, tc.raw);
    expect(d.Effective(), tc.dingtalk);
    expect(f.Effective(), tc.feishu);
    expect(t.Effective(), tc.telegram);
  }
}

// Asks the stored record directly, without Effective(): -3 minutes falls back to the default 5 and
// gives 300 seconds, while 7 is used as it is and gives 420.
TEST(ChannelEffective, SnoozeSecondsOfTheRawRecordUseTheDefaultToo) {
  DingTalkSiteConfig d;
  d.takeover_snooze_minutes = -3;
  EXPECT_EQ(d.TakeoverSnoozeSeconds(), 300);
  TelegramSiteConfig t;
  t.takeover_snooze_minutes = 7;
  EXPECT_EQ(t.TakeoverSnoozeSeconds(), 420);
}

// An unset list and a list that is present but empty both give the default host. A list with an
// entry replaces the default and is not added to it.
TEST(ChannelEffective, HostAllowlistDefaultsOnlyWhenEmpty) {
  DingTalkSiteConfig d;
  EXPECT_EQ(d.Effective().webhook_host_allowlist, Hosts({kDingTalkRobotHost}));
  d.webhook_host_allowlist = std::vector<std::string>{};
  EXPECT_EQ(d.Effective().webhook_host_allowlist, Hosts({kDingTalkRobotHost}));
  d.webhook_host_allowlist = std::vector<std::string>{"my.host"};
  EXPECT_EQ(d.Effective().webhook_host_allowlist, Hosts({"my.host"}));

  // Feishu has two default hosts, and since vectors are compared here, their order counts as well.
  FeishuSiteConfig f;
  EXPECT_EQ(f.Effective().webhook_host_allowlist, Hosts({kFeishuBotHost, kLarkBotHost}));
}

TEST(ChannelEffective, OtherFieldsAreCopiedUnchanged) {
  DingTalkSiteConfig d;
  d.enabled = true;
  // The surrounding spaces are part of the check: Effective() must hand the webhook on untrimmed,
  // unlike the Telegram proxy address below.
  d.webhook = " https://oapi.dingtalk.com/robot/send?access_token=x ";
  d.secret = "SEC";
  d.allow_insecure_webhook = true;
  DingTalkSiteConfig e = d.Effective();
  EXPECT_TRUE(e.enabled);
  EXPECT_EQ(e.webhook, d.webhook);
  EXPECT_EQ(e.secret, "SEC");
  EXPECT_TRUE(e.allow_insecure_webhook);
  EXPECT_EQ(d.timeout_sec, 0);  // the original is not touched
}

// An accepted address comes back trimmed but with its letter case kept; a refused one becomes
// empty. The rows accept http, https and socks5 in either case, and refuse other schemes, a
// missing scheme or host, a space in the host and a port that is not a number.
TEST(ChannelEffective, TelegramProxyAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"  HTTPS://proxy.example:443  ", "HTTPS://proxy.example:443"},
      {"socks5://user:pw@127.0.0.1:1080", "socks5://user:pw@127.0.0.1:1080"},
      {"SOCKS5://[::1]:1080", "SOCKS5://[::1]:1080"},
      {"ftp://proxy:21", ""},
      {"socks5h://proxy:1080", ""},
      {"http://", ""},
      {"http:///path", ""},
      {"proxy:3128", ""},
      {"http://bad host:1", ""},
      {"http://proxy:port", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    TelegramSiteConfig t;
    t.proxy_url = in;
    EXPECT_EQ(t.Effective().proxy_url, want) << in;
  }
  Config c;
  c.im_notify.telegram.proxy_url = "ftp://x";
  // The accessor on the whole configuration applies the same proxy check as the channel record's
  // own Effective().
  EXPECT_EQ(c.EffectiveTelegram().proxy_url, "");
  // A null configuration still gives usable settings, here the default timeout of 10 seconds.
  EXPECT_EQ(EffectiveTelegram(nullptr).timeout_sec, 10);
}

TEST(DailyReportEffective, HourAndMinuteLimits) {
  struct Case {
    int64_t hour, minute, want_hour, want_minute;
  };
  // Hour and minute are judged separately, so {100, 5} becomes 21:05 with its minute kept. A value
  // out of range gets the default, not the nearest limit: hour 24 turns into 21, not 23.
  const Case cases[] = {
      {0, 0, 0, 0}, {23, 59, 23, 59}, {24, 60, 21, 30}, {-1, -1, 21, 30}, {12, 30, 12, 30}, {100, 5, 21, 5},
  };
  for (const Case& tc : cases) {
    DailyReportConfig d;
    d.enabled = true;
    d.hour = tc.hour;
    d.minute = tc.minute;
    const DailyReportConfig e = d.Effective();
    EXPECT_EQ(e.hour, tc.want_hour) << tc.hour;
    EXPECT_EQ(e.minute, tc.want_minute) << tc.minute;
    EXPECT_TRUE(e.enabled);
  }
}

TEST(VisitorEffective, RetentionLimits) {
  // Zero and negative days mean the default of 90 for events, so this setting cannot express "no
  // retention". The row with 400 shows that values above the default are kept.
  const std::tuple<int64_t, int64_t> events[] = {{0, 90}, {-1, 90}, {1, 1}, {400, 400}};
  for (const auto& [in, want] : events) {
    VisitorConfig v;
    v.events_retention_days = in;
    EXPECT_EQ(v.EffectiveEventsRetentionDays(), want) << in;
  }
  // Attachments follow a different rule from events: zero and negative values give 0 instead of a
  // default, and anything above 3650 is cut to 3650, as 3651 shows.
  const std::tuple<int64_t, int64_t> attachments[] = {{0, 0}, {-7, 0}, {1, 1}, {3650, 3650}, {3651, 3650}, {5000, 3650}};
  for (const auto& [in, want] : attachments) {
    VisitorConfig v;
    v.attachment_retention_days = in;
    EXPECT_EQ(v.EffectiveAttachmentRetentionDays(), want) << in;
  }
}

// Unset is a third state beside true and false. It has to read as true, so code that needs the
// setting should ask these methods and not test the stored optional.
TEST(AppFlags, UnsetOptionalFlagsCountAsTrue) {
  AppConfig a;
  EXPECT_TRUE(a.IsRegisterEnabled());
  EXPECT_TRUE(a.IsFooterShowDevVersion());
  a.register_enabled = false;
  a.footer_show_dev_version = false;
  EXPECT_FALSE(a.IsRegisterEnabled());
  EXPECT_FALSE(a.IsFooterShowDevVersion());
  a.register_enabled = true;
  EXPECT_TRUE(a.IsRegisterEnabled());
}

// Fills in what OAuth2Ready() needs and leaves the login and register switches unset, so that a
// test can blank one field or set one switch and know the cause of the result.
OAuth2Config ReadyBlock() {
  OAuth2Config o;
  o.enabled = true;
  o.client_id = "id";
  o.client_secret = "secret";
  o.authorize_url = "https://sso.example/authorize";
  o.token_url = "https://sso.example/token";
  o.redirect_uri = "https://chat.example/oauth/callback";
  o.userinfo_url = "https://sso.example/userinfo";
  return o;
}

TEST(OAuth2, ReadyNeedsEveryEndpointAndCredential) {
  Config c;
  EXPECT_EQ(c.OAuth2Ready(), nullptr);
  c.oauth2 = ReadyBlock();
  ASSERT_NE(c.OAuth2Ready(), nullptr);
  // The result points into the configuration's own block and is no copy, so it must not outlive
  // that configuration or a reassignment of the block.
  EXPECT_EQ(c.OAuth2Ready(), &*c.oauth2);

  // Pointers to members let one loop blank each required field in turn. Every pass starts from a
  // fresh complete block, so exactly one field is missing, and two spaces count as missing.
  std::string OAuth2Config::*fields[] = {&OAuth2Config::client_id,    &OAuth2Config::client_secret,
                                         &OAuth2Config::authorize_url, &OAuth2Config::token_url,
                                         &OAuth2Config::redirect_uri,  &OAuth2Config::userinfo_url};
  for (auto field : fields) {
    Config missing;
    missing.oauth2 = ReadyBlock();
    (*missing.oauth2).*field = "  ";
    EXPECT_EQ(missing.OAuth2Ready(), nullptr);
    // Not ready, yet an enabled block without flags still turns local login off.
    EXPECT_TRUE(DisableLocalLoginEffective(missing.oauth2));
  }
  // A complete block is still not ready while it is switched off.
  Config disabled;
  disabled.oauth2 = ReadyBlock();
  disabled.oauth2->enabled = false;
  EXPECT_EQ(disabled.OAuth2Ready(), nullptr);
}

TEST(OAuth2, LocalLoginAndRegisterSwitches) {
  struct Case {
    bool present, enabled;
    std::optional<bool> disable, enable;
    bool want;
  };
  // An absent or disabled block never turns local access off. With an enabled block it is off
  // unless disable is false or enable is true; either one is enough, which is why {true, true} and
  // {false, false} both give false.
  const Case cases[] = {
      {false, false, std::nullopt, std::nullopt, false},
      {true, false, true, std::nullopt, false},
      {true, true, std::nullopt, std::nullopt, true},
      {true, true, false, std::nullopt, false},
      {true, true, true, std::nullopt, true},
      {true, true, true, true, false},
      {true, true, std::nullopt, false, true},
      {true, true, false, false, false},
  };
  for (const Case& tc : cases) {
    std::optional<OAuth2Config> login;
    std::optional<OAuth2Config> reg;
    // In the row without a block both optionals stay empty, so the two functions are also tried
    // with no value at all.
    if (tc.present) {
      login = ReadyBlock();
      login->enabled = tc.enabled;
      // Copied before the login switches are set, so each block carries only the pair of switches
      // its own function is about.
      reg = login;
      login->disable_local_login = tc.disable;
      login->enable_local_login = tc.enable;
      reg->disable_local_register = tc.disable;
      reg->enable_local_register = tc.enable;
    }
    EXPECT_EQ(DisableLocalLoginEffective(login), tc.want);
    EXPECT_EQ(DisableLocalRegisterEffective(reg), tc.want);
  }
}

// Blank provider and scopes take defaults, while stored ones are trimmed.
TEST(OAuth2, DefaultsAndEmbedAddress) {
  OAuth2Config o;
  EXPECT_EQ(o.ProviderOrDefault(), "vorlane");
  EXPECT_EQ(o.ScopesOrDefault(), "openid profile email");
  o.provider = " keycloak ";
  o.scopes = " openid ";
  EXPECT_EQ(o.ProviderOrDefault(), "keycloak");
  EXPECT_EQ(o.ScopesOrDefault(), "openid");

  // The derived address keeps scheme, host and port and replaces path, query and fragment. The
  // scheme is lowered but the host keeps its case, and an authorize address without a scheme or
  // host gives an empty result.
  const std::pair<const char*, const char*> derived[] = {
      {"https://sso.example/oauth/authorize?x=1#frag", "https://sso.example/oauth/embed/session"},
      {" HTTPS://SSO.example:8443/a ", "https://SSO.example:8443/oauth/embed/session"},
      {"https://sso.example", "https://sso.example/oauth/embed/session"},
      {"/oauth/authorize", ""},
      {"sso.example/authorize", ""},
      {"", ""},
  };
  for (const auto& [authorize, want] : derived) {
    OAuth2Config b;
    b.authorize_url = authorize;
    EXPECT_EQ(b.SessionEmbedURLOrDerived(), want) << authorize;
  }
  OAuth2Config own;
  own.authorize_url = "https://sso.example/authorize";
  // An address set explicitly wins over the derived one and is trimmed.
  own.session_embed_url = " https://embed.example/s ";
  EXPECT_EQ(own.SessionEmbedURLOrDerived(), "https://embed.example/s");
  EXPECT_EQ(SessionEmbedURLOrDerived(std::nullopt), "");
}

// The live record and the product code are shared by the whole process. Both are put back after
// each test, since a code left at another value would change the names that later tests expect.
class LiveConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetConfigStateForTesting(); }
  void TearDown() override {
    ResetConfigStateForTesting();
    SetOfficialProductCode("quendal");
  }
};

TEST_F(LiveConfigTest, SiteURL) {
  EXPECT_EQ(SiteURL(), "http://127.0.0.1:8020");  // no live record
  struct Case {
    const char* site_url;
    int64_t port;
    const char* want;
  };
  // A port of zero or below falls back to 8020, and the port matters only while the site address
  // is blank. A stored address is trimmed of spaces, but its trailing slashes stay, even two of
  // them.
  const Case cases[] = {
      {"", 8020, "http://127.0.0.1:8020"},
      {"", 9000, "http://127.0.0.1:9000"},
      {"", -1, "http://127.0.0.1:8020"},
      {"", 0, "http://127.0.0.1:8020"},
      {"   ", 7000, "http://127.0.0.1:7000"},
      {" https://chat.example.com ", 9000, "https://chat.example.com"},
      {"https://chat.example.com/", 9000, "https://chat.example.com/"},
      {"https://chat.example.com//", 9000, "https://chat.example.com//"},
  };
  for (const Case& tc : cases) {
    Config c;
    c.admin.site_url = tc.site_url;
    c.server.port = tc.port;
    EXPECT_EQ(SiteURLFor(&c), tc.want) << tc.site_url << " " << tc.port;
  }
}

TEST_F(LiveConfigTest, AppSiteNameFollowsTheProductCode) {
  struct Case {
    const char* code;
    const char* name;
    const char* want;
  };
  // A blank name or a known brand name, in any letter case, yields the name that belongs to the
  // product code; other names are trimmed and kept. The two codes are not symmetric: "quendal
  // 在线客服" is replaced under quendal but kept under norvix.
  const Case cases[] = {
      {"quendal", "", "Quendal"},
      {"quendal", "  ", "Quendal"},
      {"quendal", "quendal 在线客服", "Quendal"},
      {"quendal", "QUENDAL", "Quendal"},
      {"quendal", "norvix", "Quendal"},
      {"quendal", "ostrel客服系统(NORVIX)", "Quendal"},
      {"quendal", " Acme Support ", "Acme Support"},
      {"norvix", "", "Ostrel客服(Norvix)"},
      {"norvix", "Quendal", "Ostrel客服(Norvix)"},
      {"norvix", "NorVix 在线客服", "Ostrel客服(Norvix)"},
      {"norvix", "quendal 在线客服", "quendal 在线客服"},
      {"norvix", "Acme", "Acme"},
  };
  for (const Case& tc : cases) {
    SetOfficialProductCode(tc.code);
    Config c;
    c.app.name = tc.name;
    EXPECT_EQ(AppSiteNameFor(&c), tc.want) << tc.code << " / " << tc.name;
  }
  SetOfficialProductCode("quendal");
  EXPECT_EQ(AppSiteNameFor(nullptr), "Quendal");
}

// The code is stored trimmed and in lower case, and the brand text follows it at once. A display
// text of its own wins over the brand text; a blank one falls back to it.
TEST_F(LiveConfigTest, ProductCodeRecording) {
  SetOfficialProductCode(" NorVix ");
  EXPECT_EQ(OfficialProductCode(), "norvix");
  EXPECT_EQ(BrandLogoText(), "Ostrel客服(Norvix)");
  SetOfficialProductCode("   ");  // empty keeps the previous code
  EXPECT_EQ(OfficialProductCode(), "norvix");
  SetOfficialProductCode("quendal");
  EXPECT_EQ(BrandLogoText(), "Quendal");
  EXPECT_EQ(ResolveDisplayLogoText("  "), "Quendal");
  EXPECT_EQ(ResolveDisplayLogoText(" Acme "), "Acme");
}

// SetUp has cleared the live record, so these are the built-in texts. The site name also depends
// on the product code that the fixture restores.
TEST_F(LiveConfigTest, TextsWithoutALiveRecord) {
  EXPECT_EQ(LanguageDefault(), "");
  EXPECT_EQ(AppSiteKeywords(), "在线客服,网站客服,实时聊天,客服系统");
  EXPECT_EQ(AppSiteDescription(), "一行 JS 嵌入，实时在线客服、访客追踪与客服工作台");
  EXPECT_EQ(AppSiteName(), "Quendal");
}

}  // namespace
}  // namespace quendal
