// One keep-alive HTTP/1.1 client connection over a blocking socket, used by
// one thread. Every connect, read and write gives up after kIoTimeout.
//
// Only what the widget's answers use is understood: a body of Content-Length
// bytes, or none (304, 204, or no length on a keep-alive answer). A chunked
// answer is an error, so that a server that stops sending lengths shows up
// as wrong answers rather than as fast ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quendal::widgetload {

inline constexpr std::chrono::seconds kIoTimeout{10};
// An answer's head larger than this is an error.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Bytes asked of the socket per read.
inline constexpr std::size_t kReadChunk = 64 * 1024;

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers, without the blank line
  std::string body;
  bool keep_alive = true;  // false when the server said "Connection: close"

  // The value of the first header `name` (any case), spaces trimmed.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Exchange {
  std::optional<HttpReply> reply;  // unset on failure
  std::string error;               // why it failed
  bool reconnected = false;        // a new connection was opened for it
};

class HttpConn {
 public:
  HttpConn(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  ~HttpConn() { Close(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Opens the connection when it is not open (its first use, or after the
  // server closed it or an error), sends `request` whole and reads one
  // answer. On failure the connection is closed; the next call opens anew.
  Exchange Send(std::string_view request);

  // Opens the connection now, so that connects are not timed. Empty on
  // success, else why not.
  std::string Open();

  void Close();

 private:
  bool ReadMore(std::string& error);

  std::string host_;
  uint16_t port_;
  int fd_ = -1;
  std::string in_;  // bytes read past the last answer
  std::unique_ptr<char[]> scratch_;  // kReadChunk bytes, for each read
};

// "host:port" split; nothing when it is not of that form.
std::optional<std::pair<std::string, uint16_t>> ParseHostPort(std::string_view text);

}  // namespace quendal::widgetload
