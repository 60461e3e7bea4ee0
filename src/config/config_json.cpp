#include "config/config_json.h"

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/text/unicode_space.h"

namespace quendal {

using json::ObjectReader;
using Ordered = nlohmann::ordered_json;

// ---- Reading (found by argument-dependent lookup from the JSON reader) ----

void ReadJsonFields(ObjectReader& r, ServerConfig& s) {
  r.Field("host", s.host);
  r.Field("port", s.port);
  r.Field("trusted_proxies", s.trusted_proxies);
  r.Field("max_spooled_bytes", s.max_spooled_bytes);
}

void ReadJsonFields(ObjectReader& r, DatabaseConfig& s) {
  r.Field("host", s.host);
  r.Field("port", s.port);
  r.Field("user", s.user);
  r.Field("password", s.password);
  r.Field("database", s.database);
  r.Field("charset", s.charset);
  r.Field("collation", s.collation);
  r.Field("max_open_conns", s.max_open_conns);
  r.Field("max_idle_conns", s.max_idle_conns);
}

void ReadJsonFields(ObjectReader& r, AppConfig& s) {
  r.Field("name", s.name);
  r.Field("logo_type", s.logo_type);
  r.Field("logo", s.logo);
  r.Field("logo_icon", s.logo_icon);
  r.Field("logo_icon_color", s.logo_icon_color);
  r.Field("logo_icon_shape", s.logo_icon_shape);
  r.Field("logo_icon_size", s.logo_icon_size);
  r.Field("logo_font_size", s.logo_font_size);
  r.Field("logo_text_color", s.logo_text_color);
  r.Field("user_logo_type", s.user_logo_type);
  r.Field("user_logo", s.user_logo);
  r.Field("user_logo_icon", s.user_logo_icon);
  r.Field("user_logo_icon_color", s.user_logo_icon_color);
  r.Field("user_logo_icon_shape", s.user_logo_icon_shape);
  r.Field("user_logo_icon_size", s.user_logo_icon_size);
  r.Field("user_logo_font_size", s.user_logo_font_size);
  r.Field("user_logo_text_color", s.user_logo_text_color);
  r.Field("favicon_url", s.favicon_url);
  r.Field("favicon_revision", s.favicon_revision);
  r.Field("keywords", s.keywords);
  r.Field("description", s.description);
  r.Field("debug", s.debug);
  r.Field("register_enabled", s.register_enabled);
  r.Field("site_url_secret", s.site_url_secret);
  r.Field("trust_forwarded_host", s.trust_forwarded_host);
  r.Field("footer_embed_code", s.footer_embed_code);
  r.Field("footer_show_dev_version", s.footer_show_dev_version);
}

void ReadJsonFields(ObjectReader& r, AdminConfig& s) {
  r.Field("username", s.username);
  r.Field("site_url", s.site_url);
}

void ReadJsonFields(ObjectReader& r, WebhookChannelConfig& s) {
  r.Field("enabled", s.enabled);
  r.Field("webhook", s.webhook);
  r.Field("secret", s.secret);
  r.Field("webhook_host_allowlist", s.webhook_host_allowlist);
  r.Field("timeout_sec", s.timeout_sec);
  r.Field("rate_limit_per_minute", s.rate_limit_per_minute);
  r.Field("allow_insecure_webhook", s.allow_insecure_webhook);
  r.Field("merge_window_sec", s.merge_window_sec);
  r.Field("cooldown_sec", s.cooldown_sec);
  r.Field("takeover_snooze_minutes", s.takeover_snooze_minutes);
  r.Field("message_format", s.message_format);
}

void ReadJsonFields(ObjectReader& r, TelegramSiteConfig& s) {
  r.Field("enabled", s.enabled);
  r.Field("bot_token", s.bot_token);
  r.Field("chat_id", s.chat_id);
  r.Field("proxy_url", s.proxy_url);
  r.Field("timeout_sec", s.timeout_sec);
  r.Field("rate_limit_per_minute", s.rate_limit_per_minute);
  r.Field("merge_window_sec", s.merge_window_sec);
  r.Field("cooldown_sec", s.cooldown_sec);
  r.Field("takeover_snooze_minutes", s.takeover_snooze_minutes);
  r.Field("message_format", s.message_format);
}

void ReadJsonFields(ObjectReader& r, DailyReportConfig& s) {
  r.Field("enabled", s.enabled);
  r.Field("hour", s.hour);
  r.Field("minute", s.minute);
}

void ReadJsonFields(ObjectReader& r, IMNotifyConfig& s) {
  r.Field("enabled", s.enabled);
  r.Field("dingtalk", s.dingtalk);
  r.Field("feishu", s.feishu);
  r.Field("telegram", s.telegram);
  r.Field("daily_report", s.daily_report);
}

void ReadJsonFields(ObjectReader& r, WidgetConfig& s) {
  r.Field("max_init_per_minute_per_ip", s.max_init_per_minute_per_ip);
}

void ReadJsonFields(ObjectReader& r, QuotaConfig& s) {
  r.Field("default_max_sites", s.default_max_sites);
  r.Field("default_max_sessions_month", s.default_max_sessions_month);
}

void ReadJsonFields(ObjectReader& r, VisitorConfig& s) {
  r.Field("events_retention_days", s.events_retention_days);
  r.Field("attachment_retention_days", s.attachment_retention_days);
}

void ReadJsonFields(ObjectReader& r, IPGeoConfig& s) {
  r.Field("v4_xdb_path", s.v4_xdb_path);
  r.Field("v6_xdb_path", s.v6_xdb_path);
}

void ReadJsonFields(ObjectReader& r, LanguageConfig& s) {
  r.Field("default", s.default_code);
  r.Field("available", s.available);
  r.Field("enable_switch", s.enable_switch);
}

void ReadJsonFields(ObjectReader& r, OAuth2Config& s) {
  r.Field("enabled", s.enabled);
  r.Field("provider", s.provider);
  r.Field("client_id", s.client_id);
  r.Field("client_secret", s.client_secret);
  r.Field("authorize_url", s.authorize_url);
  r.Field("token_url", s.token_url);
  r.Field("userinfo_url", s.userinfo_url);
  r.Field("redirect_uri", s.redirect_uri);
  r.Field("scopes", s.scopes);
  r.Field("logout_url", s.logout_url);
  r.Field("disable_local_login", s.disable_local_login);
  r.Field("enable_local_login", s.enable_local_login);
  r.Field("disable_local_register", s.disable_local_register);
  r.Field("enable_local_register", s.enable_local_register);
  r.Field("cookie_secure", s.cookie_secure);
  r.Field("trust_email_link", s.trust_email_link);
  r.Field("session_embed_url", s.session_embed_url);
}

void ReadJsonFields(ObjectReader& r, Config& c) {
  r.Field("server", c.server);
  r.Field("database", c.database);
  r.Field("app", c.app);
  r.Field("admin", c.admin);
  r.Field("im_notify", c.im_notify);
  r.Field("widget", c.widget);
  r.Field("quota", c.quota);
  r.Field("visitor", c.visitor);
  r.Field("ipgeo", c.ipgeo);
  r.Field("language", c.language);
  r.Field("oauth2", c.oauth2);
}

namespace {

template <class T>
Result<T> ParseRecord(std::string_view text) {
  ObjectReader reader;
  if (Status st = json::ParseObject(text, std::numeric_limits<std::size_t>::max(), reader); !st) {
    return st.error();
  }
  T record;
  ReadJsonFields(reader, record);
  if (!reader.ok()) return Error{reader.error()};
  return record;
}

// ---- Writing ----

// Keys that the file leaves out when empty go through these.
void PutText(Ordered& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Ordered& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutFlag(Ordered& j, const char* key, bool v) {
  if (v) j[key] = v;
}
void PutList(Ordered& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// An optional bool left out when unset.
void PutOptional(Ordered& j, const char* key, const std::optional<bool>& v) {
  if (v.has_value()) j[key] = *v;
}
// An optional bool written as null when unset.
Ordered OrNull(const std::optional<bool>& v) { return v.has_value() ? Ordered(*v) : Ordered(nullptr); }

Ordered Encode(const ServerConfig& s) {
  Ordered j = Ordered::object();
  j["host"] = s.host;
  j["port"] = s.port;
  PutList(j, "trusted_proxies", s.trusted_proxies);
  PutInt(j, "max_spooled_bytes", s.max_spooled_bytes);
  return j;
}

Ordered Encode(const DatabaseConfig& s) {
  Ordered j = Ordered::object();
  j["host"] = s.host;
  j["port"] = s.port;
  j["user"] = s.user;
  j["password"] = s.password;
  j["database"] = s.database;
  j["charset"] = s.charset;
  j["collation"] = s.collation;
  j["max_open_conns"] = s.max_open_conns;
  j["max_idle_conns"] = s.max_idle_conns;
  return j;
}

Ordered Encode(const AppConfig& s) {
  Ordered j = Ordered::object();
  j["name"] = s.name;
  PutText(j, "logo_type", s.logo_type);
  PutText(j, "logo", s.logo);
  PutText(j, "logo_icon", s.logo_icon);
  PutText(j, "logo_icon_color", s.logo_icon_color);
  PutText(j, "logo_icon_shape", s.logo_icon_shape);
  PutInt(j, "logo_icon_size", s.logo_icon_size);
  PutInt(j, "logo_font_size", s.logo_font_size);
  PutText(j, "logo_text_color", s.logo_text_color);
  PutText(j, "user_logo_type", s.user_logo_type);
  PutText(j, "user_logo", s.user_logo);
  PutText(j, "user_logo_icon", s.user_logo_icon);
  PutText(j, "user_logo_icon_color", s.user_logo_icon_color);
  PutText(j, "user_logo_icon_shape", s.user_logo_icon_shape);
  PutInt(j, "user_logo_icon_size", s.user_logo_icon_size);
  PutInt(j, "user_logo_font_size", s.user_logo_font_size);
  PutText(j, "user_logo_text_color", s.user_logo_text_color);
  PutText(j, "favicon_url", s.favicon_url);
  PutInt(j, "favicon_revision", s.favicon_revision);
  PutText(j, "keywords", s.keywords);
  PutText(j, "description", s.description);
  j["debug"] = s.debug;
  j["register_enabled"] = OrNull(s.register_enabled);
  j["site_url_secret"] = s.site_url_secret;
  PutFlag(j, "trust_forwarded_host", s.trust_forwarded_host);
  PutText(j, "footer_embed_code", s.footer_embed_code);
  PutOptional(j, "footer_show_dev_version", s.footer_show_dev_version);
  return j;
}

Ordered Encode(const AdminConfig& s) {
  Ordered j = Ordered::object();
  j["username"] = s.username;
  j["site_url"] = s.site_url;
  return j;
}

Ordered Encode(const WebhookChannelConfig& s) {
  Ordered j = Ordered::object();
  j["enabled"] = s.enabled;
  j["webhook"] = s.webhook;
  j["secret"] = s.secret;
  j["webhook_host_allowlist"] =
      s.webhook_host_allowlist.has_value() ? Ordered(*s.webhook_host_allowlist) : Ordered(nullptr);
  j["timeout_sec"] = s.timeout_sec;
  j["rate_limit_per_minute"] = s.rate_limit_per_minute;
  j["allow_insecure_webhook"] = s.allow_insecure_webhook;
  j["merge_window_sec"] = s.merge_window_sec;
  j["cooldown_sec"] = s.cooldown_sec;
  j["takeover_snooze_minutes"] = s.takeover_snooze_minutes;
  j["message_format"] = s.message_format;
  return j;
}

Ordered Encode(const TelegramSiteConfig& s) {
  Ordered j = Ordered::object();
  j["enabled"] = s.enabled;
  j["bot_token"] = s.bot_token;
  j["chat_id"] = s.chat_id;
  j["proxy_url"] = s.proxy_url;
  j["timeout_sec"] = s.timeout_sec;
  j["rate_limit_per_minute"] = s.rate_limit_per_minute;
  j["merge_window_sec"] = s.merge_window_sec;
  j["cooldown_sec"] = s.cooldown_sec;
  j["takeover_snooze_minutes"] = s.takeover_snooze_minutes;
  j["message_format"] = s.message_format;
  return j;
}

Ordered Encode(const DailyReportConfig& s) {
  Ordered j = Ordered::object();
  j["enabled"] = s.enabled;
  j["hour"] = s.hour;
  j["minute"] = s.minute;
  return j;
}

Ordered Encode(const IMNotifyConfig& s) {
  Ordered j = Ordered::object();
  PutFlag(j, "enabled", s.enabled);
  j["dingtalk"] = Encode(static_cast<const WebhookChannelConfig&>(s.dingtalk));
  j["feishu"] = Encode(static_cast<const WebhookChannelConfig&>(s.feishu));
  j["telegram"] = Encode(s.telegram);
  j["daily_report"] = Encode(s.daily_report);
  return j;
}

Ordered Encode(const WidgetConfig& s) {
  Ordered j = Ordered::object();
  j["max_init_per_minute_per_ip"] = s.max_init_per_minute_per_ip;
  return j;
}

Ordered Encode(const QuotaConfig& s) {
  Ordered j = Ordered::object();
  j["default_max_sites"] = s.default_max_sites;
  j["default_max_sessions_month"] = s.default_max_sessions_month;
  return j;
}

Ordered Encode(const VisitorConfig& s) {
  Ordered j = Ordered::object();
  j["events_retention_days"] = s.events_retention_days;
  j["attachment_retention_days"] = s.attachment_retention_days;
  return j;
}

Ordered Encode(const IPGeoConfig& s) {
  Ordered j = Ordered::object();
  j["v4_xdb_path"] = s.v4_xdb_path;
  j["v6_xdb_path"] = s.v6_xdb_path;
  return j;
}

Ordered Encode(const LanguageConfig& s) {
  Ordered j = Ordered::object();
  j["default"] = s.default_code;
  PutList(j, "available", s.available);
  j["enable_switch"] = s.enable_switch;
  return j;
}

Ordered Encode(const OAuth2Config& s) {
  Ordered j = Ordered::object();
  j["enabled"] = s.enabled;
  PutText(j, "provider", s.provider);
  j["client_id"] = s.client_id;
  j["client_secret"] = s.client_secret;
  j["authorize_url"] = s.authorize_url;
  j["token_url"] = s.token_url;
  j["userinfo_url"] = s.userinfo_url;
  j["redirect_uri"] = s.redirect_uri;
  PutText(j, "scopes", s.scopes);
  PutText(j, "logout_url", s.logout_url);
  PutOptional(j, "disable_local_login", s.disable_local_login);
  PutOptional(j, "enable_local_login", s.enable_local_login);
  PutOptional(j, "disable_local_register", s.disable_local_register);
  PutOptional(j, "enable_local_register", s.enable_local_register);
  PutFlag(j, "cookie_secure", s.cookie_secure);
  PutFlag(j, "trust_email_link", s.trust_email_link);
  PutText(j, "session_embed_url", s.session_embed_url);
  return j;
}

}  // namespace

Result<Config> ParseConfigJSON(std::string_view text) { return ParseRecord<Config>(text); }

Result<IMNotifyConfig> ParseIMNotifyJSON(std::string_view text) { return ParseRecord<IMNotifyConfig>(text); }

bool FileHoldsBothIPGeoPaths(std::string_view file_text) {
  ObjectReader reader;
  if (!json::ParseObject(file_text, std::numeric_limits<std::size_t>::max(), reader).ok()) return false;
  IPGeoConfig ipgeo;
  reader.Field("ipgeo", ipgeo);
  if (!reader.ok()) return false;
  return !text::IsBlank(ipgeo.v4_xdb_path) && !text::IsBlank(ipgeo.v6_xdb_path);
}

std::string EncodeConfigJSON(const Config& c) {
  Ordered j = Ordered::object();
  j["server"] = Encode(c.server);
  j["database"] = Encode(c.database);
  j["app"] = Encode(c.app);
  j["admin"] = Encode(c.admin);
  j["im_notify"] = Encode(c.im_notify);
  j["widget"] = Encode(c.widget);
  j["quota"] = Encode(c.quota);
  j["visitor"] = Encode(c.visitor);
  j["ipgeo"] = Encode(c.ipgeo);
  j["language"] = Encode(c.language);
  if (c.oauth2.has_value()) j["oauth2"] = Encode(*c.oauth2);
  return json::DumpIndentedOrdered(j);
}

std::string EncodeIMNotifyJSON(const IMNotifyConfig& section) {
  return json::DumpIndentedOrdered(Encode(section));
}

}  // namespace quendal
