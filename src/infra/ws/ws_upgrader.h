// The settings with which both WebSocket endpoints upgrade a request: small
// read and write buffers (an idle socket should cost little), no
// subprotocols, no compression, and an origin rule per endpoint. The time
// limits of the handshake and of an idle socket (with protocol pings, which
// browsers answer by themselves) are the HTTP server's
// (http::kWebSocketHandshakeTimeout, http::kWebSocketIdleTimeout).
#pragma once

#include <cstddef>

#include "platform/http/http_types.h"

namespace quendal {

struct WSUpgrader {
  static constexpr std::size_t kReadBufferBytes = 1024;
  static constexpr std::size_t kWriteBufferBytes = 1024;

  // The upgrader sets no rule of its own for a visitor's Origin (the widget
  // runs on other sites): the visitor handler checks it against the allowed
  // domains of the visitor's site.
  static bool VisitorOriginAllowed(const http::Request&) { return true; }

  // The agent endpoint, authenticated by the login cookie, accepts a request
  // without an Origin header, or one whose Origin names the request's Host
  // (host and port, ASCII case ignored). Refused requests get status 403.
  static bool AgentOriginAllowed(const http::Request& req);
};

}  // namespace quendal
