/*
 * Exchanges HTTP/1.1 messages over a blocking loopback socket and leaves the bytes open to the
 * test. BuildRequest makes the request text, Send writes it, and Read parses one response out of
 * buffer_, which Fill tops up from the socket. Bytes after a chunked or length-delimited response
 * stay in buffer_ for the next Read, so several responses can be read in turn on one connection.
 * Connect has to succeed before anything is sent or read; Fetch runs the whole sequence on a
 * connection of its own.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quendal::testing {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  // A value of blanks alone has no first character to keep and gives "".
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// A header sent with an empty value also gives ""; HasHeader tells the two cases apart.
std::string RawResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

// One entry per header line, in the order received; a comma-separated value is not split.
std::vector<std::string> RawResponse::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool RawResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

RawConnection::~RawConnection() { Close(); }

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  // The descriptor has one owner: without this the source's destructor would close the socket just
  // moved here.
  other.fd_ = -1;
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // On self-assignment Close would drop the very socket and bytes that are to be kept.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

bool RawConnection::Connect(uint16_t port) {
  // Also empties buffer_, so bytes left from an earlier connection are not parsed as part of the
  // next response.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  // With TCP_NODELAY small writes go out at once instead of waiting for earlier data to be
  // acknowledged, which matters when a test sends a request in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return true;
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the data, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Makes one successful recv of up to 16384 bytes, so callers loop until they have enough. False
// stands alike for end of stream, an error and the receive timeout.
bool RawConnection::Fill() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<RawResponse> RawConnection::Read(bool head) {
  size_t end;
  // Searches the whole buffer each time, because the blank line may arrive split over two reads.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  RawResponse res;
  size_t line_end = head_text.find("\r\n");
  res.status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters long and its code starts at index 9; atoi stops at the space
  // after the code.
  if (res.status_line.size() < 12) return std::nullopt;
  res.status = std::atoi(res.status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) res.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  // These answers end with their header block. A HEAD answer may still carry the Content-Length of
  // the GET body, and waiting for those bytes would block until the timeout. A 1xx answer is
  // returned by itself; the next Read gives the one after it.
  if (head || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) return res;
  if (SameName(res.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      // The size is hexadecimal and strtoul stops at the first other character: "1a;x" gives 26.
      size_t size = std::strtoul(buffer_.substr(0, le).c_str(), nullptr, 16);
      buffer_.erase(0, le + 2);
      // The 2 covers the line end after the chunk data. For a closing "0\r\n\r\n" it takes the
      // final blank line, so buffer_ then starts at the next response.
      while (buffer_.size() < size + 2) {
        if (!Fill()) return std::nullopt;
      }
      res.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return res;
    }
  }
  if (res.HasHeader("Content-Length")) {
    size_t length = std::strtoul(res.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return res;
  }
  // With neither chunks nor a length, the body runs until the connection ends.
  while (Fill()) {
  }
  res.body = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return res;
}

std::string RawConnection::ReadAll() {
  while (Fill()) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

bool RawConnection::PeerClosed() {
  // Bytes not yet handed out count as an open connection, without asking the socket.
  if (!buffer_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  // Gives the peer up to 5 seconds to close; silence for that long means false.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte in the socket, so a later Read still sees the whole response.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n <= 0;
}

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

// Headers from the caller win: a given Host, Content-Length or Transfer-Encoding is sent as it is,
// with no second one added, so a test can send a length that does not match the body. A POST or
// PUT with an empty body gets "Content-Length: 0".
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    if (SameName(k, "Host")) has_host = true;
    if (SameName(k, "Content-Length") || SameName(k, "Transfer-Encoding")) has_length = true;
  }
  if (!has_host) out += "Host: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

std::optional<RawResponse> Fetch(uint16_t port, const std::string& method, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
  RawConnection conn;
  if (!conn.Connect(port)) return std::nullopt;
  if (!conn.Send(BuildRequest(method, target, headers, body))) return std::nullopt;
  // Read cannot tell from the response that the request was HEAD, so it is told here.
  return conn.Read(method == "HEAD");
}

}  // namespace quendal::testing
