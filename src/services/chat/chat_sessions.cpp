#include "services/chat/chat_sessions.h"

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "infra/ws/ws_envelope.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_service_status.h"
#include "services/chat/chat_types.h"
#include "services/visitors/chat_visitors.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {

int64_t GetOpenSession(int64_t site_id, int64_t visitor_id) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db) return 0;
  auto id = db->GetOnePrepared(
      "SELECT id FROM qd_sessions WHERE site_id = ? AND visitor_id = ? AND status IN (0, 1)"
      " ORDER BY id DESC LIMIT 1",
      {site_id, visitor_id});
  if (!id.ok() || !id->has_value()) return 0;
  return RowInt(DbRow{{"id", **id}}, "id");
}

Result<int64_t> CreateSession(int64_t site_id, int64_t visitor_id, std::string_view source_url,
                              std::string_view referrer) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db) return Error{std::string(kErrNoDatabase)};
  const int64_t now = ChatNow();
  return db->InsertPrepared(
      "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, source_url, referrer, unread_agent,"
      " unread_visitor, last_message_at, closed_at, created_at, updated_at)"
      " VALUES (?, ?, 0, ?, ?, ?, 0, 0, ?, 0, ?, ?)",
      {site_id, visitor_id, SessionStatusQueued, std::string(source_url), std::string(referrer), now, now, now});
}

bool SessionOfVisitor(int64_t site_id, int64_t visitor_id, int64_t session_id) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db || session_id < 1) return false;
  auto row =
      db->GetRowPrepared("SELECT visitor_id FROM qd_sessions WHERE id = ? AND site_id = ?", {session_id, site_id});
  return row.ok() && row->has_value() && RowInt(**row, "visitor_id") == visitor_id;
}

Status AcceptSession(int64_t session_id, int64_t agent_user_id) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db) return Error{std::string(kErrNoDatabase)};
  auto changed = db->UpdatePrepared(
      "UPDATE qd_sessions SET agent_id = ?, status = ?, unread_agent = 0, updated_at = ?"
      " WHERE id = ? AND status IN (0, 1)",
      {agent_user_id, SessionStatusActive, ChatNow(), session_id});
  if (!changed.ok()) return changed.error();
  if (*changed == 0) return Status::Ok();

  auto site = db->GetRowPrepared(
      "SELECT st.id AS id, st.user_id AS user_id, st.widget_config AS widget_config FROM qd_sessions s"
      " JOIN qd_sites st ON st.id = s.site_id WHERE s.id = ?",
      {session_id});
  const bool site_read = site.ok() && site->has_value();
  const int64_t owner = site_read ? RowInt(**site, "user_id") : 0;
  if (const int64_t notice = InsertSystemMessage(session_id, kAgentJoinedNotice); notice > 0) {
    if (std::optional<DbRow> row = LoadMessageRow(notice)) {
      BroadcastNewMessage(session_id, MessagePayload(*row), false, owner);
    }
  }
  WSHub().BroadcastSession(session_id,
                           WSEnvelope("session.assigned", {{"session_id", session_id}, {"agent_id", agent_user_id}}));
  if (site_read) BroadcastWidgetServiceStatus(**site, session_id);
  return Status::Ok();
}

int64_t SessionSiteOwner(int64_t session_id) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db || session_id < 1) return 0;
  auto row = db->GetRowPrepared(
      "SELECT st.user_id AS user_id FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id WHERE s.id = ?",
      {session_id});
  return row.ok() && row->has_value() ? RowInt(**row, "user_id") : 0;
}

void MarkAgentSessionRead(int64_t session_id) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db || session_id < 1) return;
  (void)db->UpdatePrepared("UPDATE qd_sessions SET unread_agent = 0 WHERE id = ? AND unread_agent > 0", {session_id});
}

void MarkVisitorSessionRead(int64_t session_id) {
  const std::shared_ptr<Database> db = GetDB();
  if (!db || session_id < 1) return;
  (void)db->UpdatePrepared("UPDATE qd_sessions SET unread_visitor = 0 WHERE id = ? AND unread_visitor > 0",
                           {session_id});
}

Result<std::string> ResetVisitorChat(int64_t site_id, std::string_view visitor_token) {
  const std::string_view token = text::TrimSpace(visitor_token);
  if (token.empty()) return Error{std::string(kErrVisitorNotFound)};
  const std::shared_ptr<Database> db = GetDB();
  if (!db) return Error{std::string(kErrNoDatabase)};
  const int64_t visitor_id = FindVisitorByToken(site_id, token);
  if (visitor_id < 1) return Error{std::string(kErrVisitorNotFound)};

  auto open = db->GetAllPrepared(
      "SELECT id FROM qd_sessions WHERE site_id = ? AND visitor_id = ? AND status IN (0, 1) ORDER BY id",
      {site_id, visitor_id});
  if (open.ok() && !open->empty()) {
    const int64_t owner = SessionSiteOwner(RowInt(open->front(), "id"));
    for (const DbRow& row : *open) {
      const int64_t session_id = RowInt(row, "id");
      const int64_t now = ChatNow();
      (void)db->DeletePrepared("DELETE FROM qd_messages WHERE session_id = ?", {session_id});
      (void)db->UpdatePrepared("UPDATE qd_sessions SET status = ?, closed_at = ?, updated_at = ? WHERE id = ?",
                               {SessionStatusClosed, now, now, session_id});
      WSHub().BroadcastSession(session_id, WSEnvelope("session.closed", {{"session_id", session_id}}));
      BroadcastSessionUpdated(owner, session_id, {{"closed", true}});
    }
  }

  std::string fresh = GenerateVisitorToken();
  auto stored =
      db->UpdatePrepared("UPDATE qd_visitors SET visitor_token = ?, last_seen_at = ? WHERE id = ? AND site_id = ?",
                         {fresh, ChatNow(), visitor_id, site_id});
  if (!stored.ok()) return stored.error();
  return fresh;
}

}  // namespace quendal
