/*
 * Decides whether a user may see a chat session or a visitor, and whether an agent's message may
 * go into a session. Administrators pass the ownership rule; other users must own the site the row
 * belongs to. Sending is split in two: CheckAgentSend only reads, and FinishAgentSend acts on that
 * result and may accept a queued session. When the owner cannot be read, a user who is not an
 * administrator is refused.
 */
#include "handlers/common/agent_access.h"

#include <memory>

#include "infra/db/database.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_types.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

// True when the first column of the query's row (the owning site's user id)
// is the user's id.
bool OwnerIs(const SessionUser& user, const char* query, int64_t id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return false;
  auto owner = db->GetOnePrepared(query, {id});
  if (!owner.ok() || !owner->has_value()) return false;
  return ValueInt(**owner) == user.ID;
}

}  // namespace

bool AgentCanAccessSession(const SessionUser& user, int64_t session_id) {
  // The user id must be positive because an owner column of 0 would otherwise equal a user id of
  // 0.
  if (session_id < 1 || user.ID < 1) return false;
  if (user.Role == kRoleAdministrator) return true;
  return OwnerIs(user, "SELECT st.user_id FROM qd_sessions se JOIN qd_sites st ON st.id = se.site_id WHERE se.id = ?",
                 session_id);
}

bool AgentCanAccessVisitor(const SessionUser& user, int64_t visitor_id) {
  if (visitor_id < 1 || user.ID < 1) return false;
  if (user.Role == kRoleAdministrator) return true;
  return OwnerIs(user, "SELECT st.user_id FROM qd_visitors v JOIN qd_sites st ON st.id = v.site_id WHERE v.id = ?",
                 visitor_id);
}

AgentSendCheck CheckAgentSend(const SessionUser& user, int64_t session_id) {
  AgentSendCheck check;
  if (session_id < 1 || user.ID < 1) return check;
  const bool admin = user.Role == kRoleAdministrator;
  // The access rule and the session's state in one read: this runs for
  // every message an agent sends.
  const AgentSendAccess unreadable = admin ? AgentSendAccess::kNotFound : AgentSendAccess::kForbidden;
  std::shared_ptr<Database> db = GetDB();
  if (!db) {
    check.access = unreadable;
    return check;
  }
  // The LEFT JOIN keeps a session whose site row is gone, so an administrator still gets its
  // status; an inner join would turn it into kNotFound.
  auto row = db->GetRowPrepared(
      "SELECT se.status AS status, se.agent_id AS agent_id, se.site_id AS site_id, st.user_id AS owner_id"
      " FROM qd_sessions se LEFT JOIN qd_sites st ON st.id = se.site_id WHERE se.id = ?",
      {session_id});
  if (!row.ok() || !row->has_value()) {
    check.access = unreadable;
    return check;
  }
  if (!admin && RowInt(**row, "owner_id") != user.ID) return check;
  check.access = AgentSendAccess::kAllowed;
  check.status = RowInt(**row, "status");
  check.agent_id = RowInt(**row, "agent_id");
  check.site_id = RowInt(**row, "site_id");
  return check;
}

AgentSendAccess FinishAgentSend(const SessionUser& user, int64_t session_id, const AgentSendCheck& check,
                                int64_t* site_id) {
  if (check.access != AgentSendAccess::kAllowed) return check.access;
  // Set before the agent test below, so the caller has the site id even when the answer is
  // kNotYours.
  if (site_id != nullptr) *site_id = check.site_id;
  // Sending into a queued session accepts it for the sender, administrators included, so the agent
  // id in the check is not compared.
  if (check.status == SessionStatusQueued) {
    (void)AcceptSession(session_id, user.ID);
    return AgentSendAccess::kAllowed;
  }
  // Owning the site is not enough once another agent has the session: site owner 5 gets kNotYours
  // when agent_id is 8.
  if (user.Role == kRoleAdministrator || check.agent_id == user.ID) return AgentSendAccess::kAllowed;
  return AgentSendAccess::kNotYours;
}

AgentSendAccess PrepareAgentSend(const SessionUser& user, int64_t session_id, int64_t* site_id) {
  return FinishAgentSend(user, session_id, CheckAgentSend(user, session_id), site_id);
}

// A non-administrator's own id comes back without a look at the session, so the result does not
// show that the user may use it.
int64_t AgentSessionOwner(const SessionUser& user, int64_t session_id) {
  return user.Role == kRoleAdministrator ? SessionSiteOwner(session_id) : user.ID;
}

}  // namespace quendal
