// The locale layer in front of the router, and the language-switch API.
#pragma once

#include <string>

#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// Wraps `next`: settles the request's language (ResolveLocale), keeps the
// language cookie up to date, and serves the request with that language
// bound (ScopedRequestLocale) for the whole call of `next`.
//
// With switching on, a loaded language in the query keys ov_locale (else
// lang) is written to the language cookie; a GET or HEAD request is then
// redirected (302) to its own address without those keys and `next` is not
// called, while other methods are served in that language. Without such a
// query the cookie is written only when it does not already hold the
// resolved language. With switching off, every answer carries the cookie
// with the resolved language, and the query is ignored.
http::Handler LocaleMiddleware(http::Handler next);

// POST /api/locale/switch: the form value "locale" (body or query). 200
// {"data":{"locale":code},"success":true} with the language cookie when the
// code is loaded; 400 (unknown code), 403 (switching off or no
// configuration) or 405 (not POST) with a message and no cookie.
void HandleAPILocaleSwitch(http::Request& r, http::Response& w);

// Binds POST /api/locale/switch.
Status RegisterLocaleRoutes(http::Router& router);

// The request's own address without the query keys ov_locale and lang
// (other keys re-encoded in byte order), always a path on this site; "" when
// the query holds neither key.
std::string StripLocaleQueryURL(const http::Request& r);

}  // namespace quendal
