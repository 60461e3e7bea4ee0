// The routes that start-up binds itself: the static mounts with the favicon,
// the robots file and the sitemap, and the setup wizard's routes.
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// /static/, /assets/ and /language/ over their directories under `root` (the
// working directory when `root` is empty), /favicon.ico and /robots.txt.
Status RegisterStaticRoutes(http::Router& router, const std::string& root, std::string fallback_favicon);

// The setup wizard's routes (GET /install and /api/install/...).
Status RegisterInstallRoutes(http::Router& router);

}  // namespace quendal
