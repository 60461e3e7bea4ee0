// Whether an agent console is there (qd_agents.status and last_heartbeat_at):
// marked present when the console connects and on each heartbeat, absent
// when it goes. The hub knows who is connected; the row keeps it for
// readers outside the process.
//
// Thread-safety: safe from any thread on the caller's database. Failures
// are ignored: presence is refreshed by the next heartbeat.
#pragma once

#include <cstdint>

#include "infra/db/database.h"

namespace quendal {

// qd_agents.status.
inline constexpr int64_t AgentStatusAbsent = 0;
inline constexpr int64_t AgentStatusPresent = 1;

// The user's agent row present, with its last heartbeat at `now`.
void MarkAgentPresent(Database& db, int64_t user_id, int64_t now);
// The user's agent row absent.
void MarkAgentAbsent(Database& db, int64_t user_id);

}  // namespace quendal
