// The agent console's JSON API under /api/agent/: the two session lists,
// accepting a session, reading and sending its messages and the visitor
// panel. Every handler begins with RequireLogin (401 for these paths) and,
// for one session, the access rule CanAccessSession (403 with the text
// of "handlers.err_forbidden"). The path value {id} is read as a decimal
// integer; anything else counts as 0, which no session has.
//
// Answers: JSONPayload envelopes on success, JSONMsg envelopes on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/common/route_deps.h"
#include "infra/db/db_value.h"
#include "platform/http/http_types.h"

namespace quendal {

// Body cap of a message sent by an agent.
inline constexpr std::size_t kAgentSendBodyBytes = 65536;
// Bytes of the visitor's user-agent text the visitor panel shows.
inline constexpr std::size_t kVisitorPanelUABytes = 256;

// Unix seconds as local "YYYY-MM-DD HH:MM"; "" when not above 0.
std::string AgentListTimeText(int64_t unix_seconds);

// One list item per session list row (ListQueuedSessions,
// ListAgentActiveSessions): id, visitor_name (VisitorSessionLabel), site_name,
// browser, created_at, created_at_text, unread_agent and the lead keys of
// AppendVisitorLeadToItem.
nlohmann::json AgentSessionListItems(const std::vector<DbRow>& rows);

// The user-agent text of the visitor panel: `ua_raw` trimmed; longer than
// kVisitorPanelUABytes, its longest prefix of whole characters within that
// many bytes followed by "…".
std::string VisitorPanelUA(std::string_view ua_raw);

// GET /api/agent/session-lists: {queued, mine}, both AgentSessionListItems;
// 500 "handlers.err_load_failed" when a list cannot be read.
void HandleAPIAgentSessionLists(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/agent/sessions/{id}/accept: AcceptSession for the user;
// {session_id}. A failed update: 400 "handlers.agent.takeover_failed".
void HandleAPIAgentAccept(http::Request& r, http::Response& w, const RequestDeps& deps);
// GET /api/agent/sessions/{id}/messages?since_id=: {messages}, at most
// kMessagePageRows MessagePayloads after since_id (0 when absent or not a
// number) in the request's language; the session's unread_agent becomes 0.
// 500 "handlers.err_load_failed" when they cannot be read.
void HandleAPIAgentMessages(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/agent/sessions/{id}/messages with {"content": text}: stores the
// agent's text (a queued session is taken first), publishes it and answers
// {message}. Refusals, in this order: 403 "handlers.err_forbidden" (the
// access rule, read with the session's state in one query), 400 "invalid"
// (body), 404 "not found", 403 "handlers.upload.not_yours" (another agent's
// session), 400 with the plain-text notice (markup only), 500 "message
// error".
void HandleAPIAgentSend(http::Request& r, http::Response& w, const RequestDeps& deps);
// GET /api/agent/sessions/{id}/visitor: the visitor panel of the session's
// visitor; 404 "not found" without session, visitor or site; 500
// "handlers.err_load_failed" when the session cannot be read.
void HandleAPIAgentVisitor(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
