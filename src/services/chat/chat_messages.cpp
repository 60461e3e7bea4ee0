#include "services/chat/chat_messages.h"

#include <cctype>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "infra/ws/ws_envelope.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_hooks.h"
#include "services/common/plaintext.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr std::string_view kIdleClosedKey = "handlers.chat.session_idle_timeout_closed";
// The idle notice as earlier versions stored it, as finished text.
constexpr std::string_view kLegacyIdleClosedText = "会话因超时（超过 6 小时无活动）已自动关闭";

std::string LowerTrimmed(std::string_view s) {
  std::string out(text::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The content and kind that a message is stored with.
Result<StoredAttachment> PrepareContent(std::string_view kind, std::string_view content) {
  const std::string k = LowerTrimmed(kind);
  if (k.empty() || k == kMsgTypeText) {
    PlainTextInput plain = ParsePlainTextInput(content);
    if (plain.code == "html_only" || plain.code == "empty") return Error{std::string(kErrEmptyPlainText)};
    return StoredAttachment{std::move(plain.clean), std::string(kMsgTypeText)};
  }
  if (k == kMsgTypeImage || k == kMsgTypeFile) return ChatParseAttachmentForStore(std::string(content));
  return Error{std::string(kErrUnsupportedMsgType)};
}

// The translation key of a stored notice, or "".
std::string_view SystemMessageI18nKey(std::string_view content) {
  if (content == kAgentJoinedNotice) return kAgentJoinedNotice;
  if (content == kIdleClosedNotice || content == kIdleClosedKey) return kIdleClosedKey;
  if (content == TLocale("zh-cn", "handlers.chat.session_idle_timeout_closed") ||
      content == TLocale("en", "handlers.chat.session_idle_timeout_closed") || content == kLegacyIdleClosedText) {
    return kIdleClosedKey;
  }
  if (content == TLocale("zh-cn", "handlers.chat.agent_joined") ||
      content == TLocale("en", "handlers.chat.agent_joined")) {
    return kAgentJoinedNotice;
  }
  return "";
}

}  // namespace

Result<int64_t> InsertMessageTyped(Database& db, int64_t session_id, int64_t sender_type, int64_t sender_id,
                                   std::string_view kind, std::string_view content, int64_t now) {
  Result<StoredAttachment> prepared = PrepareContent(kind, content);
  if (!prepared.ok()) return prepared.error();

  auto id = db.InsertPrepared(
      "INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      {session_id, sender_type, sender_id, prepared->msg_type, prepared->content, now});
  if (!id.ok()) return id.error();

  const int64_t add_agent = sender_type == SenderVisitor ? 1 : 0;
  const int64_t add_visitor = sender_type == SenderAgent ? 1 : 0;
  (void)db.UpdatePrepared(
      "UPDATE qd_sessions SET last_message_at = ?, updated_at = ?, unread_agent = unread_agent + ?,"
      " unread_visitor = unread_visitor + ? WHERE id = ?",
      {now, now, add_agent, add_visitor, session_id});
  return *id;
}

int64_t InsertSystemMessage(Database& db, int64_t session_id, std::string_view content, int64_t now) {
  Result<int64_t> id = InsertMessageTyped(db, session_id, SenderSystem, 0, kMsgTypeText, content, now);
  return id.ok() ? *id : 0;
}

Result<std::vector<DbRow>> LoadMessages(Database& db, int64_t session_id, int64_t after_id) {
  return db.GetAllPrepared(
      "SELECT id, session_id, sender_type, sender_id, msg_type, content, created_at FROM qd_messages"
      " WHERE session_id = ? AND id > ? ORDER BY id ASC LIMIT " +
          std::to_string(kMessagePageRows),
      {session_id, after_id});
}

Result<std::vector<DbRow>> LoadAllMessages(Database& db, int64_t session_id) {
  return db.GetAllPrepared(
      "SELECT id, session_id, sender_type, sender_id, msg_type, content, created_at FROM qd_messages"
      " WHERE session_id = ? ORDER BY id ASC",
      {session_id});
}

std::optional<DbRow> LoadMessageRow(Database& db, int64_t message_id) {
  if (message_id < 1) return std::nullopt;
  auto row = db.GetRowPrepared("SELECT * FROM qd_messages WHERE id = ?", {message_id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return std::move(**row);
}

std::string LocalizeSystemMessageContent(std::string_view content, std::string_view language) {
  const std::string_view trimmed = text::TrimSpace(content);
  if (trimmed.empty()) return "";
  const std::string_view key = SystemMessageI18nKey(trimmed);
  if (key.empty()) return std::string(trimmed);
  return TLocale(language, key);
}

nlohmann::json MessagePayloadLocale(const DbRow& row, std::string_view language) {
  const std::string kind = RowText(row, "msg_type");
  const int64_t sender_type = RowInt(row, "sender_type");
  std::string content = RowText(row, "content");
  if (kind == kMsgTypeImage || kind == kMsgTypeFile) {
    content = ChatAbsolutizeAttachment(content);
  } else if (sender_type == SenderSystem || kind == kMsgTypeSystem) {
    content = LocalizeSystemMessageContent(content, language);
  }
  return nlohmann::json{
      {"id", RowInt(row, "id")},
      {"session_id", RowInt(row, "session_id")},
      {"sender_type", sender_type},
      {"sender_id", RowInt(row, "sender_id")},
      {"msg_type", kind},
      {"content", std::move(content)},
      {"created_at", RowInt(row, "created_at")},
  };
}

nlohmann::json MessagePayload(const DbRow& row) { return MessagePayloadLocale(row, CurrentLocale()); }

std::string WidgetSiteMessageLocale(const http::Request& r, const SiteRecord& site) {
  const nlohmann::json config = WidgetConfigJSON(RowText(site, "widget_config"));
  return ResolveVisitorLocale(r, WidgetValueText(config.value("widget_locale", nlohmann::json())));
}

nlohmann::json StoredMessagePayload(Database& db, int64_t message_id, int64_t session_id, int64_t sender_type,
                                    int64_t sender_id, std::string_view msg_type, std::string_view content,
                                    int64_t now) {
  std::optional<DbRow> row = LoadMessageRow(db, message_id);
  if (!row) {
    row = DbRow{{"id", message_id},
                {"session_id", session_id},
                {"sender_type", sender_type},
                {"sender_id", sender_id},
                {"msg_type", std::string(msg_type)},
                {"content", std::string(content)},
                {"created_at", now}};
  }
  return MessagePayload(*row);
}

std::string VisitorSessionLabel(int64_t session_id, std::string_view visitor_name) {
  const std::string generic = T("handlers.chat.visitor");
  const std::string_view name = text::TrimSpace(visitor_name);
  if (!name.empty() && name != generic) return std::string(name);
  if (session_id <= 0) return generic;
  const std::string digits = std::to_string(session_id);
  return generic + (digits.size() > 4 ? digits.substr(digits.size() - 4) : digits);
}

void BroadcastNewMessage(Hub& hub, int64_t session_id, const nlohmann::json& payload, bool is_new_session,
                         int64_t owner_user_id) {
  hub.BroadcastSession(session_id, WSEnvelope("message.new", payload));
  BroadcastSessionUpdated(hub, owner_user_id, session_id, {{"is_new", is_new_session}});
}

void BroadcastSessionUpdated(Hub& hub, int64_t owner_user_id, int64_t session_id, const nlohmann::json& fields) {
  nlohmann::json payload{{"session_id", session_id}};
  if (fields.is_object()) payload.update(fields);
  hub.BroadcastSiteAgents(owner_user_id, WSEnvelope("session.updated", payload));
}

}  // namespace quendal
