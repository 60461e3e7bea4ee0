// The HTTP/1.1 server: asynchronous I/O on a few threads, handlers on a pool
// of their own so that a handler blocked on the database never stalls other
// connections, keep-alive, per-route body caps, and a WebSocket upgrade hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal::http {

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
  // 431, 500), so that they pass the same outer layers as every other answer.
  Middleware wrap_errors;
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
