// The outbound address guard: decides whether the server may connect to an
// address that came from outside (a webhook the owner typed, a download
// address the update hub handed out), and pins the connection to exactly the
// addresses it checked, so that a second name lookup cannot rebind the host
// to an internal service.
//
// Thread safety: pure functions apart from the name lookup, which runs on the
// calling thread. Errors: CheckPublicDestination reports a refusal as an
// error whose text names the reason; callers map it to their own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/result.h"

namespace quendal::http {

// True for every address the server must not reach on an outside party's
// word: loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared
// carrier-grade space (100.64/10), 0.0.0.0/8 and ::, link-local (169.254/16,
// fe80::/10), multicast, broadcast and the other reserved IPv4 blocks. An IPv4
// address written in IPv6 form (::ffff:a.b.c.d, or the IPv4-compatible
// ::a.b.c.d) is judged as the IPv4 address. A text that is no address
// literal is true as well: what cannot be judged is refused.
bool IPIsPrivateOrSpecial(std::string_view ip);

// A destination that passes without an address check: the host (lower case,
// no brackets) on any port, or only on `port` when it is not 0.
struct TrustedHost {
  std::string host{};
  uint16_t port = 0;
};

// The resolver the guard uses; tests substitute their own.
using HostResolver = Result<std::vector<std::string>> (*)(std::string_view host);

struct DestinationCheck {
  std::string host{};  // lower case, without brackets
  uint16_t port = 0;
  // The addresses to connect to; none for a trusted host (resolved as usual).
  std::optional<AddressPin> pin{};
};

// Judges an absolute http or https address. A trusted host passes as it is.
// Any other host must be a public address literal, or a name whose every
// address is public; "localhost" and names ending in ".localhost" never pass.
// On success the result pins the URL's host and port to the checked
// addresses (see ClientRequest::pin).
Result<DestinationCheck> CheckPublicDestination(std::string_view url, const std::vector<TrustedHost>& trusted,
                                                HostResolver resolve = &ResolveHost);

// Sets `request` up so that its first address and every redirect target pass
// CheckPublicDestination, each hop connecting to the addresses checked for it.
// Fails (without touching the request) when the first address is refused.
Status GuardRequest(ClientRequest& request, std::vector<TrustedHost> trusted, HostResolver resolve = &ResolveHost);

}  // namespace quendal::http
