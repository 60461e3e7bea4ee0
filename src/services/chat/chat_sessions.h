// Chat sessions (qd_sessions): opening one for a visitor, handing it to an
// agent, the unread counters, the visitor ending the chat, and closing the
// sessions left idle.
//
// Thread-safety: every function may run on any thread at once; the
// database and hub are the caller's. Errors: the database's messages unless
// stated otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "platform/result.h"

namespace quendal {

// The newest open session (queued or active) of that site and visitor;
// nothing when there is none. A failed lookup is an error, so that a caller
// never opens a second session beside one it could not see.
Result<std::optional<int64_t>> GetOpenSession(Database& db, int64_t site_id, int64_t visitor_id);

// Inserts a queued session with created_at = updated_at = last_message_at =
// `now` and gives its id. Callers move the visitor's connections into the
// new room before storing the message.
Result<int64_t> CreateSession(Database& db, int64_t site_id, int64_t visitor_id, std::string_view source_url,
                              std::string_view referrer, int64_t now);

// True when session `session_id` (any status) is of that site and visitor;
// false when it is not or cannot be read.
bool SessionOfVisitor(Database& db, int64_t site_id, int64_t visitor_id, int64_t session_id);

// Hands an open session to an agent (another agent may take it over): sets
// agent_id, the active status, unread_agent 0 and updated_at (`now`). When
// that changed a row, stores the agent-joined notice at `now` and publishes
// it, sends "session.assigned" {session_id, agent_id} to the room and the
// service status. A closed or unknown session succeeds without any change. The
// update's error is returned.
Status AcceptSession(Database& db, Hub& hub, int64_t session_id, int64_t agent_user_id, int64_t now);

// The user id of the owner of the session's site; 0 when the session or its
// site cannot be read.
int64_t SessionSiteOwner(Database& db, int64_t session_id);

// unread_agent / unread_visitor of the session set to 0 where above 0.
// Nothing for an id below 1; failures are ignored (the counter is a hint).
void MarkAgentSessionRead(Database& db, int64_t session_id);
void MarkVisitorSessionRead(Database& db, int64_t session_id);

// The visitor ends the chat: every open session of the visitor of (site,
// token) loses its messages and is closed at `now` ("session.closed" to its
// room, "session.updated" {session_id, closed: true} to the agents), and the
// visitor gets a new token (last_seen_at `now`), which is the result. A
// blank token or no such visitor: "visitor not found"
// (IsVisitorNotFoundErr); the error of looking the visitor up, of reading
// the open sessions or of storing the new token otherwise.
Result<std::string> ResetVisitorChat(Database& db, Hub& hub, int64_t site_id, std::string_view visitor_token,
                                     int64_t now);

// The idle time of a session: last_message_at when above 0, else updated_at
// when above 0, else created_at. A session is due when it is open and its
// idle time is earlier than `idle_before`.
//
// The ids of at most `limit` due sessions, lowest first.
Result<std::vector<int64_t>> DueIdleSessionIDs(Database& db, int64_t idle_before, int64_t limit);
// Closes one selected session (closed_at and updated_at `now`) when it is
// still due, and stores the idle notice in it; true when it was closed. A
// session ended or written to since its selection is left alone.
bool CloseIdleSessionIfDue(Database& db, int64_t session_id, int64_t now, int64_t idle_before);

}  // namespace quendal
