// The cache directory's web face: the two logos' images are served from
// /cache/logo/ (GET and HEAD); every other request under /cache/ (the
// configuration's neighbours, uploaded icons, the custom HTML file) answers
// 403 "Forbidden".
#pragma once

#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// A site_logo.* or user_logo.* image of cache/logo, with Last-Modified,
// conditional and range requests; anything else 404 "404 page not found".
void ServeSiteLogo(http::Request& r, http::Response& w);
// 403 "Forbidden" for every request.
void HandleDenyCacheDirect(http::Request& r, http::Response& w);

Status RegisterCacheRoutes(http::Router& router);

}  // namespace quendal
