// The session rows the consoles read (qd_sessions joined with its visitor
// and site): the agent console's two lists, the visitor panel, and the
// owner's chat panel.
//
// Thread-safety: every function may run on any thread at once on the
// caller's database. Errors: the database's messages; a failed query is
// never reported as an empty list or a missing row.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "platform/result.h"
#include "services/chat/chat_types.h"
#include "services/visitors/visitor_chat_stats.h"

namespace quendal {

// Rows of each agent session list.
inline constexpr int kAgentListRows = 50;
// Page events of the visitor's trail in the visitor panel, newest first.
inline constexpr int64_t kVisitorTrailEvents = 10;

// Session list rows: every column of qd_sessions plus visitor_name, ip_last,
// browser, lead_level, tags_json (of the visitor) and site_name.
//
// The queued sessions the actor may take: an administrator's of every site,
// anyone else's of the sites the actor owns; the longest waiting first, at
// most kAgentListRows.
Result<std::vector<DbRow>> ListQueuedSessions(Database& db, const ChatActor& actor);
// The active sessions whose agent is that user, the most recently updated
// first, at most kAgentListRows.
Result<std::vector<DbRow>> ListAgentActiveSessions(Database& db, int64_t agent_user_id);

// What the visitor panel of one session shows.
struct VisitorPanelData {
  // The session's fields (session_id, session_status, session_created_at,
  // last_message_at, source_url, session_referrer), the visitor's (its
  // columns, referrer as visitor_referrer, visitor_id) and site_name.
  DbRow row;
  VisitorChatStats stats;
  int64_t visitor_messages = 0;  // the visitor's messages in this session
  int64_t total_messages = 0;    // every message of every session of the visitor
  std::vector<DbRow> trail;      // QueryVisitorEvents rows, at most kVisitorTrailEvents
};
// The panel of the session; nothing when the session, its visitor or its
// site is missing. Only the session row's read can fail the call: the
// figures read 0 and the trail stays empty when their reads fail.
Result<std::optional<VisitorPanelData>> LoadVisitorPanel(Database& db, int64_t session_id, std::time_t now);

// The owner's chat panel row of a session: id, status, source_url,
// created_at, updated_at, the visitor columns of kVisitorChatColumnsSQL,
// referrer and landing_url (the visitor's) and site_name; nothing when the
// session, its visitor or its site is missing.
Result<std::optional<DbRow>> LoadSessionChatRow(Database& db, int64_t session_id);

// The visitor's most recently updated session (any status); nothing when
// the visitor has none.
Result<std::optional<int64_t>> LatestVisitorSessionID(Database& db, int64_t visitor_id);

}  // namespace quendal
