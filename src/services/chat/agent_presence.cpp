/*
 * Records in the database whether an agent is present, by user id; marking one absent leaves the
 * last heartbeat time as it was.
 */
#include "services/chat/agent_presence.h"

namespace quendal {

void MarkAgentPresent(Database& db, int64_t user_id, int64_t now) {
  (void)db.UpdatePrepared("UPDATE qd_agents SET status = ?, last_heartbeat_at = ? WHERE user_id = ?",
                          {AgentStatusPresent, now, user_id});
}

void MarkAgentAbsent(Database& db, int64_t user_id) {
  (void)db.UpdatePrepared("UPDATE qd_agents SET status = ? WHERE user_id = ?", {AgentStatusAbsent, user_id});
}

}  // namespace quendal
