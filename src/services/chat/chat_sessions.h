// Chat sessions: opening one for a visitor, handing it to an agent, the
// unread counters, and the visitor ending the chat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quendal {

// The newest open session (status 0 or 1) of that site and visitor; 0 when
// there is none or the query fails.
int64_t GetOpenSession(int64_t site_id, int64_t visitor_id);

// Inserts a queued session with created_at = updated_at = last_message_at =
// now and gives its id; no database or the insert's error otherwise.
// Callers move the visitor's connections into the new room before storing
// the message.
Result<int64_t> CreateSession(int64_t site_id, int64_t visitor_id, std::string_view source_url,
                              std::string_view referrer);

// True when session `session_id` (any status) is of that site and visitor.
bool SessionOfVisitor(int64_t site_id, int64_t visitor_id, int64_t session_id);

// Hands an open session to an agent (another agent may take it over): sets
// agent_id, status 1, unread_agent 0 and updated_at. When that changed a
// row, stores the agent-joined notice and publishes it, sends
// "session.assigned" {session_id, agent_id} to the room and the service
// status. A closed or unknown session succeeds without any change. The
// update's error is returned.
Status AcceptSession(int64_t session_id, int64_t agent_user_id);

// The user id of the owner of the session's site; 0 when the session or its
// site cannot be read.
int64_t SessionSiteOwner(int64_t session_id);

// unread_agent / unread_visitor of the session set to 0 where above 0.
// Nothing for an id below 1 or without a database; failures are ignored.
void MarkAgentSessionRead(int64_t session_id);
void MarkVisitorSessionRead(int64_t session_id);

// The visitor ends the chat: every open session of the visitor of (site,
// token) loses its messages and is closed ("session.closed" to its room,
// "session.updated" {session_id, closed: true} to the agents), and the
// visitor gets a new token, which is the result. A blank token or no such
// visitor: "visitor not found" (IsVisitorNotFoundErr); the error of storing
// the new token otherwise.
Result<std::string> ResetVisitorChat(int64_t site_id, std::string_view visitor_token);

}  // namespace quendal
