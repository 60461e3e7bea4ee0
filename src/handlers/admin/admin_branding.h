// The settings page's branding endpoints (administrator only, JSON answers):
//   POST /api/admin/logo-upload    multipart: file part "logo", field "surface"
//   POST /api/admin/favicon        multipart: file part "favicon"
//   POST /api/admin/favicon/clear
// A logo upload only stores the file and answers its address; the settings
// form save makes it live. Favicon changes take effect at once.
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"

namespace quendal {

// {"data":{"logo","url","surface"},"message"} or 400/500 with the refusal.
void HandleAdminLogoUpload(http::Request& r, http::Response& w, const RequestDeps& deps);
// {"data":{"href","type","url","custom","revision"},"message"}, or the refusal.
void HandleAdminFaviconUpload(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminFaviconClear(http::Request& r, http::Response& w, const RequestDeps& deps);

}  // namespace quendal
