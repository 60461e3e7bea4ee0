// A site's IM alert settings as the owner edits them: the form with its
// ranges, the merge of the form into the stored notify_config document, the
// data of the settings page, and the test sends to one channel or to all
// ready ones.
//
// The merge keeps every key it does not set (at the top and inside the
// channel objects); a blank credential field keeps the stored value, so a
// credential can be replaced but never removed (a channel is silenced with
// its switch). The first failing check refuses the whole save and nothing
// is stored.
//
// Thread-safety: stateless; the test of all channels runs one thread per
// ready channel and waits for them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_model.h"
#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "services/alerts/im_senders.h"

namespace quendal {

// The ranges of the form's numbers.
struct NotifyFormRange {
  int64_t min = 0;
  int64_t max = 0;
};
inline constexpr NotifyFormRange kNotifyTimeoutRange{3, 60};
inline constexpr NotifyFormRange kNotifyRateRange{1, 120};
inline constexpr NotifyFormRange kNotifyCooldownRange{10, 600};
inline constexpr NotifyFormRange kFeishuCooldownRange{3, 600};
inline constexpr NotifyFormRange kNotifyMergeWindowRange{0, 120};
inline constexpr NotifyFormRange kNotifySnoozeRange{1, 120};

// The refusal when no channel is ready for a test of all channels.
inline constexpr std::string_view kErrNoIMChannelReady = "请先配置并启用钉钉、飞书或 Telegram";

struct SiteNotifyForm {
  bool dingtalk_enabled = false;
  std::string dingtalk_webhook{};  // trimmed; blank keeps the stored one
  std::string dingtalk_secret{};
  DingTalkSiteConfig dingtalk;   // the policy
  bool feishu_enabled = false;
  std::string feishu_webhook{};
  std::string feishu_secret{};
  FeishuSiteConfig feishu;
  bool telegram_enabled = false;
  std::string telegram_bot_token{};
  std::string telegram_chat_id{};
  TelegramSiteConfig telegram;
};

// The field's trimmed whole decimal integer (sign allowed), else `current`,
// clamped into the range.
int64_t NotifyFormInt(const http::Values& form, std::string_view field, int64_t current, NotifyFormRange range);

// `value` (trimmed, compared exactly) when it is `first` or `second`; else
// `current` when it is one of them; else `second`.
std::string NotifyFormMessageFormat(std::string_view value, std::string_view first, std::string_view second,
                                    std::string_view current);

// The form, each policy starting from the stored document's.
SiteNotifyForm ParseSiteNotifyForm(const http::Values& form, std::string_view stored);

// The new document text (compact JSON, keys sorted, <, > and & escaped), or
// the first failing check's error: kErrDingTalkWebhook, kErrDingTalkSecret,
// kErrFeishuWebhook, kErrFeishuSecret, kErrTelegramBotToken,
// kErrTelegramChatID, in that order. With `allow_insecure` (app.debug)
// plain-http webhooks pass.
Result<std::string> MergeSiteNotifyConfig(std::string_view stored, const SiteNotifyForm& form, bool allow_insecure);

// The message key of a merge error ("handlers.notify.*").
std::string_view NotifyConfigErrorKey(const Error& error);

// The values of the settings page, from the stored document only: the
// display views, the masked credentials and the policies with defaults,
// under the keys DingTalkEnabled ... TelegramMessageFormat.
nlohmann::json NotifyPageValues(std::string_view notify_config);

// Writes the document and updated_at of the site.
Status UpdateSiteNotifyConfig(Database& db, int64_t site_id, std::string_view notify_config, int64_t now);

// What a test send needs besides the channel.
struct NotifyTestContext {
  std::string username{};
  std::string site_name{};
  int64_t site_id = 0;
  std::string site_url{};  // the installation's public address
};

// One test send, recorded as an agent_test event of the site with the
// masked target; the send's outcome.
Status NotifyDingTalkTest(Database& db, const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                          const NotifyTestContext& ctx, const DingTalkSiteConfig& policy);
Status NotifyFeishuTest(Database& db, const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                        const NotifyTestContext& ctx, const FeishuSiteConfig& policy);
Status NotifyTelegramTest(Database& db, const IMSendEnv& env, std::string_view bot_token, std::string_view chat_id,
                          const NotifyTestContext& ctx, const TelegramSiteConfig& policy);

struct NotifyTestAllResult {
  std::vector<std::string> sent{};  // "钉钉", "飞书", "Telegram" in the order the sends finished
  std::string error{};              // the failures joined by "；", "" when none
};

// Tests every ready channel of the document at once. None ready gives no
// labels and kErrNoIMChannelReady.
NotifyTestAllResult NotifySiteIMTestAll(Database& db, const IMSendEnv& env, std::string_view notify_config,
                                        const NotifyTestContext& ctx);

}  // namespace quendal
