/*
 * Decides whether an actor may reach a session or visitor, and whether an agent's message may go
 * into a session. Access compares the actor's id with the owner of the site the row belongs to;
 * the administrator skips that comparison. Sending takes two steps: CheckAgentSend reads the
 * session once, then FinishAgentSend judges the state that was read and accepts a queued session.
 */
#include "services/chat/session_access.h"

#include "infra/db/row_reader.h"
#include "services/chat/chat_sessions.h"

namespace quendal {
namespace {

// True when the first column of the query's row (the owning site's user id)
// is the actor's id.
bool OwnerIs(Database& db, const ChatActor& actor, std::string_view query, int64_t id) {
  auto owner = db.GetOnePrepared(query, {id});
  // A failed read and a missing row both count as not the owner.
  if (!owner.ok() || !owner->has_value()) return false;
  return ValueInt(**owner) == actor.user_id;
}

}  // namespace

bool CanAccessSession(Database& db, const ChatActor& actor, int64_t session_id) {
  if (session_id < 1 || actor.user_id < 1) return false;
  // No query is made for the administrator, so true does not prove that the session exists.
  if (actor.administrator) return true;
  return OwnerIs(db, actor,
                 "SELECT st.user_id FROM qd_sessions se JOIN qd_sites st ON st.id = se.site_id WHERE se.id = ?",
                 session_id);
}

bool CanAccessVisitor(Database& db, const ChatActor& actor, int64_t visitor_id) {
  if (visitor_id < 1 || actor.user_id < 1) return false;
  if (actor.administrator) return true;
  return OwnerIs(db, actor, "SELECT st.user_id FROM qd_visitors v JOIN qd_sites st ON st.id = v.site_id WHERE v.id = ?",
                 visitor_id);
}

AgentSendCheck CheckAgentSend(Database& db, const ChatActor& actor, int64_t session_id) {
  AgentSendCheck check;
  if (session_id < 1 || actor.user_id < 1) return check;
  // The left join lets the administrator still find a session whose site row is gone.
  auto row = db.GetRowPrepared(
      "SELECT se.status AS status, se.agent_id AS agent_id, se.site_id AS site_id, st.user_id AS owner_id"
      " FROM qd_sessions se LEFT JOIN qd_sites st ON st.id = se.site_id WHERE se.id = ?",
      {session_id});
  if (!row.ok() || !row->has_value()) {
    // Other users get the same answer for a missing session as for someone else's, so the result
    // does not tell them which ids exist.
    check.access = actor.administrator ? AgentSendAccess::kNotFound : AgentSendAccess::kForbidden;
    return check;
  }
  if (!actor.administrator && RowInt(**row, "owner_id") != actor.user_id) return check;
  check.access = AgentSendAccess::kAllowed;
  check.status = RowInt(**row, "status");
  check.agent_id = RowInt(**row, "agent_id");
  check.site_id = RowInt(**row, "site_id");
  return check;
}

AgentSendAccess FinishAgentSend(Database& db, Hub& hub, const ChatActor& actor, int64_t session_id,
                                const AgentSendCheck& check, int64_t now, int64_t* site_id) {
  if (check.access != AgentSendAccess::kAllowed) return check.access;
  // Written before the ownership test below, so a kNotYours result has set it too.
  if (site_id != nullptr) *site_id = check.site_id;
  if (check.status == SessionStatusQueued) {
    (void)AcceptSession(db, hub, session_id, actor.user_id, now);
    return AgentSendAccess::kAllowed;
  }
  // An active session with agent_id 7, for example, refuses user 9 but admits the administrator.
  if (actor.administrator || check.agent_id == actor.user_id) return AgentSendAccess::kAllowed;
  return AgentSendAccess::kNotYours;
}

AgentSendAccess PrepareAgentSend(Database& db, Hub& hub, const ChatActor& actor, int64_t session_id, int64_t now,
                                 int64_t* site_id) {
  return FinishAgentSend(db, hub, actor, session_id, CheckAgentSend(db, actor, session_id), now, site_id);
}

int64_t AgentSessionOwner(Database& db, const ChatActor& actor, int64_t session_id) {
  return actor.administrator ? SessionSiteOwner(db, session_id) : actor.user_id;
}

}  // namespace quendal
