/*
 * Writes notification outcomes to the qd_notify_events table and builds the masked target texts
 * stored there. RecordIMSendResult turns a send's Status into a NotifyEvent, logs a failure and
 * hands the row to RecordNotifyEvent, which does the insert. Targets are not masked on the way in,
 * so callers pass the result of a ChannelTarget function rather than a raw address.
 */
#include "services/alerts/notify_events.h"

#include "platform/log.h"
#include "services/alerts/site_notify_config.h"

namespace quendal {
namespace {

// The first `max` bytes of `text`, shortened to end on a character boundary.
std::string CutUtf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // `text[end]` is the first byte cut off. While it is a continuation byte the cut lies inside a
  // character and moves back: "é" is two bytes, so with `max` 1 the result is "".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

// Only the target is shortened; the other texts are bound as they are.
void RecordNotifyEvent(Database& db, const NotifyEvent& e, int64_t now) {
  (void)db.InsertPrepared(
      "INSERT INTO qd_notify_events (session_id, channel, event_type, target, sent, error, merged_count, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.id, e.channel, e.event_type, CutUtf8(e.target, kNotifyTargetMaxBytes), int64_t{e.sent ? 1 : 0}, e.error,
       e.merged_count, now});
}

void RecordIMSendResult(Database& db, int64_t session_id, std::string_view channel, std::string_view event_type,
                        std::string_view target, const Status& result, int64_t merged_count, int64_t now) {
  // Kept empty on success; on failure the same text goes to the log and into the row.
  const std::string error = result.ok() ? std::string() : result.error().message;
  if (!result.ok()) {
    log::Info("[im_notify] channel=" + std::string(channel) + " session=" + std::to_string(session_id) +
              " send: " + error);
  }
  RecordNotifyEvent(db,
                    {.id = session_id,
                     .channel = std::string(channel),
                     .event_type = std::string(event_type),
                     .target = std::string(target),
                     .sent = result.ok(),
                     .merged_count = merged_count,
                     .error = error},
                    now);
}

std::string DingTalkChannelTarget(std::string_view webhook) { return "dingtalk:" + MaskDingTalkWebhook(webhook); }

std::string FeishuChannelTarget(std::string_view webhook) { return "feishu:" + MaskFeishuWebhook(webhook); }

// Blank parts mask to "", so two blank arguments still give "telegram:@".
std::string TelegramChannelTarget(std::string_view bot_token, std::string_view chat_id) {
  return "telegram:" + MaskTelegramBotToken(bot_token) + "@" + MaskTelegramChatID(chat_id);
}

}  // namespace quendal
