// The values shared by the chat operations: session states, sender types,
// message kinds, the fixed error texts and the site record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "infra/db/db_value.h"
#include "platform/result.h"

namespace quendal {

// qd_sessions.status. A session is open while queued or active; a closed
// session is never reopened.
inline constexpr int64_t SessionStatusQueued = 0;
inline constexpr int64_t SessionStatusActive = 1;
inline constexpr int64_t SessionStatusClosed = 2;

// The open states as an SQL list, "(<queued>, <active>)", built from the
// constants above, for statements whose text must stay fixed.
const std::string& OpenSessionStatusesSQL();

// qd_messages.sender_type, and whose id sender_id holds.
inline constexpr int64_t SenderVisitor = 1;  // the visitor's id
inline constexpr int64_t SenderAgent = 2;    // the agent's user id
inline constexpr int64_t SenderSystem = 3;   // 0: notices and automatic answers

// Message kinds (qd_messages.msg_type).
inline constexpr std::string_view kMsgTypeText = "text";
inline constexpr std::string_view kMsgTypeImage = "image";
inline constexpr std::string_view kMsgTypeFile = "file";
inline constexpr std::string_view kMsgTypeSystem = "system";

// Stored notices, translated when delivered.
inline constexpr std::string_view kAgentJoinedNotice = "handlers.chat.agent_joined";
inline constexpr std::string_view kIdleClosedNotice = "sys:session.idle_timeout_closed";

// Fixed error texts of the chat operations.
inline constexpr std::string_view kErrEmptyPlainText = "empty plain text after sanitize";
inline constexpr std::string_view kErrUnsupportedMsgType = "unsupported msg type";
inline constexpr std::string_view kErrVisitorNotFound = "visitor not found";
inline constexpr std::string_view kErrNoDatabase = "database not available";
inline constexpr std::string_view kErrInvalidAttachmentContent = "invalid attachment";

// The refusal shown for a text message that is empty or markup only
// (kErrEmptyPlainText), whoever sent it.
inline constexpr std::string_view kPlainTextOnlyNotice = "不支持 HTML 标签，请输入纯文本内容";

// True when the status carries that fixed error.
bool IsEmptyPlainTextErr(const Status& status);
bool IsVisitorNotFoundErr(const Status& status);
template <class T>
bool IsEmptyPlainTextErr(const Result<T>& r) {
  return !r.ok() && r.error().message == kErrEmptyPlainText;
}
template <class T>
bool IsVisitorNotFoundErr(const Result<T>& r) {
  return !r.ok() && r.error().message == kErrVisitorNotFound;
}

// The column values of one qd_sites row as the chat operations pass it
// around: from the table (every column), or from the widget cache record
// (id, user_id, site_key, name, allowed_domains, widget_config, updated_at,
// status and _from_widget_cache; no site_secret). Either way it carries the
// owner's user_id.
using SiteRecord = DbRow;

// The current time in Unix seconds: the clock that handlers, socket handlers
// and start-up hand the chat services (which never read the time
// themselves).
int64_t ChatNow();

// A source of the current Unix time in seconds, for chat work that reads the
// time more than once and later than its caller (the automatic answer);
// ChatNow in service, a fixed or stepped time in tests.
using ChatClock = std::function<int64_t()>;

// Who works on the chat from the agent side: a user's id and whether the
// user is the administrator, who reaches every site's sessions.
struct ChatActor {
  int64_t user_id = 0;
  bool administrator = false;
};

}  // namespace quendal
