// The administrator's announcements page, GET and POST /admin/announcements:
// the list (the newest by id, capped), the editor (?edit=<id>), and the
// actions "save" (new, edit, draft or publish) and "delete".
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"

namespace quendal {

// AJAX callers always get status 200 {"message","success"}; others get a
// 303 to the page with ok=created, updated or deleted, or the page again
// with the refusal as FlashError.
void HandleAdminAnnouncements(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
