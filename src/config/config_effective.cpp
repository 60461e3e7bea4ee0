// Defaults and limits applied where settings are read.
#include <string_view>

#include "config/config_model.h"
#include "config/url_parts.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

void DefaultIfNotPositive(int64_t& value, int64_t fallback) {
  if (value <= 0) value = fallback;
}

void DefaultIfBlank(std::string& value, const char* fallback) {
  if (text::IsBlank(value)) value = fallback;
}

void DefaultAllowlist(std::optional<std::vector<std::string>>& list, std::vector<std::string> hosts) {
  if (!list.has_value() || list->empty()) list = std::move(hosts);
}

int64_t SnoozeSeconds(int64_t minutes) { return (minutes <= 0 ? 5 : minutes) * 60; }

}  // namespace

bool AppConfig::IsRegisterEnabled() const { return register_enabled.value_or(true); }

bool AppConfig::IsFooterShowDevVersion() const { return footer_show_dev_version.value_or(true); }

DingTalkSiteConfig DingTalkSiteConfig::Effective() const {
  DingTalkSiteConfig c = *this;
  DefaultAllowlist(c.webhook_host_allowlist, {kDingTalkRobotHost});
  DefaultIfNotPositive(c.timeout_sec, 10);
  DefaultIfNotPositive(c.rate_limit_per_minute, 18);
  DefaultIfNotPositive(c.merge_window_sec, 8);
  DefaultIfNotPositive(c.cooldown_sec, 20);
  DefaultIfNotPositive(c.takeover_snooze_minutes, 5);
  DefaultIfBlank(c.message_format, "markdown");
  return c;
}

int64_t DingTalkSiteConfig::TakeoverSnoozeSeconds() const { return SnoozeSeconds(takeover_snooze_minutes); }

FeishuSiteConfig FeishuSiteConfig::Effective() const {
  FeishuSiteConfig c = *this;
  DefaultAllowlist(c.webhook_host_allowlist, {kFeishuBotHost, kLarkBotHost});
  DefaultIfNotPositive(c.timeout_sec, 10);
  DefaultIfNotPositive(c.rate_limit_per_minute, 30);
  // The merge window has no default: 0 (or less) stays as it is.
  DefaultIfNotPositive(c.cooldown_sec, 5);
  DefaultIfNotPositive(c.takeover_snooze_minutes, 5);
  DefaultIfBlank(c.message_format, "interactive");
  return c;
}

int64_t FeishuSiteConfig::TakeoverSnoozeSeconds() const { return SnoozeSeconds(takeover_snooze_minutes); }

TelegramSiteConfig TelegramSiteConfig::Effective() const {
  TelegramSiteConfig c = *this;
  DefaultIfNotPositive(c.timeout_sec, 10);
  DefaultIfNotPositive(c.rate_limit_per_minute, 30);
  DefaultIfNotPositive(c.merge_window_sec, 8);
  DefaultIfNotPositive(c.cooldown_sec, 20);
  DefaultIfNotPositive(c.takeover_snooze_minutes, 5);
  DefaultIfBlank(c.message_format, "html");

  c.proxy_url = Trimmed(c.proxy_url);
  if (!c.proxy_url.empty()) {
    const std::optional<UrlParts> url = ParseUrl(c.proxy_url);
    const bool usable = url.has_value() && !url->host.empty() &&
                        (url->scheme == "http" || url->scheme == "https" || url->scheme == "socks5");
    if (!usable) c.proxy_url.clear();
  }
  return c;
}

int64_t TelegramSiteConfig::TakeoverSnoozeSeconds() const { return SnoozeSeconds(takeover_snooze_minutes); }

DailyReportConfig DailyReportConfig::Effective() const {
  DailyReportConfig c = *this;
  if (c.hour < 0 || c.hour > 23) c.hour = 21;
  if (c.minute < 0 || c.minute > 59) c.minute = 30;
  return c;
}

int64_t VisitorConfig::EffectiveEventsRetentionDays() const {
  return events_retention_days > 0 ? events_retention_days : 90;
}

int64_t VisitorConfig::EffectiveAttachmentRetentionDays() const {
  if (attachment_retention_days <= 0) return 0;
  return attachment_retention_days > 3650 ? 3650 : attachment_retention_days;
}

std::string OAuth2Config::ProviderOrDefault() const {
  std::string p = Trimmed(provider);
  return p.empty() ? "vorlane" : p;
}

std::string OAuth2Config::ScopesOrDefault() const {
  std::string s = Trimmed(scopes);
  return s.empty() ? "openid profile email" : s;
}

bool OAuth2Config::DisableLocalLoginEffective() const {
  if (!enabled) return false;
  if (enable_local_login.value_or(false)) return false;
  return disable_local_login.value_or(true);
}

bool OAuth2Config::DisableLocalRegisterEffective() const {
  if (!enabled) return false;
  if (enable_local_register.value_or(false)) return false;
  return disable_local_register.value_or(true);
}

std::string OAuth2Config::SessionEmbedURLOrDerived() const {
  std::string own = Trimmed(session_embed_url);
  if (!own.empty()) return own;
  std::optional<UrlParts> url = ParseUrl(text::TrimSpace(authorize_url));
  if (!url.has_value() || url->scheme.empty() || url->host.empty()) return std::string();
  url->opaque.clear();
  url->raw_path = "/oauth/embed/session";
  url->force_query = false;
  url->raw_query.clear();
  url->has_fragment = false;
  url->raw_fragment.clear();
  return FormatUrl(*url);
}

bool DisableLocalLoginEffective(const std::optional<OAuth2Config>& block) {
  return block.has_value() && block->DisableLocalLoginEffective();
}

bool DisableLocalRegisterEffective(const std::optional<OAuth2Config>& block) {
  return block.has_value() && block->DisableLocalRegisterEffective();
}

std::string SessionEmbedURLOrDerived(const std::optional<OAuth2Config>& block) {
  return block.has_value() ? block->SessionEmbedURLOrDerived() : std::string();
}

const OAuth2Config* Config::OAuth2Ready() const {
  if (!oauth2.has_value() || !oauth2->enabled) return nullptr;
  const OAuth2Config& o = *oauth2;
  for (const std::string* field :
       {&o.client_id, &o.client_secret, &o.authorize_url, &o.token_url, &o.redirect_uri, &o.userinfo_url}) {
    if (text::IsBlank(*field)) return nullptr;
  }
  return &o;
}

TelegramSiteConfig Config::EffectiveTelegram() const { return im_notify.telegram.Effective(); }

TelegramSiteConfig EffectiveTelegram(const Config* config) {
  return config != nullptr ? config->EffectiveTelegram() : TelegramSiteConfig{}.Effective();
}

}  // namespace quendal
