/*
 * Wraps a handler so that fixed browser policy headers are on the response before the wrapped
 * handler runs. The returned handler owns the wrapped one and keeps no state between requests.
 */
#include "platform/http/security_headers.h"

#include <utility>

namespace quendal::http {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "img-src 'self' data: blob: https:; "
    "media-src 'self' data: blob: https:; "
    "style-src 'self' 'unsafe-inline' https:; "
    "script-src 'self' 'unsafe-inline' https:; "
    "font-src 'self' data: https:; "
    "connect-src 'self' https: wss: blob:; "
    "frame-src 'self' https:; "
    "frame-ancestors 'self'; "
    "base-uri 'self'; "
    "form-action 'self'";

bool ArrivedOverHttps(const Request& req) {
  // Behind a proxy that ends TLS, the connection itself is plain and only the forwarded header
  // tells.
  return req.tls || EqualsIgnoreCase(req.Header("X-Forwarded-Proto"), "https");
}

}  // namespace

Handler SecurityHeaders(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    Headers& h = res.headers;
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("X-Frame-Options", "SAMEORIGIN");
    h.Set("Content-Security-Policy", kContentSecurityPolicy);
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    // The max-age is in seconds: 31536000 is 365 days. Browsers ignore this header over plain
    // HTTP.
    if (ArrivedOverHttps(req)) h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    next(req, res);
  };
}

}  // namespace quendal::http
