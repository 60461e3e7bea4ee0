// GET /admin/product-agreement: the product agreement of the install
// language (query "lang", then the setup wizard's language cookie, then its
// defaults), for the administrator only. A missing file shows a notice with
// the path that was tried; the status stays 200.
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"

namespace quendal {

void HandleAdminProductAgreement(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
