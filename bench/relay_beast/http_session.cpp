#include "http_session.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "relay_session.h"

namespace quendal::relay {
namespace {

// The role a request path asks for; the query, if any, plays no part.
std::optional<Role> RoleOfTarget(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target == "/pub") return Role::kPublisher;
  if (target == "/sub") return Role::kSubscriber;
  return std::nullopt;
}

}  // namespace

HttpSession::HttpSession(tcp::socket&& socket, SubscriberSet& subscribers)
    : stream_(std::move(socket)), subscribers_(subscribers) {}

void HttpSession::Run() {
  // The accept ran on the listener's thread; from here on the connection's
  // strand runs everything.
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::DoRead, shared_from_this()));
}

void HttpSession::DoRead() {
  stream_.expires_after(std::chrono::seconds(30));
  http::async_read(stream_, buffer_, request_, beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
}

void HttpSession::OnRead(beast::error_code ec, std::size_t) {
  if (ec) return;  // the peer left or sent no valid request in time
  const beast::string_view target = request_.target();
  const std::optional<Role> role = RoleOfTarget(std::string_view(target.data(), target.size()));
  if (!role) return Refuse(http::status::not_found);
  if (!websocket::is_upgrade(request_)) return Refuse(http::status::upgrade_required);
  std::make_shared<RelaySession>(std::move(stream_), *role, subscribers_)->Run(std::move(request_));
}

void HttpSession::Refuse(http::status status) {
  response_ = http::response<http::string_body>(status, request_.version());
  response_.set(http::field::content_type, "text/plain");
  if (status == http::status::upgrade_required) response_.set(http::field::upgrade, "websocket");
  response_.keep_alive(false);
  response_.body() = std::string(http::obsolete_reason(status)) + "\n";
  response_.prepare_payload();
  http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

}  // namespace quendal::relay
