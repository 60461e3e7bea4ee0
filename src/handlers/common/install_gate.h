// The install gate in front of every request (the root page of install mode
// is handlers/install's).
#pragma once

#include "platform/http/http_types.h"

namespace quendal {

// While cache/install.lock is missing: paths under /api/ get 503 JSON, other
// gated paths a 302 to /install. The wizard's, static and language paths,
// /cache/logo/, /favicon.ico, /robots.txt and /sitemap.xml always pass.
http::Handler InstallCheckMiddleware(http::Handler next);

}  // namespace quendal
