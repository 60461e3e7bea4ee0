// The administrator's site-pages editor at /admin/site-pages: one page's
// texts in one language (save or reset), the footer navigation, custom
// pages (create, delete) and the compliance notices, each a POST of the same
// address answered by a redirect back with a notice (AJAX callers get JSON).
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"

namespace quendal {

void HandleAdminSitePages(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
