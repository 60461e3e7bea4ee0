// One WebSocket of the relay: a publisher, whose text frames go to every
// subscriber, or a subscriber, which receives them. Everything a session
// does runs on its connection's strand.
#pragma once

#include <deque>

#include "beast.h"
#include "subscriber_set.h"

namespace quendal::relay {

enum class Role { kPublisher, kSubscriber };

class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(beast::tcp_stream&& stream, Role role, SubscriberSet& subscribers);

  // Completes the handshake of the upgrade request read by the HTTP session.
  void Run(http::request<http::string_body> request);

  // Queues a frame for this subscriber; safe from any thread.
  void Send(Frame frame);

 private:
  void OnAccept(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, std::size_t bytes);
  void OnSend(Frame frame);
  void OnWrite(beast::error_code ec, std::size_t bytes);

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Frame> queue_;  // front: the frame being written
  const Role role_;
  SubscriberSet& subscribers_;
  bool open_ = false;
};

}  // namespace quendal::relay
