// The same-origin rule for the consoles' writes. The login cookie is
// SameSite=Lax, which lets through requests from every origin of the same
// site (another port of this host, a sibling subdomain); so a request that
// changes state under the user, agent and administrator consoles and their
// APIs, the password page and the language switch must also come from a
// page of this server's own origin. The widget's API, cross-origin by
// design and without cookies, is not guarded.
//
// Thread-safety: stateless; reads the live configuration per request.
#pragma once

#include <string>

#include "config/config.h"
#include "platform/http/http_types.h"

namespace quendal {

// "scheme://host[:port]" in lower case with a default port left out, as
// browsers write Origin; "" for a text that is not such an address.
std::string NormalizeOrigin(std::string_view url);

// This server's own origin: that of admin.site_url when it is set; else the
// request's Host (X-Forwarded-Host when the peer is a trusted proxy) with
// the scheme "https" when the connection is TLS or a trusted proxy's
// X-Forwarded-Proto says so, else "http".
std::string OwnOrigin(const http::Request& r, const Config* config);

// True for a request the rule guards: any method but GET, HEAD and OPTIONS
// on /user/..., /agent, /admin, /api/user/, /api/agent/, /api/admin/ or
// /api/locale/switch.
bool GuardedWrite(const http::Request& r);

// True when the request may change state: its Origin, when present, is the
// own origin; without Origin, Sec-Fetch-Site (when sent) is neither
// "cross-site" nor "same-site". Clients that send neither header (scripts,
// old browsers) pass: they carry no cookie a page of another site planted.
bool SameOriginAllowed(const http::Request& r, const Config* config);

// Writes the refusal: 403, as JSON under /api/ and for AJAX requests, else
// as plain text.
void WriteCrossOriginRefusal(http::Response& w, const http::Request& r);

// The middleware: a guarded write that SameOriginAllowed refuses gets the
// refusal and never reaches `next`.
http::Handler SameOriginWrites(http::Handler next);

}  // namespace quendal
