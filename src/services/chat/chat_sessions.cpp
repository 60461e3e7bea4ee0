#include "services/chat/chat_sessions.h"

#include "infra/db/row_reader.h"
#include "infra/ws/ws_envelope.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_service_status.h"
#include "services/chat/chat_types.h"
#include "services/sites/widget_config.h"
#include "services/visitors/chat_visitors.h"

namespace quendal {
namespace {

// The idle time of a session, as SQL over the qd_sessions columns.
constexpr std::string_view kIdleTimeSql =
    "(CASE WHEN last_message_at > 0 THEN last_message_at WHEN updated_at > 0 THEN updated_at"
    " ELSE created_at END)";

}  // namespace

Result<std::optional<int64_t>> GetOpenSession(Database& db, int64_t site_id, int64_t visitor_id) {
  static const std::string sql = "SELECT id FROM qd_sessions WHERE site_id = ? AND visitor_id = ? AND status IN " +
                                 OpenSessionStatusesSQL() + " ORDER BY id DESC LIMIT 1";
  auto id = db.GetOnePrepared(sql, {site_id, visitor_id});
  if (!id.ok()) return id.error();
  if (!id->has_value()) return std::optional<int64_t>();
  const int64_t found = ValueInt(*id);
  return found > 0 ? std::optional<int64_t>(found) : std::nullopt;
}

Result<int64_t> CreateSession(Database& db, int64_t site_id, int64_t visitor_id, std::string_view source_url,
                              std::string_view referrer, int64_t now) {
  return db.InsertPrepared(
      "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, source_url, referrer, unread_agent,"
      " unread_visitor, last_message_at, closed_at, created_at, updated_at)"
      " VALUES (?, ?, 0, ?, ?, ?, 0, 0, ?, 0, ?, ?)",
      {site_id, visitor_id, SessionStatusQueued, std::string(source_url), std::string(referrer), now, now, now});
}

bool SessionOfVisitor(Database& db, int64_t site_id, int64_t visitor_id, int64_t session_id) {
  if (session_id < 1) return false;
  auto row =
      db.GetRowPrepared("SELECT visitor_id FROM qd_sessions WHERE id = ? AND site_id = ?", {session_id, site_id});
  return row.ok() && row->has_value() && RowInt(**row, "visitor_id") == visitor_id;
}

Status AcceptSession(Database& db, Hub& hub, int64_t session_id, int64_t agent_user_id, int64_t now) {
  auto changed = db.UpdatePrepared(
      "UPDATE qd_sessions SET agent_id = ?, status = ?, unread_agent = 0, updated_at = ?"
      " WHERE id = ? AND status IN (?, ?)",
      {agent_user_id, SessionStatusActive, now, session_id, SessionStatusQueued, SessionStatusActive});
  if (!changed.ok()) return changed.error();
  if (*changed == 0) return Status::Ok();

  auto site = db.GetRowPrepared(
      "SELECT st.id AS id, st.user_id AS user_id, st.widget_config AS widget_config FROM qd_sessions s"
      " JOIN qd_sites st ON st.id = s.site_id WHERE s.id = ?",
      {session_id});
  const bool site_read = site.ok() && site->has_value();
  const int64_t owner = site_read ? RowInt(**site, "user_id") : 0;
  if (const int64_t notice = InsertSystemMessage(db, session_id, kAgentJoinedNotice, now); notice > 0) {
    if (std::optional<DbRow> row = LoadMessageRow(db, notice)) {
      BroadcastNewMessage(hub, session_id, MessagePayload(*row), false, owner);
    }
  }
  hub.BroadcastSession(session_id,
                       WSEnvelope("session.assigned", {{"session_id", session_id}, {"agent_id", agent_user_id}}));
  if (site_read) BroadcastWidgetServiceStatus(db, hub, **site, session_id);
  return Status::Ok();
}

int64_t SessionSiteOwner(Database& db, int64_t session_id) {
  if (session_id < 1) return 0;
  auto row = db.GetRowPrepared(
      "SELECT st.user_id AS user_id FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id WHERE s.id = ?",
      {session_id});
  return row.ok() && row->has_value() ? RowInt(**row, "user_id") : 0;
}

void MarkAgentSessionRead(Database& db, int64_t session_id) {
  if (session_id < 1) return;
  (void)db.UpdatePrepared("UPDATE qd_sessions SET unread_agent = 0 WHERE id = ? AND unread_agent > 0", {session_id});
}

void MarkVisitorSessionRead(Database& db, int64_t session_id) {
  if (session_id < 1) return;
  (void)db.UpdatePrepared("UPDATE qd_sessions SET unread_visitor = 0 WHERE id = ? AND unread_visitor > 0",
                          {session_id});
}

Result<std::string> ResetVisitorChat(Database& db, Hub& hub, int64_t site_id, std::string_view visitor_token,
                                     int64_t now) {
  const std::string_view token = text::TrimSpace(visitor_token);
  if (token.empty()) return Error{std::string(kErrVisitorNotFound)};
  Result<std::optional<int64_t>> visitor = FindVisitorByToken(db, site_id, token);
  if (!visitor.ok()) return visitor.error();
  if (!visitor->has_value()) return Error{std::string(kErrVisitorNotFound)};
  const int64_t visitor_id = **visitor;

  auto open = db.GetAllPrepared(
      "SELECT id FROM qd_sessions WHERE site_id = ? AND visitor_id = ? AND status IN (?, ?) ORDER BY id",
      {site_id, visitor_id, SessionStatusQueued, SessionStatusActive});
  // The visitor asked for a fresh start: sessions that could not be read
  // would stay open under the old token, so the reset does not go on.
  if (!open.ok()) return open.error();
  if (!open->empty()) {
    const int64_t owner = SessionSiteOwner(db, RowInt(open->front(), "id"));
    for (const DbRow& row : *open) {
      const int64_t session_id = RowInt(row, "id");
      (void)db.DeletePrepared("DELETE FROM qd_messages WHERE session_id = ?", {session_id});
      (void)db.UpdatePrepared("UPDATE qd_sessions SET status = ?, closed_at = ?, updated_at = ? WHERE id = ?",
                              {SessionStatusClosed, now, now, session_id});
      hub.BroadcastSession(session_id, WSEnvelope("session.closed", {{"session_id", session_id}}));
      BroadcastSessionUpdated(hub, owner, session_id, {{"closed", true}});
    }
  }

  std::string fresh = GenerateVisitorToken();
  auto stored =
      db.UpdatePrepared("UPDATE qd_visitors SET visitor_token = ?, last_seen_at = ? WHERE id = ? AND site_id = ?",
                        {fresh, now, visitor_id, site_id});
  if (!stored.ok()) return stored.error();
  return fresh;
}

Result<std::vector<int64_t>> DueIdleSessionIDs(Database& db, int64_t idle_before, int64_t limit) {
  auto rows = db.GetAllPrepared("SELECT id FROM qd_sessions WHERE status IN (?, ?) AND " + std::string(kIdleTimeSql) +
                                    " < ? ORDER BY id ASC LIMIT ?",
                                {SessionStatusQueued, SessionStatusActive, idle_before, limit});
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const DbRow& row : *rows) {
    const int64_t id = RowInt(row, "id");
    if (id > 0) ids.push_back(id);
  }
  return ids;
}

bool CloseIdleSessionIfDue(Database& db, int64_t session_id, int64_t now, int64_t idle_before) {
  auto changed = db.UpdatePrepared(
      "UPDATE qd_sessions SET status = ?, closed_at = ?, updated_at = ?"
      " WHERE id = ? AND status IN (?, ?) AND " +
          std::string(kIdleTimeSql) + " < ?",
      {SessionStatusClosed, now, now, session_id, SessionStatusQueued, SessionStatusActive, idle_before});
  if (!changed.ok() || *changed < 1) return false;
  (void)db.InsertPrepared(
      "INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content, created_at)"
      " VALUES (?, ?, 0, ?, ?, ?)",
      {session_id, SenderSystem, kMsgTypeSystem, kIdleClosedNotice, now});
  return true;
}

}  // namespace quendal
