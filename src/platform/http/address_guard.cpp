/*
 * Decides whether a URL may be fetched and ties the connection to the addresses that were judged.
 * CheckPublicDestination takes the URL apart with libcurl, passes listed hosts without a pin, and
 * otherwise judges a literal or each resolved address through IPIsPrivateOrSpecial, which hands
 * the parsed bytes to the IPv4 or IPv6 block tests. GuardRequest applies this to the request's own
 * URL, then installs a callback that repeats it for a redirect target.
 */
#include "platform/http/address_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace quendal::http {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale and bytes above 0x7F
// stay as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IPv4IsPrivateOrSpecial(const std::array<uint8_t, 4>& a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  struct Block {
    uint32_t base;
    int bits;
  };
  static constexpr Block kBlocks[] = {
      {0x00000000, 8},   // 0.0.0.0/8 "this network"
      {0x0A000000, 8},   // 10/8
      {0x64400000, 10},  // 100.64/10 shared carrier-grade space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // 172.16/12
      {0xC0000000, 24},  // 192.0.0/24 protocol assignments
      {0xC0A80000, 16},  // 192.168/16
      {0xC6120000, 15},  // 198.18/15 benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved and broadcast
  };
  for (const Block& b : kBlocks) {
    const uint32_t mask = b.bits == 0 ? 0 : ~uint32_t{0} << (32 - b.bits);
    if ((v & mask) == b.base) return true;
  }
  return false;
}

bool IPv6IsPrivateOrSpecial(const std::array<uint8_t, 16>& a) {
  const bool first80_zero = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
  if (first80_zero && a[10] == 0xFF && a[11] == 0xFF) {  // IPv4-mapped
    return IPv4IsPrivateOrSpecial({a[12], a[13], a[14], a[15]});
  }
  if (first80_zero && a[10] == 0 && a[11] == 0) {  // ::, ::1 and the IPv4-compatible form
    if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1) return true;
    return IPv4IsPrivateOrSpecial({a[12], a[13], a[14], a[15]});
  }
  if ((a[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
  // The mask 0xC0 keeps the top two bits of the second byte, so fe80 to febf match here and fec0
  // to feff on the next line.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;  // fec0::/10 old site-local
  if (a[0] == 0xFF) return true;                           // multicast
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) {  // 64:ff9b::/96 NAT64
    return IPv4IsPrivateOrSpecial({a[12], a[13], a[14], a[15]});
  }
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Gives "" both for an absent part and for a failed call, so callers test for emptiness. libcurl
// allocates the text, which is why it is copied and then freed with curl_free.
std::string Part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || !text) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// Only the list entry is lower-cased here; `host` must already be lower case and without brackets,
// or nothing matches.
bool IsTrusted(const std::vector<TrustedHost>& trusted, const std::string& host, uint16_t port) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const TrustedHost& t) {
    return Lower(t.host) == host && (t.port == 0 || t.port == port);
  });
}

}  // namespace

bool IPIsPrivateOrSpecial(std::string_view ip) {
  std::string text(Trim(ip));
  // inet_pton does not accept the brackets that URLs put around IPv6 literals.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return IPv4IsPrivateOrSpecial(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return IPv6IsPrivateOrSpecial(v6);
  return true;
}

Result<DestinationCheck> CheckPublicDestination(std::string_view url, const std::vector<TrustedHost>& trusted,
                                                HostResolver resolve) {
  const std::string text(Trim(url));
  // A NUL inside the text would end the C string early, and libcurl would then parse a shorter URL
  // than the one given.
  if (text.empty() || text.find('\0') != std::string::npos) return Error{"bad address"};
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets a scheme unknown to libcurl through the parse, so that it gets
  // the more exact "scheme not allowed" below.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Error{"bad address"};
  }
  const std::string scheme = Lower(Part(handle.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Error{"scheme not allowed"};
  std::string host = Lower(Part(handle.get(), CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const std::size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  if (host.empty()) return Error{"no host"};
  // CURLU_DEFAULT_PORT fills in 80 or 443 when the URL names no port.
  const std::string port_text = Part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  int port_value = 0;
  for (char ch : port_text) {
    // The range test comes before each new digit, so at most 65535 is multiplied by ten and the
    // int cannot overflow.
    if (ch < '0' || ch > '9' || port_value > 65535) return Error{"bad port"};
    port_value = port_value * 10 + (ch - '0');
  }
  if (port_value <= 0 || port_value > 65535) return Error{"bad port"};
  DestinationCheck check{.host = host, .port = static_cast<uint16_t>(port_value), .pin = std::nullopt};
  // Leaves before the localhost rule and any lookup, with the pin still unset, so a listed
  // "localhost" passes.
  if (IsTrusted(trusted, host, check.port)) return check;

  if (host == "localhost" || host.ends_with(".localhost")) return Error{"private host"};
  std::vector<std::string> addresses;
  unsigned char probe[16];
  // A literal is its own single address and needs no lookup. The probe bytes are not used again;
  // 16 of them hold either family.
  if (inet_pton(AF_INET, host.c_str(), probe) == 1 || inet_pton(AF_INET6, host.c_str(), probe) == 1) {
    addresses.push_back(host);
  } else {
    auto resolved = resolve(host);
    if (!resolved || resolved->empty()) return Error{"host does not resolve"};
    addresses = std::move(*resolved);
  }
  for (const std::string& address : addresses) {
    if (IPIsPrivateOrSpecial(address)) return Error{"private address " + address};
  }
  // The list just judged is itself moved into the pin, so it must not be read after this line.
  check.pin = AddressPin{.host = "", .port = 0, .addresses = std::move(addresses)};
  return check;
}

Status GuardRequest(ClientRequest& request, std::vector<TrustedHost> trusted, HostResolver resolve) {
  auto first = CheckPublicDestination(request.url, trusted, resolve);
  if (!first) return first.error();
  request.pin = first->pin;
  // The callback can run after this function has returned, so it owns the list. The move has to
  // follow the first check, which still reads `trusted`.
  request.redirect_pin = [trusted = std::move(trusted), resolve](const std::string& target)
      -> Result<std::optional<AddressPin>> {
    auto next = CheckPublicDestination(target, trusted, resolve);
    if (!next) return Error{"redirect refused: " + next.error().message};
    return next->pin;
  };
  return Status::Ok();
}

}  // namespace quendal::http
