// The outermost layer of the request chain: the security headers that every
// answer carries.
#pragma once

#include "platform/http/http_types.h"

namespace quendal::http {

// Sets X-Content-Type-Options, Referrer-Policy, X-Frame-Options,
// Content-Security-Policy and Permissions-Policy (replacing any value already
// present), plus Strict-Transport-Security when the request came over TLS or
// its X-Forwarded-Proto says "https" in any letter case; then runs `next`,
// which may still replace any of them.
Handler SecurityHeaders(Handler next);

}  // namespace quendal::http
