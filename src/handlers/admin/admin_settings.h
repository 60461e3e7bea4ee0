// The installation settings page, GET and POST /admin/settings.
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"

namespace quendal {

// GET: the form with the values in force. POST: checks every field, then
// saves (services/admin/admin_settings.h). AJAX callers get
// {"data":{"message"},"success":true} or 400 {"message","success":false};
// others a 302 back to /admin/settings, or 400 with the message as plain
// text.
void HandleAdminSettings(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
