// The owner console's read-only chat panel: one session's conversation with
// the facts about its visitor, by session or by visitor (the visitor's most
// recently updated session). Plain numeric ids in the path.
//
// The chat payload (data of both endpoints):
//   session  {id, session_ref, status, status_text, site_name, source_url,
//             referrer (the visitor's), created_at, updated_at}
//   visitor  {id, name, email, phone, browser, os, device_type, referrer,
//             landing_url, ip_masked, geo_label}
//   messages the first kMessagePageRows MessagePayloads, oldest first, in
//            the request's language
// A visitor without any session gets the no-session payload:
//   {session: null, no_session: true, visitor: {id, name, email, phone,
//    site_name, browser, os, device_type, ip_masked, geo_label},
//    messages: []}
// A visitor's name is shown trimmed, or as the text of
// "handlers.leads.visitor_prefix" followed by the visitor id when empty;
// ip_masked is MaskIP of the last address; geo_label is the place in the
// installation's default language.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "handlers/common/route_deps.h"
#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// The chat payload of a session; nothing when the session, its visitor or
// its site is missing. A failed read of the session or of its messages is
// an error (never an empty conversation).
Result<std::optional<nlohmann::json>> BuildUserSessionChatPayload(Database& db, int64_t session_id);

// The visitor block of the no-session payload; nothing when the visitor or
// its site is missing; the read's error when it fails.
Result<std::optional<nlohmann::json>> LoadUserChatVisitor(Database& db, int64_t visitor_id);

// The translated status text: 0 "handlers.session.status.queued", 1
// "handlers.session.status.open", any other "handlers.session.status.closed".
std::string UserSessionStatusText(int64_t status);

// GET /api/user/sessions/{id}/chat. 403 "handlers.err_forbidden" for an id
// that is not positive or not reachable (CanAccessSession); 404
// "handlers.session.not_found" when the session, its visitor or its site is
// missing; 500 "handlers.err_load_failed" when it cannot be read.
void HandleAPIUserSessionChat(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/user/visitors/{id}/chat. 403 as above (CanAccessVisitor); 404
// "handlers.visitor.not_found"; the no-session payload, or the payload of
// the latest session; 500 "handlers.err_load_failed" when a read fails or
// the latest session vanished meanwhile.
void HandleAPIUserVisitorChat(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds GET /api/user/sessions/{id}/chat and GET /api/user/visitors/{id}/chat
// through WithDeps.
Status RegisterUserChatRoutes(http::Router& router);

}  // namespace quendal
