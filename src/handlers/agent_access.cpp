/*
 * Decides whether a logged-in user may work with a chat session or a visitor, and whether they may
 * send into a session. Ownership runs through the site: the record is joined to its site, and that
 * site's user id is compared with the user's. An administrator passes without this query.
 * prepareAgentSend starts with the session check, then goes by the status and agent read from the
 * session's row.
 */
#include "handlers/agent_access.h"

#include <memory>

#include "infra/database.h"
#include "services/chat_sessions.h"
#include "services/chat_types.h"
#include "services/int_value.h"

namespace quendal {
namespace {

constexpr int kRoleAdministrator = 1;

// True when the first column of the query's row (the owning site's user id)
// is the user's id.
bool OwnerIs(const SessionUser& user, const char* query, int64_t id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return false;
  auto owner = db->GetOnePrepared(query, {id});
  // A failed query and a missing row both count as not owned, so an error denies access.
  if (!owner.ok() || !owner->has_value()) return false;
  return toInt64v(**owner) == user.ID;
}

}  // namespace

bool agentCanAccessSession(const SessionUser& user, int64_t session_id) {
  if (session_id < 1 || user.ID < 1) return false;
  if (user.Role == kRoleAdministrator) return true;
  return OwnerIs(user, "SELECT st.user_id FROM qd_sessions se JOIN qd_sites st ON st.id = se.site_id WHERE se.id = ?",
                 session_id);
}

bool agentCanAccessVisitor(const SessionUser& user, int64_t visitor_id) {
  if (visitor_id < 1 || user.ID < 1) return false;
  if (user.Role == kRoleAdministrator) return true;
  return OwnerIs(user, "SELECT st.user_id FROM qd_visitors v JOIN qd_sites st ON st.id = v.site_id WHERE v.id = ?",
                 visitor_id);
}

AgentSendAccess prepareAgentSend(const SessionUser& user, int64_t session_id) {
  if (!agentCanAccessSession(user, session_id)) return AgentSendAccess::kForbidden;
  std::shared_ptr<Database> db = GetDB();
  if (!db) return AgentSendAccess::kNotFound;
  auto row = db->GetRowPrepared("SELECT status, agent_id FROM qd_sessions WHERE id = ?", {session_id});
  // An administrator passes the access check without a query, so an id with no row is first
  // noticed here.
  if (!row.ok() || !row->has_value()) return AgentSendAccess::kNotFound;
  const int64_t status = RowInt(**row, "status");
  if (status == SessionStatusQueued) {
    (void)acceptSession(session_id, user.ID);
    return AgentSendAccess::kAllowed;
  }
  if (RowInt(**row, "agent_id") == user.ID || user.Role == kRoleAdministrator) return AgentSendAccess::kAllowed;
  return AgentSendAccess::kNotYours;
}

}  // namespace quendal
