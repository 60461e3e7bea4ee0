/*
 * Refuses state-changing requests to the consoles when the browser reports that they come from
 * another origin. The wrapper first decides by method and path whether a request is guarded, then
 * compares its origin with the site's own. Both sides go through NormalizeOrigin, so they compare
 * as plain strings, and an empty result means no usable origin.
 */
#include "handlers/common/same_origin.h"

#include <string_view>
#include <utility>

#include "config/url_parts.h"
#include "handlers/common/reply.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr std::string_view kRefusal = "cross-origin request refused";

// Path prefixes of the consoles whose writes are guarded ("/x/" also takes "/x").
constexpr std::string_view kGuardedPrefixes[] = {"/user/", "/agent/", "/admin/", "/api/user/", "/api/agent/",
                                                  "/api/admin/"};
// Compared whole: the prefixes end in a slash so that "/username" is not taken for "/user", which
// leaves the bare paths to this list.
constexpr std::string_view kGuardedPaths[] = {"/user", "/agent", "/admin", "/api/locale/switch"};

std::string FirstListValue(std::string_view value) {
  return std::string(text::TrimSpace(value.substr(0, value.find(','))));
}

}  // namespace

std::string NormalizeOrigin(std::string_view url) {
  const std::optional<UrlParts> parts = ParseUrl(text::TrimSpace(url));
  if (!parts || parts->host.empty() || parts->has_userinfo) return {};
  if (parts->scheme != "http" && parts->scheme != "https") return {};
  std::string host = text::AsciiLower(parts->host);
  const std::string_view default_port = parts->scheme == "https" ? ":443" : ":80";
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  return parts->scheme + "://" + host;
}

std::string OwnOrigin(const http::Request& r, const Config* config) {
  if (config != nullptr && !text::IsBlank(config->admin.site_url)) {
    // A configured address that does not normalize falls through to the request's own host.
    if (std::string own = NormalizeOrigin(config->admin.site_url); !own.empty()) return own;
  }
  const bool trusted = FromTrustedProxy(r);
  std::string host = r.Host();
  bool https = r.tls;
  // Any client can send these headers, so they count only when the connection comes from a trusted
  // proxy. The protocol header can raise http to https but never lowers a TLS connection.
  if (trusted) {
    if (std::string forwarded = FirstListValue(r.Header("X-Forwarded-Host")); !forwarded.empty()) host = forwarded;
    https = https || http::EqualsIgnoreCase(FirstListValue(r.Header("X-Forwarded-Proto")), "https");
  }
  return NormalizeOrigin(std::string(https ? "https://" : "http://") + host);
}

bool GuardedWrite(const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  for (std::string_view path : kGuardedPaths) {
    if (r.path == path) return true;
  }
  for (std::string_view prefix : kGuardedPrefixes) {
    if (r.path.starts_with(prefix)) return true;
  }
  return false;
}

bool SameOriginAllowed(const http::Request& r, const Config* config) {
  if (r.headers.Has("Origin")) {
    const std::string origin = NormalizeOrigin(r.Header("Origin"));
    // The empty check refuses an Origin of "null" and stops two empty results from counting as
    // equal.
    return !origin.empty() && origin == OwnOrigin(r, config);
  }
  const std::string site = text::AsciiLower(text::TrimSpace(r.Header("Sec-Fetch-Site")));
  // Without an Origin header, a missing Sec-Fetch-Site passes, as do "same-origin" and "none".
  return site != "cross-site" && site != "same-site";
}

void WriteCrossOriginRefusal(http::Response& w, const http::Request& r) {
  // The path is tested first, so the form is not parsed for API calls.
  if (r.path.starts_with("/api/") || IsAjaxRequest(r)) return JSONMsg(w, 403, false, kRefusal);
  http::PlainError(w, kRefusal, 403);
}

http::Handler SameOriginWrites(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    if (GuardedWrite(r)) {
      // Holding the pointer here keeps the configuration alive during the check; it may be null,
      // which OwnOrigin accepts.
      ConfigPtr config = GetConfig();
      if (!SameOriginAllowed(r, config.get())) return WriteCrossOriginRefusal(w, r);
    }
    next(r, w);
  };
}

}  // namespace quendal
