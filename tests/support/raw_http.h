// A blocking HTTP/1.1 client over a plain socket, for tests that need to see
// exactly what the server puts on the wire (or to send what no library would).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendal::testing {

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (names compare without case), "" when absent.
  std::string Header(const std::string& name) const;
  std::vector<std::string> HeaderValues(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Connects to 127.0.0.1:port; false on failure.
  bool Connect(uint16_t port);
  bool Send(const std::string& bytes);
  // Reads one response. For HEAD requests pass head=true (no body follows).
  // nullopt when the connection closed or the answer is malformed.
  std::optional<RawResponse> Read(bool head = false);
  // Reads until the peer closes; gives everything read.
  std::string ReadAll();
  // True when the peer has closed (a read gives end of file or a reset).
  bool PeerClosed();
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill();  // reads more bytes into buffer_
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection: "GET /x HTTP/1.1" etc. with Host added.
std::optional<RawResponse> Fetch(uint16_t port, const std::string& method, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 const std::string& body = "");

// The request text for a method and target with the given headers and body.
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = "");

}  // namespace quendal::testing
