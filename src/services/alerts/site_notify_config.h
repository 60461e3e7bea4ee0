// A site's IM alert settings: the notify_config column of qd_sites, a JSON
// object with the optional channel objects "dingtalk", "feishu" and
// "telegram". This module reads that document (display views, policies,
// resolved channels, readiness, badges and labels) and masks the stored
// credentials for display.
//
// Reading is forgiving and never fails: an empty, blank or invalid text, a
// JSON value other than an object and JSON null count as an empty document;
// a channel key whose value is not an object counts as a missing channel; a
// key that is missing or holds a value of the wrong JSON type counts as
// absent. Keys match exactly, else without regard to ASCII letter case.
// Numbers are read as integers truncated toward zero.
//
// All functions are pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_model.h"

namespace quendal {

// Display view of a DingTalk or Feishu channel.
struct SiteNotifyChannelInfo {
  bool enabled = false;  // the stored boolean `enabled`, else whether a webhook is stored
  std::string webhook;   // trimmed
  bool has_secret = false;  // a non-blank secret is stored

  bool operator==(const SiteNotifyChannelInfo&) const = default;
};

// Display view of the Telegram channel.
struct SiteNotifyTelegramInfo {
  bool enabled = false;  // the stored boolean `enabled`, else whether token and chat id are both stored
  std::string bot_token;  // trimmed
  std::string chat_id;    // trimmed
  bool has_bot_token = false;
  bool has_chat_id = false;

  bool operator==(const SiteNotifyTelegramInfo&) const = default;
};

// One badge of the sites pages.
struct SiteNotifyChannelBadge {
  std::string channel;  // "dingtalk", "feishu", "telegram"; empty for the "off" badge
  std::string label;
  std::string badge_class;
  bool clickable = false;

  bool operator==(const SiteNotifyChannelBadge&) const = default;
};

// A DingTalk or Feishu channel as the senders use it. An `enabled` false
// leaves it off with empty credentials; otherwise a non-blank webhook turns
// it on.
struct DingTalkCreds {
  std::string webhook;  // trimmed
  std::string secret;   // trimmed
  DingTalkSiteConfig config;  // the policy, defaults applied
  bool enabled = false;

  // On with a non-empty webhook.
  bool Ready() const;
};

struct FeishuCreds {
  std::string webhook;
  std::string secret;
  FeishuSiteConfig config;
  bool enabled = false;

  bool Ready() const;
};

// The Telegram channel: on exactly when `enabled` is not false and both the
// bot token and the chat id are non-blank.
struct TelegramCreds {
  std::string bot_token;  // trimmed
  std::string chat_id;    // trimmed
  TelegramSiteConfig config;
  bool enabled = false;

  bool Ready() const;
};

// The document as a generic object, every key kept (an empty object for
// anything unreadable). Every reader below starts from it.
nlohmann::ordered_json ParseNotifyConfigMap(std::string_view notify_config);

// Display views.
SiteNotifyChannelInfo ParseSiteNotifyDingTalk(std::string_view notify_config);
SiteNotifyChannelInfo ParseSiteNotifyFeishu(std::string_view notify_config);
SiteNotifyTelegramInfo ParseSiteNotifyTelegram(std::string_view notify_config);

// The channel's policy: timeout_sec, rate_limit_per_minute, merge_window_sec,
// cooldown_sec, takeover_snooze_minutes (numbers) and message_format
// (trimmed) of its object, passed through Effective(). Switch and
// credential fields stay empty.
DingTalkSiteConfig ParseSiteNotifyDingTalkPolicy(std::string_view notify_config);
FeishuSiteConfig ParseSiteNotifyFeishuPolicy(std::string_view notify_config);
TelegramSiteConfig ParseSiteNotifyTelegramPolicy(std::string_view notify_config);

// The channels as the senders use them, each with its policy.
DingTalkCreds ResolveSiteDingTalk(std::string_view notify_config);
FeishuCreds ResolveSiteFeishu(std::string_view notify_config);
TelegramCreds ResolveSiteTelegram(std::string_view notify_config);

// True when at least one of the three channels is ready.
bool SiteIMChannelsReady(const DingTalkCreds& dingtalk, const FeishuCreds& feishu, const TelegramCreds& telegram);

// One badge per ready channel in the order DingTalk ("钉钉"), Feishu ("飞书"),
// Telegram, all clickable; with none ready, exactly one badge that is not
// clickable: "已关闭" when some channel object has `enabled` false, else
// "未配置". Never empty.
std::vector<SiteNotifyChannelBadge> SiteNotifyChannels(std::string_view notify_config);

// The labels "钉钉", "飞书", "Telegram" of the ready channels, in that order.
std::vector<std::string> SiteDailyReportChannelLabels(std::string_view notify_config);

// The takeover snooze of a site in seconds: takeover_snooze_minutes (0 or
// less counting as 5) times 60 of DingTalk's policy when DingTalk is ready,
// else Feishu's when Feishu is ready, else Telegram's.
int64_t SiteTakeoverSnoozeSeconds(std::string_view notify_config);

// ---- Credential masks ----
// A value is masked by trimming it: more than 8 bytes give its first 4
// bytes, "..." and its last 4 bytes; anything else gives "...".

// The common mask of one value; blank gives "".
std::string MaskCredentialValue(std::string_view value);

// The webhook with the value of its access_token query parameter masked (the
// query re-encoded, keys in alphabetical order); when the address does not
// parse that way, the first "access_token=" (any letter case) value up to
// "&" or "#" masked. Blank gives ""; no token gives the trimmed address.
std::string MaskDingTalkWebhook(std::string_view webhook);

// The webhook with the hook token after "/open-apis/bot/v2/hook/" (up to
// "/", "?" or "#") masked. Blank gives ""; without a token the trimmed
// address.
std::string MaskFeishuWebhook(std::string_view webhook);

// The trimmed token masked; blank gives "".
std::string MaskTelegramBotToken(std::string_view token);

// Blank gives ""; more than 6 bytes give the first 3 bytes, "..." and the
// last 3 bytes; anything else "...".
std::string MaskTelegramChatID(std::string_view chat_id);

}  // namespace quendal
