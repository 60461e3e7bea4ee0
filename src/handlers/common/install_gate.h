// The install gate in front of every request, and the root page of install
// mode.
#pragma once

#include "platform/http/http_types.h"

namespace quendal {

// While cache/install.lock is missing: paths under /api/ get 503 JSON, other
// gated paths a 302 to /install. The wizard's, static and language paths,
// /cache/logo/, /favicon.ico, /robots.txt and /sitemap.xml always pass.
http::Handler InstallCheckMiddleware(http::Handler next);

// "/" of install mode: the exact path "/" goes to /install while the lock is
// missing and gets the restart-required page once it exists; any other path
// is 404.
void HandleInstallModeRoot(http::Request& req, http::Response& res);

}  // namespace quendal
