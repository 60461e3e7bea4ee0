// Chat messages: storing them with the session's counters, reading them
// back in pages, turning them into the JSON every client receives, and
// publishing them through the hub.
//
// Thread-safety: every function may run on any thread at once; the
// database and hub are the caller's. Errors: the database's messages unless
// stated otherwise.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "infra/ws/hub.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "services/chat/chat_types.h"

namespace quendal {

// Most rows one LoadMessages call gives.
inline constexpr int kMessagePageRows = 200;

// Stores one message and gives its id.
//   kind (trimmed, lower case; "" means "text"):
//     "text": the content sanitised (ParsePlainTextInput); nothing left
//             fails with "empty plain text after sanitize";
//     "image", "file": the attachment record read from the content; the
//             stored kind is the record's, whatever the caller said;
//     anything else, "system" included: "unsupported msg type".
// The message's created_at is `now` (Unix seconds). Then the session's
// last_message_at and updated_at become `now`, with unread_agent + 1 for a
// visitor's message and unread_visitor + 1 for an agent's (a failure of this
// update is ignored). The session is neither checked to exist nor looked
// at. Errors: the above, or the insert's error.
Result<int64_t> InsertMessageTyped(Database& db, int64_t session_id, int64_t sender_type, int64_t sender_id,
                                   std::string_view kind, std::string_view content, int64_t now);

// A system notice (SenderSystem, kind "text") stored at `now`; its id, 0 on
// failure.
int64_t InsertSystemMessage(Database& db, int64_t session_id, std::string_view content, int64_t now);

// id, session_id, sender_type, sender_id, msg_type, content, created_at of
// the session's messages with an id above `after_id`, ascending, at most
// kMessagePageRows rows. A failed query is an error, never an empty
// conversation.
Result<std::vector<DbRow>> LoadMessages(Database& db, int64_t session_id, int64_t after_id);

// The same columns of every message of the session, ascending by id, with
// no row limit (the owner's page of one session). A failed query is an
// error.
Result<std::vector<DbRow>> LoadAllMessages(Database& db, int64_t session_id);

// The stored row of one message; nothing when there is none or it cannot be
// read (callers then fall back on what they wrote, or leave the message to
// the clients' next reload).
std::optional<DbRow> LoadMessageRow(Database& db, int64_t message_id);

// The text of a stored notice in `language`: the notices' keys, and their
// finished texts in either shipped language, give the translated notice;
// any other content is returned trimmed.
std::string LocalizeSystemMessageContent(std::string_view content, std::string_view language);

// The MessagePayload of a row in `language`: id, session_id, sender_type,
// sender_id, msg_type, content and created_at, the content of an image or
// file with an absolute address and that of a notice translated.
nlohmann::json MessagePayloadLocale(const DbRow& row, std::string_view language);
// As above in the language of the current request (CurrentLocale).
nlohmann::json MessagePayload(const DbRow& row);

// The MessagePayload of a message just stored with these values: its row
// read back, or, when that fails, a row made of what was written (the
// stored content and kind) and `now`, the time it was stored with.
nlohmann::json StoredMessagePayload(Database& db, int64_t message_id, int64_t session_id, int64_t sender_type,
                                    int64_t sender_id, std::string_view msg_type, std::string_view content,
                                    int64_t now);

// The language of the site's widget visitor: the site's widget_locale
// resolved against the request (ResolveVisitorLocale).
std::string WidgetSiteMessageLocale(const http::Request& r, const SiteRecord& site);

// The visitor's name (trimmed) unless it is empty or the generic visitor
// text; else that text, followed by the session id's last four digits when
// the id is above 0.
std::string VisitorSessionLabel(int64_t session_id, std::string_view visitor_name);

// "message.new" with the payload to the session's room, then
// "session.updated" {session_id, is_new} to the agent connections that may
// see the session: its site owner's (`owner_user_id`) and administrators'.
void BroadcastNewMessage(Hub& hub, int64_t session_id, const nlohmann::json& payload, bool is_new_session,
                         int64_t owner_user_id);

// "session.updated" {session_id, ...fields} to the site owner's and the
// administrators' agent connections. Other owners' consoles never hear of
// a session they cannot open, nor of when its visitors write.
void BroadcastSessionUpdated(Hub& hub, int64_t owner_user_id, int64_t session_id, const nlohmann::json& fields = {});

}  // namespace quendal
