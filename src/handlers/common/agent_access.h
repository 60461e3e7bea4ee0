// Who may work on one chat session or one visitor, by numeric id: the
// administrator (role 1) reaches every session and visitor; any other user
// only those of sites whose owner is that user, whatever the site's status.
// Shared by the agent socket, the agent API and the owner's chat views.
#pragma once

#include <cstdint>

#include "handlers/common/auth_session.h"

namespace quendal {

// The session rule. False for ids below 1 and when the lookup fails.
bool AgentCanAccessSession(const SessionUser& user, int64_t session_id);

// The visitor rule, the twin of the session rule. False for ids below 1 and
// when the lookup fails (the administrator excepted).
bool AgentCanAccessVisitor(const SessionUser& user, int64_t visitor_id);

// What the agent send rule decided.
enum class AgentSendAccess {
  kAllowed,    // the agent may store a message in the session
  kForbidden,  // no access to the session (AgentCanAccessSession)
  kNotFound,   // no such session, or it could not be read
  kNotYours,   // active or closed, and another agent's (non-administrator)
};

// The rule for every agent message, over HTTP or the socket: the user must
// have access; a queued session is first accepted by the user (a failure of
// that is ignored), so the agent's first answer takes it; an active or
// closed session must be the user's own unless the user is the
// administrator. A refused message must be neither stored nor published.
// When allowed and `site_id` is given, it receives the session's site.
AgentSendAccess PrepareAgentSend(const SessionUser& user, int64_t session_id, int64_t* site_id = nullptr);

// The owner of the session's site for an agent allowed to work on it: the
// user itself unless it is the administrator, whose sessions' owner is read
// (0 when that fails).
int64_t AgentSessionOwner(const SessionUser& user, int64_t session_id);

// PrepareAgentSend in two steps, for a caller that refuses a user without
// access before it reads the message: the session read once, then the rest
// of the rule applied to what was read (the accepting included).
struct AgentSendCheck {
  // kForbidden, kNotFound (an administrator's unreadable session), or
  // kAllowed when the session was read and the user has access.
  AgentSendAccess access = AgentSendAccess::kForbidden;
  int64_t status = 0;    // the session's, when read
  int64_t agent_id = 0;  // the session's, when read
  int64_t site_id = 0;   // the session's, when read
};
// The read; no change is made.
AgentSendCheck CheckAgentSend(const SessionUser& user, int64_t session_id);
// What PrepareAgentSend would decide from `check`, with its effects.
AgentSendAccess FinishAgentSend(const SessionUser& user, int64_t session_id, const AgentSendCheck& check,
                                int64_t* site_id = nullptr);

}  // namespace quendal
