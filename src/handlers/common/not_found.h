// The not-found layer: a browser that asks for a page that does not exist
// gets the branded 404 page instead of the router's bare text.
//
// The layer sits between the install gate and the locale layer. Answers are
// buffered records, so it decides once the inner layers have returned: a 404
// answer to an HTML request is replaced whole (status, headers and body; the
// headers of the outer layers, set before, stay), every other answer passes
// unchanged (a file body is never read). WebSocket traffic and everything
// under /ws/ pass straight through.
//
// The page is rendered outside the locale layer, so it is in the fallback
// language and its language switcher links lead to "/".
//
// Thread-safety: the layer may serve any number of requests at once.
#pragma once

#include <functional>
#include <memory>

#include "handlers/common/route_deps.h"
#include "infra/db/database.h"
#include "platform/http/http_types.h"

namespace quendal {

// Wraps `next` (the locale layer) as described above. The page record reads
// the login and the top-bar announcements from the database `database`
// gives at that moment; while it gives none, the inner 404 passes unchanged.
http::Handler NotFoundMiddleware(http::Handler next, DatabaseSource database);

// Answers with the branded 404 page: status 404, title and meta texts of
// "page_404_title", "page_404_keywords" and "page_404_description", Data
// with ShowAdminBack (path under /admin) and ShowUserBack (path under /user),
// ErrorPath the request's path; template "public/404.html".
void RenderNotFound(Database& db, http::Response& w, const http::Request& r);

// GET or HEAD, a path under none of /api/, /static/, /assets/, /language/,
// /ws/, and an Accept header that is empty or absent or contains
// "text/html" or "*/*".
bool IsHTMLRequest(const http::Request& r);

// Connection is "Upgrade" and Upgrade is "websocket", each compared as a
// whole value without regard to letter case.
bool IsWebSocketHandshake(const http::Request& r);

}  // namespace quendal
