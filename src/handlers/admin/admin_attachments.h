// Attachment administration, GET and POST /admin/attachments: the figures,
// the searchable list (type, q, page), and the actions "delete" (ids),
// "purge_now" and "save_retention". Every POST answers 302: to
// "?ok=deleted&n=", "?ok=purged&n=" or "?ok=saved", or to "?err=" with the
// refusal's text.
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"

namespace quendal {

void HandleAdminAttachments(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
