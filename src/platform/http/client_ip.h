// The client's address of a request: the connection's peer, or what a
// trusted reverse proxy reports in X-Forwarded-For / X-Real-IP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal::http {

// A set of proxy addresses and address ranges whose forwarding headers are
// believed. Empty (the default) trusts nobody.
class TrustedProxies {
 public:
  TrustedProxies() = default;

  // Parses entries such as "10.0.0.1", "10.0.0.0/8", "::1" and "fd00::/8"
  // (blanks around an entry are ignored). Fails naming the first bad entry.
  static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  // True when `address` (an IP address text, without port) lies in one of the
  // entries. IPv4-mapped IPv6 addresses ("::ffff:1.2.3.4") count as IPv4.
  // Anything that is not an IP address is not trusted.
  bool Contains(std::string_view address) const;

  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    bool v4 = false;
    uint8_t bytes[16] = {};  // network address; IPv4 uses the first 4 bytes
    int prefix = 0;          // leading bits that must match
  };
  std::vector<Range> ranges_;
};

// The client's address:
// 1. the host part of req.remote_addr (the whole text when it has no port);
//    unless that peer is a trusted proxy, it is the answer;
// 2. else the last X-Forwarded-For entry that is not a trusted proxy (the
//    first entry when all of them are);
// 3. else X-Real-IP when not blank;
// 4. else the peer address of step 1.
// Header values are returned as received (trimmed), not checked to be addresses.
std::string ClientIP(const Request& req, const TrustedProxies& proxies);

// True when the connection's peer (the host part of req.remote_addr) is one
// of the proxies, so that its forwarding headers may be believed.
bool PeerIsTrustedProxy(const Request& req, const TrustedProxies& proxies);

}  // namespace quendal::http
