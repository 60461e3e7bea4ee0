// A new connection until its WebSocket upgrade: reads one HTTP request and
// hands the stream to a publisher (/pub) or subscriber (/sub) session; any
// other request gets an error answer and the connection is closed.
#pragma once

#include "beast.h"
#include "subscriber_set.h"

namespace quendal::relay {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, SubscriberSet& subscribers);
  void Run();

 private:
  void DoRead();
  void OnRead(beast::error_code ec, std::size_t bytes);
  void Refuse(http::status status);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  SubscriberSet& subscribers_;
};

}  // namespace quendal::relay
