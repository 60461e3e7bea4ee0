/*
 * Sends requests and parses answers over one blocking socket. Send opens the socket if needed,
 * writes the request, then lets ReadMore append to in_ until the head and then the body are
 * complete. It removes just that answer from in_, so bytes beyond it stay for the next call. A
 * failure in the exchange closes the socket and empties in_, so a half-read answer can't be taken
 * for the start of a later one.
 */
#include "http_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quendal::widgetload {
namespace {

// Folds ASCII letters only, whatever the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Also drops a trailing carriage return.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  // Starting at the first line break skips the status line. The head has no final line break, so
  // the last header ends at the end of the string.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(Trim(line.substr(0, colon)), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, uint16_t>> ParseHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  const std::string_view digits = text.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(std::string(text.substr(0, colon)), static_cast<uint16_t>(port));
}

std::string HttpConn::Open() {
  if (fd_ >= 0) return "";
  in_.clear();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  // Takes a numeric IPv4 address only; a host name is not looked up.
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) return "not an IPv4 address: " + host_;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  timeval limit{};
  limit.tv_sec = kIoTimeout.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A blocking connect with SO_SNDTIMEO set gives up after that time.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is built before close, which may change errno.
    const std::string error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return error;
  }
  // Stored only once connected, so fd_ >= 0 means an open connection and a failed attempt leaves
  // it at -1.
  fd_ = fd;
  return "";
}

void HttpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

bool HttpConn::ReadMore(std::string& error) {
  if (!scratch_) scratch_ = std::make_unique<char[]>(kReadChunk);
  ssize_t n;
  // A signal may interrupt recv before any data arrives; that is no failure, so the read is
  // repeated. A timeout is reported as an error.
  do {
    n = ::recv(fd_, scratch_.get(), kReadChunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    error = n == 0 ? "closed by the server" : std::string("read: ") + std::strerror(errno);
    return false;
  }
  in_.append(scratch_.get(), static_cast<std::size_t>(n));
  return true;
}

Exchange HttpConn::Send(std::string_view request) {
  Exchange out;
  if (fd_ < 0) {
    // Set before the attempt, so it stays true when Open fails.
    out.reconnected = true;
    if (std::string error = Open(); !error.empty()) {
      out.error = error;
      return out;
    }
  }
  auto fail = [&](std::string error) {
    Close();
    out.error = std::move(error);
    return out;
  };
  for (std::size_t sent = 0; sent < request.size();) {
    // A send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("write: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }

  std::size_t head_end;
  std::string error;
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so in_ can pass the limit by up to one chunk before this fails.
    if (in_.size() > kMaxHeadBytes) return fail("answer head too large");
    if (!ReadMore(error)) return fail(error);
  }
  HttpReply reply;
  reply.head = in_.substr(0, head_end);
  // The shortest head accepted is "HTTP/1.1 200", 12 characters, with the status digits at offsets
  // 9 to 11.
  if (!reply.head.starts_with("HTTP/1.1 ") || reply.head.size() < 12) return fail("not an HTTP/1.1 answer");
  const auto [end, ec] = std::from_chars(reply.head.data() + 9, reply.head.data() + 12, reply.status);
  if (ec != std::errc() || end != reply.head.data() + 12) return fail("no status code");
  if (const auto te = reply.Header("Transfer-Encoding"); te && !EqualsNoCase(*te, "identity")) {
    return fail("answer without a length (Transfer-Encoding: " + *te + ")");
  }
  std::size_t length = 0;
  if (const auto cl = reply.Header("Content-Length")) {
    // Parsing into an unsigned type refuses a minus sign, and a value too large for it is an error
    // as well.
    const auto [cl_end, cl_ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    if (cl->empty() || cl_ec != std::errc() || cl_end != cl->data() + cl->size()) return fail("bad Content-Length");
  }
  // These answers have no body even if a Content-Length is given; waiting for one would block
  // until the timeout.
  if (reply.status == 304 || reply.status == 204) length = 0;
  if (const auto conn = reply.Header("Connection"); conn && EqualsNoCase(*conn, "close")) reply.keep_alive = false;

  // Skips the four bytes of the blank line that ends the head.
  const std::size_t body_start = head_end + 4;
  while (in_.size() < body_start + length) {
    if (!ReadMore(error)) return fail(error);
  }
  reply.body.assign(in_, body_start, length);
  in_.erase(0, body_start + length);
  // Closed now, so the next Send opens a new connection instead of writing to one the server is
  // ending.
  if (!reply.keep_alive) Close();
  out.reply = std::move(reply);
  return out;
}

}  // namespace quendal::widgetload
