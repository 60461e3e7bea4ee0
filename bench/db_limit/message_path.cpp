// The SQL texts below are the server's (copied, or its own constant) and must
// stay identical to it. In order, they are what WSReadVisitor (src/handlers/chat/ws_handlers.cpp)
// issues for one "message.send" frame of a visitor with an open, accepted
// session, with the chat hooks start-up installs:
//   1. GetOpenSession          (src/services/chat/chat_sessions.cpp, its open
//                              statuses from OpenSessionStatusesSQL), through
//                              OpenVisitorChatSession
//                              (src/services/chat/widget_chat.cpp)
//   2. InsertMessageTyped      (src/services/chat/chat_messages.cpp): the INSERT
//   3. InsertMessageTyped      the session's counters
//   4. LoadMessageRow          (src/services/chat/chat_messages.cpp), through
//                              PublishStoredMessage
//   5. AfterVisitorMessage     (src/services/chat/chat_after_message.cpp)
// The fifth also tells the IM alerts and the webhooks that the bench's sites
// have no channel ready and their owners no webhook, so neither issues a
// statement; an accepted session starts no automatic answer.
#include "message_path.h"

#include <string_view>

#include "services/chat/chat_after_message.h"

namespace quendal::dblimit {
namespace {

constexpr std::string_view kGetOpenSession =
    "SELECT id FROM qd_sessions WHERE site_id = ? AND visitor_id = ? AND status IN (0, 1)"
    " ORDER BY id DESC LIMIT 1";

constexpr std::string_view kInsertMessage =
    "INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content, created_at)"
    " VALUES (?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdateSessionCounters =
    "UPDATE qd_sessions SET last_message_at = ?, updated_at = ?, unread_agent = unread_agent + ?,"
    " unread_visitor = unread_visitor + ? WHERE id = ?";

constexpr std::string_view kLoadMessageRow = "SELECT * FROM qd_messages WHERE id = ?";

// The server's own text, so that the two cannot drift apart.
constexpr std::string_view kAfterVisitorMessage = kAfterVisitorMessageSQL;

constexpr int64_t kSenderVisitor = 1;  // qd_messages.sender_type
constexpr std::string_view kMsgTypeText = "text";

std::optional<int64_t> AsInt(const DbValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

}  // namespace

Status SendVisitorMessage(DbConn& conn, const VisitorRef& visitor, const std::string& content, int64_t now) {
  auto open = conn.GetOnePrepared(kGetOpenSession, {visitor.site_id, visitor.visitor_id});
  if (!open) return Error{"getOpenSession: " + open.error().message};
  const std::optional<int64_t> session_id = *open ? AsInt(**open) : std::nullopt;
  if (!session_id || *session_id < 1) {
    return Error{"getOpenSession: no open session for visitor " + std::to_string(visitor.visitor_id)};
  }

  auto message_id =
      conn.InsertPrepared(kInsertMessage, {*session_id, kSenderVisitor, visitor.visitor_id, kMsgTypeText, content, now});
  if (!message_id) return Error{"insert message: " + message_id.error().message};
  if (*message_id < 1) return Error{"insert message: no id generated"};

  // A visitor's message counts as unread for the agent only.
  auto changed = conn.UpdatePrepared(kUpdateSessionCounters, {now, now, int64_t{1}, int64_t{0}, *session_id});
  if (!changed) return Error{"update session: " + changed.error().message};
  if (*changed != 1) return Error{"update session: " + std::to_string(*changed) + " rows changed, expected 1"};

  auto row = conn.GetRowPrepared(kLoadMessageRow, {*message_id});
  if (!row) return Error{"load message: " + row.error().message};
  if (!*row) return Error{"load message: message " + std::to_string(*message_id) + " not found"};

  auto after = conn.GetRowPrepared(kAfterVisitorMessage, {*session_id});
  if (!after) return Error{"after message: " + after.error().message};
  if (!*after) return Error{"after message: session " + std::to_string(*session_id) + " not found"};
  return Status::Ok();
}

}  // namespace quendal::dblimit
