// The HTTP/1.1 server: asynchronous I/O on a few threads, handlers on a pool
// of their own so that a handler blocked on the database never stalls other
// connections, keep-alive, per-route body caps, and a WebSocket upgrade hook.
//
// Every wait on a peer has a time limit (the constants below, which
// ServerOptions takes as defaults): a peer that stops sending or reading is
// disconnected, so silent sockets cannot pile up until the process runs out
// of descriptors. When it runs out all the same, the accept loop pauses and
// tries again later instead of spinning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal::http {

// A request head fits in max_header_bytes, which a live client sends in one
// go; a peer that has not finished its head by then is only holding the
// connection. Counted from the connection's start, or from the first byte
// of a kept-alive connection's next request.
inline constexpr std::chrono::seconds kHeadReadTimeout{20};
// How long a kept-alive connection waits for its next request. Browsers
// open a new connection when an idle one has been closed.
inline constexpr std::chrono::seconds kKeepAliveIdleTimeout{60};
// A body must keep up an average of kBodyMinBytesPerSecond, with
// kBodyReadGrace of slack: each byte received moves the deadline on. A
// phone on a poor link sends many times faster; a peer that trickles bytes
// to hold a connection (or a spool file) open does not.
inline constexpr std::chrono::seconds kBodyReadGrace{20};
inline constexpr std::size_t kBodyMinBytesPerSecond = 2048;
// One write of an answer (one chunk of a file): a peer that has stopped
// reading is cut once its buffers have stayed full this long.
inline constexpr std::chrono::seconds kWriteTimeout{60};
// The WebSocket's opening answer and its closing handshake.
inline constexpr std::chrono::seconds kWebSocketHandshakeTimeout{20};
// A WebSocket from which nothing has arrived for half this long is sent a
// protocol ping; when nothing (not even the pong) arrives by its end, the
// connection is closed. Browsers answer pings by themselves, so an idle
// but living page stays connected.
inline constexpr std::chrono::seconds kWebSocketIdleTimeout{60};
// Request bodies written to spool files at once, across all connections,
// when the caller sets no bound of its own. A request that would go over it
// gets 503 before any byte of it is written.
inline constexpr std::uint64_t kDefaultMaxSpooledBytes = std::uint64_t{256} << 20;
// When accepting fails for want of descriptors (or memory), the loop waits
// before trying again, doubling the wait from the first to the last bound
// while the shortage lasts.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffLast{1000};

struct ServerOptions {
  std::string host = "0.0.0.0";
  uint16_t port = 8020;          // 0 picks a free port (see Server::Port)
  unsigned io_threads = 0;       // 0: one per core
  unsigned handler_threads = 0;  // 0: four per core, at least 16
  std::size_t max_header_bytes = 64 * 1024;  // beyond it: 431
  // The body rule of a request, asked once its head is read; without it
  // every body is capped at 1 MiB and kept in memory. A spooled body's file
  // is removed when the handler returns.
  std::function<BodyRule(const Request&)> body_rule;
  // Wraps the handler that writes the server's own error answers (400, 413,
  // 431, 500, 503) and the refusals of a body rule's admission check, so
  // that they pass the same outer layers as every other answer.
  Middleware wrap_errors;
  // Time limits (tests shorten them).
  std::chrono::milliseconds head_timeout = kHeadReadTimeout;
  std::chrono::milliseconds keep_alive_timeout = kKeepAliveIdleTimeout;
  std::chrono::milliseconds body_grace = kBodyReadGrace;
  std::size_t body_min_bytes_per_second = kBodyMinBytesPerSecond;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::chrono::milliseconds websocket_handshake_timeout = kWebSocketHandshakeTimeout;
  std::chrono::milliseconds websocket_idle_timeout = kWebSocketIdleTimeout;
  std::chrono::milliseconds accept_backoff_first = kAcceptBackoffFirst;
  std::chrono::milliseconds accept_backoff_last = kAcceptBackoffLast;
  // The bound on bytes spooled at once; a request reserves its declared
  // length, or its route's cap when the length is not declared.
  std::uint64_t max_spooled_bytes = kDefaultMaxSpooledBytes;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error names the address.
  Status Listen();
  // The bound port (after Listen).
  uint16_t Port() const;
  // Serves until Stop(); runs the I/O threads and returns when they end.
  void Run();
  // Serves on background threads and returns at once.
  void Start();
  // Stops accepting, closes every connection and joins the threads.
  void Stop();

  struct Impl;  // defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quendal::http
