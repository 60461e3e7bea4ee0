// The public page routes of installed mode.
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// "/" (every method, and every request no other pattern takes): the exact
// path "/" renders public/home.html; any other path answers the plain 404,
// which the not-found layer turns into the branded page for a browser.
void HandleHome(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds the public site pages (handlers/public/site_pages.h), then "/" to
// HandleHome (WithDeps).
Status RegisterPageRoutes(http::Router& router);

}  // namespace quendal
