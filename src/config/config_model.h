// The installation-wide configuration record, section by section, in the
// order the configuration file holds them. Integers are 64-bit; an optional
// bool is a flag that may be unset, which is not the same as false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendal {

inline constexpr const char* kDefaultIPv4XdbPath = "data/ip2region/ip2region_v4.xdb";
inline constexpr const char* kDefaultIPv6XdbPath = "data/ip2region/ip2region_v6.xdb";

// Public API hosts that the IM channels accept by default.
inline constexpr const char* kDingTalkRobotHost = "oapi.dingtalk.com";
inline constexpr const char* kFeishuBotHost = "open.feishu.cn";
inline constexpr const char* kLarkBotHost = "open.larksuite.com";

struct ServerConfig {
  std::string host;                          // "0.0.0.0" when empty at load
  int64_t port = 0;                          // 8020 when 0 at load
  std::vector<std::string> trusted_proxies;  // addresses or ranges
  // Bytes of upload bodies spooled to disk at once, across all requests;
  // 0 (unset) takes the server's default (http::kDefaultMaxSpooledBytes).
  int64_t max_spooled_bytes = 0;

  bool operator==(const ServerConfig&) const = default;
};

struct DatabaseConfig {
  std::string host;
  std::string port;  // a JSON string
  std::string user;
  std::string password;
  std::string database;
  std::string charset;    // "utf8mb4" when empty at load
  std::string collation;  // "utf8mb4_unicode_ci" when empty at load
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;

  bool operator==(const DatabaseConfig&) const = default;
};

struct AppConfig {
  std::string name;
  std::string logo_type;
  std::string logo;
  std::string logo_icon;
  std::string logo_icon_color;
  std::string logo_icon_shape;
  int64_t logo_icon_size = 0;
  int64_t logo_font_size = 0;
  std::string logo_text_color;
  std::string user_logo_type;
  std::string user_logo;
  std::string user_logo_icon;
  std::string user_logo_icon_color;
  std::string user_logo_icon_shape;
  int64_t user_logo_icon_size = 0;
  int64_t user_logo_font_size = 0;
  std::string user_logo_text_color;
  std::string favicon_url;
  int64_t favicon_revision = 0;
  std::string keywords;
  std::string description;
  bool debug = false;
  std::optional<bool> register_enabled;
  std::string site_url_secret;
  bool trust_forwarded_host = false;
  std::string footer_embed_code;  // legacy, moved out at start
  std::optional<bool> footer_show_dev_version;

  // Registration is open: the flag's value, true when unset.
  bool IsRegisterEnabled() const;
  // The footer shows the version: the flag's value, true when unset.
  bool IsFooterShowDevVersion() const;

  bool operator==(const AppConfig&) const = default;
};

struct AdminConfig {
  std::string username;
  std::string site_url;

  bool operator==(const AdminConfig&) const = default;
};

// Fields shared by the DingTalk and Feishu/Lark channel records.
struct WebhookChannelConfig {
  bool enabled = false;
  std::string webhook;
  std::string secret;
  std::optional<std::vector<std::string>> webhook_host_allowlist;  // null when unset
  int64_t timeout_sec = 0;
  int64_t rate_limit_per_minute = 0;
  bool allow_insecure_webhook = false;
  int64_t merge_window_sec = 0;
  int64_t cooldown_sec = 0;
  int64_t takeover_snooze_minutes = 0;
  std::string message_format;

  bool operator==(const WebhookChannelConfig&) const = default;
};

struct DingTalkSiteConfig : WebhookChannelConfig {
  // A copy with defaults and limits in place of values of 0 or less (blank
  // texts, an empty allowlist).
  DingTalkSiteConfig Effective() const;
  // The effective snooze after a takeover, in seconds.
  int64_t TakeoverSnoozeSeconds() const;

  bool operator==(const DingTalkSiteConfig&) const = default;
};

struct FeishuSiteConfig : WebhookChannelConfig {
  FeishuSiteConfig Effective() const;
  int64_t TakeoverSnoozeSeconds() const;

  bool operator==(const FeishuSiteConfig&) const = default;
};

struct TelegramSiteConfig {
  bool enabled = false;
  std::string bot_token;
  std::string chat_id;
  std::string proxy_url;
  int64_t timeout_sec = 0;
  int64_t rate_limit_per_minute = 0;
  int64_t merge_window_sec = 0;
  int64_t cooldown_sec = 0;
  int64_t takeover_snooze_minutes = 0;
  std::string message_format;

  // As DingTalkSiteConfig::Effective; the proxy address is kept only when it
  // is an http, https or socks5 address with a host.
  TelegramSiteConfig Effective() const;
  int64_t TakeoverSnoozeSeconds() const;

  bool operator==(const TelegramSiteConfig&) const = default;
};

struct DailyReportConfig {
  bool enabled = false;
  int64_t hour = 0;
  int64_t minute = 0;

  // Hour 0..23 else 21, minute 0..59 else 30.
  DailyReportConfig Effective() const;

  bool operator==(const DailyReportConfig&) const = default;
};

// Stored in cache/im_notify.json; config.json holds it with zero values.
struct IMNotifyConfig {
  bool enabled = false;
  DingTalkSiteConfig dingtalk;
  FeishuSiteConfig feishu;
  TelegramSiteConfig telegram;
  DailyReportConfig daily_report;

  bool operator==(const IMNotifyConfig&) const = default;
};

struct WidgetConfig {
  int64_t max_init_per_minute_per_ip = 0;

  bool operator==(const WidgetConfig&) const = default;
};

struct QuotaConfig {
  int64_t default_max_sites = 0;  // 5 when 0 or below at load
  int64_t default_max_sessions_month = 0;

  bool operator==(const QuotaConfig&) const = default;
};

struct VisitorConfig {
  int64_t events_retention_days = 0;  // 90 when 0 or below at load
  int64_t attachment_retention_days = 0;

  // events_retention_days when above 0, else 90.
  int64_t EffectiveEventsRetentionDays() const;
  // 0 (no purge) for 0 or below, else the value capped at 3650.
  int64_t EffectiveAttachmentRetentionDays() const;

  bool operator==(const VisitorConfig&) const = default;
};

struct IPGeoConfig {
  std::string v4_xdb_path;
  std::string v6_xdb_path;

  bool operator==(const IPGeoConfig&) const = default;
};

struct LanguageConfig {
  std::string default_code;  // key "default"
  std::vector<std::string> available;
  bool enable_switch = false;

  bool operator==(const LanguageConfig&) const = default;
};

struct OAuth2Config {
  bool enabled = false;
  std::string provider;
  std::string client_id;
  std::string client_secret;
  std::string authorize_url;
  std::string token_url;
  std::string userinfo_url;
  std::string redirect_uri;
  std::string scopes;
  std::string logout_url;
  std::optional<bool> disable_local_login;
  std::optional<bool> enable_local_login;
  std::optional<bool> disable_local_register;
  std::optional<bool> enable_local_register;
  bool cookie_secure = false;
  bool trust_email_link = false;
  std::string session_embed_url;

  // Trimmed provider, else "vorlane".
  std::string ProviderOrDefault() const;
  // Trimmed scopes, else "openid profile email".
  std::string ScopesOrDefault() const;
  // Local login is switched off: false unless enabled; false when
  // enable_local_login is true; else disable_local_login, true when unset.
  bool DisableLocalLoginEffective() const;
  // The same rule with enable_local_register and disable_local_register.
  bool DisableLocalRegisterEffective() const;
  // Trimmed session_embed_url; else the authorize address with the path
  // "/oauth/embed/session" and no query or fragment; else empty.
  std::string SessionEmbedURLOrDerived() const;

  bool operator==(const OAuth2Config&) const = default;
};

// The same rules for a block that may be absent (absent: false / empty).
bool DisableLocalLoginEffective(const std::optional<OAuth2Config>& block);
bool DisableLocalRegisterEffective(const std::optional<OAuth2Config>& block);
std::string SessionEmbedURLOrDerived(const std::optional<OAuth2Config>& block);

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  AppConfig app;
  AdminConfig admin;
  IMNotifyConfig im_notify;
  WidgetConfig widget;
  QuotaConfig quota;
  VisitorConfig visitor;
  IPGeoConfig ipgeo;
  LanguageConfig language;
  std::optional<OAuth2Config> oauth2;  // absent unless configured

  // The block when it is present, enabled and has every endpoint and
  // credential (non-blank after trimming); nullptr otherwise.
  const OAuth2Config* OAuth2Ready() const;
  // Effective() of the installation-wide Telegram record.
  TelegramSiteConfig EffectiveTelegram() const;

  bool operator==(const Config&) const = default;
};

// EffectiveTelegram of `config`, or of an empty record when it is null.
TelegramSiteConfig EffectiveTelegram(const Config* config);

}  // namespace quendal
