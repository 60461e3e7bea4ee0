// Who may work on one chat session or one visitor, by numeric id: the
// administrator reaches every session and visitor; any other user only
// those of sites whose owner is that user, whatever the site's status. And
// the rule every agent message obeys, over HTTP or the socket.
//
// Thread-safety: every function may run on any thread at once; the
// database and hub are the caller's. A session or visitor that cannot be
// read is out of reach (the administrator's excepted where stated).
#pragma once

#include <cstdint>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "services/chat/chat_types.h"

namespace quendal {

// The session rule. False for ids below 1 and when the lookup fails.
bool CanAccessSession(Database& db, const ChatActor& actor, int64_t session_id);

// The visitor rule, the twin of the session rule. False for ids below 1 and
// when the lookup fails (the administrator excepted).
bool CanAccessVisitor(Database& db, const ChatActor& actor, int64_t visitor_id);

// What the agent send rule decided.
enum class AgentSendAccess {
  kAllowed,    // the agent may store a message in the session
  kForbidden,  // no access to the session (CanAccessSession)
  kNotFound,   // no such session, or it could not be read
  kNotYours,   // active or closed, and another agent's (non-administrator)
};

// The rule for every agent message: the actor must have access; a queued
// session is first accepted by the actor at `now` (AcceptSession; a failure
// of that is ignored), so the agent's first answer takes it; an active or
// closed session must be the actor's own unless the actor is the
// administrator. A refused message must be neither stored nor published.
// When allowed and `site_id` is given, it receives the session's site.
AgentSendAccess PrepareAgentSend(Database& db, Hub& hub, const ChatActor& actor, int64_t session_id, int64_t now,
                                 int64_t* site_id = nullptr);

// PrepareAgentSend in two steps, for a caller that refuses an actor without
// access before it reads the message: the session read once (the access
// rule and the session's state in one query, as this runs for every
// message an agent sends), then the rest of the rule applied to what was
// read (the accepting included).
struct AgentSendCheck {
  // kForbidden, kNotFound (an administrator's unreadable session), or
  // kAllowed when the session was read and the actor has access.
  AgentSendAccess access = AgentSendAccess::kForbidden;
  int64_t status = 0;    // the session's, when read
  int64_t agent_id = 0;  // the session's, when read
  int64_t site_id = 0;   // the session's, when read
};
// The read; no change is made.
AgentSendCheck CheckAgentSend(Database& db, const ChatActor& actor, int64_t session_id);
// What PrepareAgentSend would decide from `check`, with its effects.
AgentSendAccess FinishAgentSend(Database& db, Hub& hub, const ChatActor& actor, int64_t session_id,
                                const AgentSendCheck& check, int64_t now, int64_t* site_id = nullptr);

// The owner of the session's site for an actor allowed to work on it: the
// actor itself unless it is the administrator, whose sessions' owner is
// read (0 when that fails).
int64_t AgentSessionOwner(Database& db, const ChatActor& actor, int64_t session_id);

}  // namespace quendal
