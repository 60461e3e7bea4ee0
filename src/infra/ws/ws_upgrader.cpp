#include "infra/ws/ws_upgrader.h"

#include <string>
#include <string_view>

namespace quendal {
namespace {

bool IsSchemeChar(char ch, bool first) {
  const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (first) return letter;
  return letter || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

// The host[:port] part of an absolute URL such as "https://example.com:8443/x",
// without any user information; "" when `origin` is not such a URL.
std::string_view OriginHost(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (std::size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(origin[i], i == 0)) return {};
  }
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

}  // namespace

bool WSUpgrader::AgentOriginAllowed(const http::Request& req) {
  if (!req.headers.Has("Origin")) return true;
  const std::string origin = req.headers.Get("Origin");
  const std::string_view host = OriginHost(origin);
  // An Origin present but unreadable ("null", blank) names no host at all.
  return !host.empty() && http::EqualsIgnoreCase(host, req.Host());
}

}  // namespace quendal
