// The server's one outbound HTTP client (sign-on, AI endpoint, IM services,
// webhooks, update hub), on libcurl.
//
// Each call blocks only the calling thread and owns its own transfer, so any
// number of threads may call at once. TLS certificates and host names are
// always verified; only http and https are spoken, redirects included. The
// process environment's proxy variables are ignored: a proxy is used only when
// the request names one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/cancel.h"
#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal::http {

// Error texts that callers may compare against. Transport failures start
// with a fixed word: "timeout: ", "connection refused: ", "connect failed: ",
// "no such host: ", "no such proxy host: ", "tls failure: ", "proxy failure: ".
inline constexpr std::string_view kErrCanceled = "canceled";
inline constexpr std::string_view kErrBodyTooLarge = "response body too large";

// Asks for part of the answer: "bytes=first-" or "bytes=first-last".
struct ByteRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;  // inclusive; none: to the end
};

// Connects host:port to these addresses only, for this request: a caller that
// has checked where a name resolves connects to exactly what it checked, and
// the name is not looked up again. Other hosts (after a redirect) resolve as
// usual. Cannot be combined with a proxy, which would resolve the name itself.
struct AddressPin {
  std::string host;                    // "": the URL's host
  uint16_t port = 0;                   // 0: the URL's port (or its scheme's)
  std::vector<std::string> addresses;  // IPv4 or IPv6 literals, tried in order
};

// Sends the connections meant for host:port to another address and port. The
// URL, its Host header and the name the server's certificate must carry stay
// the URL's: for tests that stand a local service in for a public one.
struct ConnectTo {
  std::string host;     // as in the URL, without brackets
  uint16_t port = 0;    // the URL's port (443 for https without one)
  std::string address;  // an IP literal
  uint16_t to_port = 0;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;  // sent as given; no Content-Type is added for a body
  std::string body;

  // The whole exchange, redirects included; 0: no limit.
  std::chrono::milliseconds timeout{0};
  // Each connection's set-up (TCP, proxy and TLS handshakes); 0: libcurl's
  // default. The whole-exchange limit applies as well.
  std::chrono::milliseconds connect_timeout{0};
  // Most bytes of an answer body; a longer body is refused with
  // kErrBodyTooLarge as soon as it shows (Content-Length or the bytes read),
  // and nothing past the cap is kept or handed on. 0: no cap.
  uint64_t max_body_bytes = uint64_t{1} << 20;

  // Off: a 3xx answer is the result, Location and all. On: 301, 302, 303, 307
  // and 308 with a Location are followed, at most max_redirects times; 301,
  // 302 and 303 turn the request into a GET without body (HEAD stays HEAD),
  // 307 and 308 repeat it. Authorization and Cookie headers are dropped when
  // a redirect leaves the first URL's scheme, host and port.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the absolute target; an
  // error stops the request with that error.
  std::function<Status(const std::string& url)> redirect_guard;
  // Asked after redirect_guard for each redirect target: an error stops the
  // request; a pin connects that hop (and the ones after it, until the next
  // answer) to exactly its addresses; none resolves the target as usual.
  std::function<Result<std::optional<AddressPin>>(const std::string& url)> redirect_pin;

  // "http://", "https://", "socks5://" or "socks5h://" address of a proxy,
  // "" for none. socks5 is taken as socks5h: names resolve at the proxy.
  std::string proxy;
  std::optional<ByteRange> range;
  // Checked throughout the transfer; once cancelled the call ends promptly
  // with kErrCanceled.
  CancelToken cancel;
  std::optional<AddressPin> pin;
  // Connection redirections, each for one host and port; not with a proxy.
  std::vector<ConnectTo> connect_to;
  // A PEM file of the certificate authorities to trust in place of the
  // system's; "" for the system's. Verification stays on either way.
  std::string ca_file;
};

struct ClientResponse {
  int status = 0;
  Headers headers;            // of the final answer; names compare without case
  std::string body;           // empty for Stream()
  std::string effective_url;  // the URL that gave the final answer
};

// Sends the request and reads the whole answer. Any HTTP status is a
// response; an error is a transport failure, a refused body, a cancellation
// or a request that cannot be sent (bad URL, method, header or proxy).
Result<ClientResponse> Send(const ClientRequest& request);

// Receives the body of a streamed answer.
struct BodySink {
  // Called once with the final answer's status, headers and URL before any
  // body byte (also when the body is empty). An error stops the transfer and
  // is returned. May be empty.
  std::function<Status(const ClientResponse& head)> on_head;
  // Called with each piece of the body, in order. An error stops the
  // transfer and is returned.
  std::function<Status(std::string_view bytes)> on_data;
};

// As Send, but hands the body to `sink` as it arrives instead of keeping it.
// The cap counts the bytes handed on: the sink never sees more than the cap.
Result<ClientResponse> Stream(const ClientRequest& request, const BodySink& sink);

// The addresses a host name resolves to (getaddrinfo, IPv4 and IPv6), as
// numeric texts without duplicates; an address literal (brackets allowed)
// resolves to itself. An error when the lookup fails or gives nothing.
Result<std::vector<std::string>> ResolveHost(std::string_view host);

}  // namespace quendal::http
