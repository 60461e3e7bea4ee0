// The notification event log, qd_notify_events: one row for every IM send
// (alerts, settings-page tests, daily reports) and every deep-link login.
// Rows are only inserted. A row names its channel's destination only in
// masked form (the masks are in site_notify_config.h), and an error text is
// stored as the sender gave it, which never holds a credential.
//
// Recording never fails its caller: a failed insert leaves no trace.
// Thread-safety: any number of threads may record at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// Channels and event types of the log.
inline constexpr std::string_view kNotifyChannelDingTalk = "dingtalk";
inline constexpr std::string_view kNotifyChannelFeishu = "feishu";
inline constexpr std::string_view kNotifyChannelTelegram = "telegram";
inline constexpr std::string_view kNotifyEventNewSession = "new_session";
inline constexpr std::string_view kNotifyEventNewMessage = "new_message";
inline constexpr std::string_view kNotifyEventAgentTest = "agent_test";
inline constexpr std::string_view kNotifyEventDailyReport = "daily_report";

// Widest target the table's column holds, in bytes; a longer one is cut at
// a character boundary so that the row is still stored.
inline constexpr std::size_t kNotifyTargetMaxBytes = 512;

struct NotifyEvent {
  // The chat session for alerts, the site for tests, the owner's user id
  // for daily reports.
  int64_t id = 0;
  std::string channel{};
  std::string event_type{};
  std::string target{};  // masked
  bool sent = false;
  int64_t merged_count = 1;
  std::string error{};  // "" when sent
};

// Inserts one row with created_at `now`; the outcome is ignored.
void RecordNotifyEvent(Database& db, const NotifyEvent& event, int64_t now);

// Records one send: sent when `result` is ok, else its error text, which is
// also logged as "[im_notify] channel=%s session=%d send: %s".
void RecordIMSendResult(Database& db, int64_t session_id, std::string_view channel, std::string_view event_type,
                        std::string_view target, const Status& result, int64_t merged_count, int64_t now);

// Targets: "dingtalk:" + MaskDingTalkWebhook, "feishu:" + MaskFeishuWebhook,
// "telegram:" + MaskTelegramBotToken + "@" + MaskTelegramChatID.
std::string DingTalkChannelTarget(std::string_view webhook);
std::string FeishuChannelTarget(std::string_view webhook);
std::string TelegramChannelTarget(std::string_view bot_token, std::string_view chat_id);

}  // namespace quendal
