/*
 * Works out which address a request came from when reverse proxies may stand in front of the
 * server. TrustedProxies::Parse turns configured addresses and CIDR ranges into a list of
 * prefixes, and Contains tests an address against it. ClientIP starts from the connection's peer
 * and reads the forwarding headers only if that peer is in the list. Entries and tested addresses
 * go through the same ParseAddress, so their bytes have one layout.
 */
#include "platform/http/client_ip.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "platform/text/unicode_space.h"

namespace quendal::http {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Bytes are in network order; an IPv4 address fills the first four and leaves the rest zero.
struct Address {
  bool v4 = false;
  uint8_t bytes[16] = {};
};

// Parses a plain IPv4 or IPv6 address; an IPv4-mapped IPv6 address becomes
// the IPv4 address it carries.
std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);  // inet_pton wants a terminated string
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.v4 = true;
    return a;
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
  if (std::memcmp(v6, kMappedPrefix, 12) == 0) {
    a.v4 = true;
    std::memcpy(a.bytes, v6 + 12, 4);
  } else {
    std::memcpy(a.bytes, v6, 16);
  }
  return a;
}

// Compares whole bytes, then the leading bits of the next one. With 12 bits, one byte goes to
// memcmp and the mask is 0xF0, so 172.16 and 172.31 agree.
bool PrefixMatches(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // This return also keeps a[whole] in bounds: at 128 bits `whole` is 16, one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Splits "host:port" or "[host]:port" by the rules of Go's net.SplitHostPort;
// nullopt when the text has no port or too many colons or stray brackets.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  // front() is allowed here because the colon found above proves the text is not empty.
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != colon) return std::nullopt;  // "[h]", "[h]x:p" or "[h]:p:q"
    host = hostport.substr(1, end - 1);
    // j and k start the stray-bracket searches past the proper pair. In "[::1]:80" the closing
    // bracket is at 4 and the colon at 5, so k is 5.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // A bare "::1" ends here, as its other colon stays in the host part.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& raw : entries) {
    const std::string_view entry = text::TrimSpace(raw);
    auto bad = [&](std::string_view why) {
      return Error{"invalid trusted proxy \"" + raw + "\": " + std::string(why)};
    };
    const std::size_t slash = entry.find('/');
    // Without a slash the count is npos, so substr takes the whole entry.
    const std::optional<Address> addr = ParseAddress(entry.substr(0, slash));
    if (!addr) return bad("not an IP address or CIDR range");
    const bool mapped_v6 = addr->v4 && entry.substr(0, slash).find(':') != std::string_view::npos;
    int prefix = addr->v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      // Three digits at most keep n below 1000, so it cannot overflow.
      if (digits.empty() || digits.size() > 3) return bad("bad prefix length");
      int n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return bad("bad prefix length");
        n = n * 10 + (c - '0');
      }
      const int max_bits = (addr->v4 && !mapped_v6) ? 32 : 128;
      if (n > max_bits) return bad("bad prefix length");
      prefix = n;
      if (mapped_v6) {
        if (n < 96) {
          // A range wider than the mapped block: keep it as an IPv6 range.
          Range r;
          std::memcpy(r.bytes, kMappedPrefix, 12);
          std::memcpy(r.bytes + 12, addr->bytes, 4);
          r.prefix = n;
          out.ranges_.push_back(r);
          continue;
        }
        prefix = n - 96;
      }
    }
    Range r;
    r.v4 = addr->v4;
    std::memcpy(r.bytes, addr->bytes, 16);
    r.prefix = prefix;
    out.ranges_.push_back(r);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  const std::optional<Address> addr = ParseAddress(text::TrimSpace(address));
  if (!addr) return false;
  for (const Range& r : ranges_) {
    if (r.v4 == addr->v4 && PrefixMatches(r.bytes, addr->bytes, r.prefix)) return true;
  }
  return false;
}

namespace {

// The host part of the connection's peer address.
std::string PeerAddress(const Request& req) {
  std::string peer = req.remote_addr;
  if (std::optional<std::string_view> host = SplitHost(text::TrimSpace(req.remote_addr))) {
    peer = std::string(text::TrimSpace(*host));
  }
  return peer;
}

}  // namespace

bool PeerIsTrustedProxy(const Request& req, const TrustedProxies& proxies) {
  return proxies.Contains(PeerAddress(req));
}

std::string ClientIP(const Request& req, const TrustedProxies& proxies) {
  const std::string peer = PeerAddress(req);
  // A client can write forwarding headers itself, so they count only when a listed proxy delivered
  // them.
  if (!proxies.Contains(peer)) return peer;

  // Several X-Forwarded-For fields read as one list, in order.
  std::string forwarded;
  for (const std::string& v : req.headers.Values("X-Forwarded-For")) {
    if (!forwarded.empty()) forwarded += ',';
    forwarded += v;
  }
  std::vector<std::string_view> hops;
  std::string_view rest = forwarded;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view hop = text::TrimSpace(rest.substr(0, comma));
    // Empty pieces are dropped, so "a,,b" gives two hops. The hops are views into `forwarded`,
    // which must stay unchanged while they are in use.
    if (!hop.empty()) hops.push_back(hop);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!hops.empty()) {
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      if (!proxies.Contains(*it)) return std::string(*it);
    }
    // Every hop is a listed proxy, so the farthest one is given.
    return std::string(hops.front());
  }

  // Reached only when X-Forwarded-For held no hop. The named string keeps the text alive for the
  // view below.
  const std::string real_ip_header = req.Header("X-Real-IP");
  const std::string_view real_ip = text::TrimSpace(real_ip_header);
  if (!real_ip.empty()) return std::string(real_ip);
  return peer;
}

}  // namespace quendal::http
