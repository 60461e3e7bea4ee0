// The widget's HTTP API under /api/widget/: the cross-origin JSON calls of
// the chat widget on customers' pages, identified by the site key and the
// visitor token.
//
// Every call is POST (OPTIONS answers the preflight). Answers are reply
// envelopes: {"data":…,"success":true} on success, {"message":…,
// "success":false} with the status of the failure otherwise. Answers to a
// refused call (bad method, bad body, unknown site, foreign origin) carry no
// cross-origin headers, so the widget cannot read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"
#include "services/chat/chat_types.h"
#include "services/visitors/visitor_identity.h"

namespace quendal {

// Body caps: the calls that carry text, and the status calls.
inline constexpr std::size_t kWidgetTextBodyBytes = 65536;
inline constexpr std::size_t kWidgetStatusBodyBytes = 4096;

// The plain-text refusal of a visitor message (empty or markup only).
inline constexpr std::string_view kWidgetPlainTextOnly = "不支持 HTML 标签，请输入纯文本内容";

// The domain check and cross-origin headers of a widget call for `site`.
// Without an Origin header: allowed, no header. With one, when the site
// lists allowed domains the origin's host (ExtractHost) must be allowed by
// the list; an origin that yields no host (such as "null") is refused too.
// Allowed: Access-Control-Allow-Origin (the Origin as received),
// Access-Control-Allow-Methods "POST, OPTIONS", Access-Control-Allow-Headers
// "Content-Type" and Vary "Origin" are set and true is returned. Refused:
// nothing is set and false is returned.
bool SetWidgetCORS(http::Response& w, const http::Request& r, const SiteRecord& site);

// The domain check alone: true without an Origin header or when the site
// lists no domains; otherwise the origin's host (ExtractHost) must be allowed
// by HostAllowed. The visitor socket's handshake applies it too.
bool WidgetOriginAllowed(const http::Request& r, const SiteRecord& site);

// The site of a widget call by its key, with the cross-origin headers set
// (SetWidgetCORS). Otherwise nothing comes back and the refusal is written:
// 404 "site not found" for an unknown key or an inactive site, 403 "domain
// not allowed".
std::optional<SiteRecord> OpenWidgetSite(http::Response& w, const http::Request& r, std::string_view site_key);

// The site's visitor with exactly that token; 0, with 404 "visitor not
// found" written, when there is none.
int64_t KnownWidgetVisitor(http::Response& w, int64_t site_id, std::string_view visitor_token);

// The session a visitor's message goes to, and whether it was made for it.
struct VisitorChatSession {
  int64_t id = 0;
  bool is_new = false;
};
// The visitor's open session of the site, else a new queued one with
// `source_url` and `referrer`; then every connection of the visitor joins
// it (JoinVisitorSession). Nothing when a new one cannot be created.
std::optional<VisitorChatSession> OpenVisitorChatSession(int64_t site_id, int64_t visitor_id,
                                                         std::string_view source_url, std::string_view referrer);

// The preflight answer: 204 without a body, with the four headers above
// when the request has an Origin (whatever the site).
void HandleWidgetCORSOptions(http::Response& w, const http::Request& r);

// widget_last_seen_at = now for an active site whose value is 0 or more
// than 300 seconds old; nothing for ids below 1. The result is not looked at.
void RecordWidgetSeen(int64_t site_id);

// The site's secret: the record's site_secret when not blank, else (site id
// above 0) the active row's in qd_sites, trimmed; else "".
std::string LoadSiteSecret(int64_t site_id, const SiteRecord& site);

// Applies the site's identity mode and secret to a cleaned identity
// (ApplyIdentityVerification): sets its verified flag, or refuses it with
// "identity_name_required", "identity_hash_invalid" or
// "identity_hash_required".
Status VerifyWidgetVisitorIdentity(const SiteRecord& site, VisitorIdentity* identity, std::string_view hash);

// POST /api/widget/init: recognises or creates the visitor; data: the
// service status plus visitor_token, visitor_id, session_id, ws_url, brand
// and visitor {name, email, external_user_id, identity_verified}.
void HandleWidgetInit(http::Request& r, http::Response& w);
// POST /api/widget/set-user: stores the page's signed-in user on the
// visitor; data: visitor_token, visitor_id, visitor.
void HandleWidgetSetUser(http::Request& r, http::Response& w);
// POST /api/widget/messages: the session's messages after since_id (at most
// 200), plus the service status; a full load marks them read.
void HandleWidgetMessages(http::Request& r, http::Response& w);
// POST /api/widget/message: stores and publishes a visitor's text, opening
// a queued session when none is open; data: the service status plus message.
void HandleWidgetMessage(http::Request& r, http::Response& w);
// POST /api/widget/session/close: ends the visitor's chat; data: the new
// visitor_token and session_id 0.
void HandleWidgetCloseSession(http::Request& r, http::Response& w);
// POST /api/widget/ping: the loader's page-load report; data: {ok: true}.
void HandleWidgetPing(http::Request& r, http::Response& w);
// POST /api/widget/status: the service status of the visitor's session.
void HandleWidgetStatus(http::Request& r, http::Response& w);
// POST /api/widget/read: marks the session read for the visitor; data: the
// service status.
void HandleWidgetMarkRead(http::Request& r, http::Response& w);

// Binds the eight calls for POST and OPTIONS with their body caps.
Status RegisterWidgetAPIRoutes(http::Router& router);

}  // namespace quendal
