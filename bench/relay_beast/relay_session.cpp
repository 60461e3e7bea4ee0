#include "relay_session.h"

namespace quendal::relay {

RelaySession::RelaySession(beast::tcp_stream&& stream, Role role, SubscriberSet& subscribers)
    : ws_(std::move(stream)), role_(role), subscribers_(subscribers) {}

void RelaySession::Run(http::request<http::string_body> request) {
  // The WebSocket keeps its own time limits from here on.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  websocket::permessage_deflate deflate;
  deflate.server_enable = false;
  ws_.set_option(deflate);
  ws_.async_accept(request, beast::bind_front_handler(&RelaySession::OnAccept, shared_from_this()));
}

void RelaySession::OnAccept(beast::error_code ec) {
  if (ec) return;
  open_ = true;
  ws_.text(true);
  if (role_ == Role::kSubscriber) subscribers_.Add(shared_from_this());
  DoRead();
}

void RelaySession::DoRead() {
  ws_.async_read(buffer_, beast::bind_front_handler(&RelaySession::OnRead, shared_from_this()));
}

void RelaySession::OnRead(beast::error_code ec, std::size_t) {
  if (ec) {
    open_ = false;
    if (role_ == Role::kSubscriber) subscribers_.Remove(this);
    return;
  }
  // A subscriber's own frames are read only to keep the connection going.
  if (role_ == Role::kPublisher && ws_.got_text()) {
    const Frame frame = std::make_shared<const std::string>(beast::buffers_to_string(buffer_.data()));
    const auto subscribers = subscribers_.Snapshot();
    for (const auto& subscriber : *subscribers) subscriber->Send(frame);
  }
  buffer_.consume(buffer_.size());
  DoRead();
}

void RelaySession::Send(Frame frame) {
  net::post(ws_.get_executor(), beast::bind_front_handler(&RelaySession::OnSend, shared_from_this(), std::move(frame)));
}

void RelaySession::OnSend(Frame frame) {
  if (!open_) return;
  queue_.push_back(std::move(frame));
  if (queue_.size() > 1) return;  // a write is in flight; OnWrite goes on
  ws_.async_write(net::buffer(*queue_.front()), beast::bind_front_handler(&RelaySession::OnWrite, shared_from_this()));
}

void RelaySession::OnWrite(beast::error_code ec, std::size_t) {
  if (ec) {
    // The pending read fails as well and takes the session out of the set.
    open_ = false;
    queue_.clear();
    beast::get_lowest_layer(ws_).close();
    return;
  }
  queue_.pop_front();
  if (queue_.empty()) return;
  ws_.async_write(net::buffer(*queue_.front()), beast::bind_front_handler(&RelaySession::OnWrite, shared_from_this()));
}

}  // namespace quendal::relay
