// The routes that start-up binds itself: the static mounts with the favicon,
// the robots file and the sitemap (the setup wizard's routes are
// handlers/install's).
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// /static/, /assets/ and /language/ over their directories under `root` (the
// working directory when `root` is empty), /favicon.ico and /robots.txt.
Status RegisterStaticRoutes(http::Router& router, const std::string& root, std::string fallback_favicon);

}  // namespace quendal
