// The widget's HTTP API under /api/widget/: the cross-origin JSON calls of
// the chat widget on customers' pages, identified by the site key and the
// visitor token.
//
// Every call is POST (OPTIONS answers the preflight). Answers are reply
// envelopes: {"data":…,"success":true} on success, {"message":…,
// "success":false} with the status of the failure otherwise. Answers to a
// refused call (bad method, bad body, unknown site, foreign origin) carry no
// cross-origin headers, so the widget cannot read them (handlers/common/
// widget_call.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"
#include "services/chat/chat_types.h"

namespace quendal {

// Body caps: the calls that carry text, and the status calls.
inline constexpr std::size_t kWidgetTextBodyBytes = 65536;
inline constexpr std::size_t kWidgetStatusBodyBytes = 4096;

// The plain-text refusal of a visitor message (empty or markup only).
inline constexpr std::string_view kWidgetPlainTextOnly = kPlainTextOnlyNotice;

// POST /api/widget/init: recognises or creates the visitor; data: the
// service status plus visitor_token, visitor_id, session_id, ws_url, brand
// and visitor {name, email, external_user_id, identity_verified}.
void HandleWidgetInit(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/widget/set-user: stores the page's signed-in user on the
// visitor; data: visitor_token, visitor_id, visitor.
void HandleWidgetSetUser(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/widget/messages: the session's messages after since_id (at most
// kMessagePageRows), plus the service status; a full load marks them read;
// 500 "messages error" when they cannot be read.
void HandleWidgetMessages(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/widget/message: stores and publishes a visitor's text, opening
// a queued session when none is open; data: the service status plus message.
void HandleWidgetMessage(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/widget/session/close: ends the visitor's chat; data: the new
// visitor_token and session_id 0.
void HandleWidgetCloseSession(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/widget/ping: the loader's page-load report; data: {ok: true}.
void HandleWidgetPing(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/widget/status: the service status of the visitor's session.
void HandleWidgetStatus(http::Request& r, http::Response& w, const RequestDeps& deps);
// POST /api/widget/read: marks the session read for the visitor; data: the
// service status.
void HandleWidgetMarkRead(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds the eight calls for POST (through WithDeps) and OPTIONS (the
// preflight, HandleWidgetCORSOptions) with their body caps.
Status RegisterWidgetAPIRoutes(http::Router& router);

}  // namespace quendal
