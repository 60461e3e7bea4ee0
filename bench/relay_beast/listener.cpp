/*
 * Opens a listening TCP socket and starts an HttpSession for each connection it accepts. Listen
 * has to succeed before Run, which begins a chain where each OnAccept asks for the next accept, so
 * one is pending at a time. The pending accept holds a shared_ptr to the listener, which must
 * therefore be owned by one.
 */
#include "listener.h"

#include <cstdio>

#include "http_session.h"

namespace quendal::relay {

Listener::Listener(IoPool& pool, SubscriberSet& subscribers)
    : pool_(pool), acceptor_(pool.first()), subscribers_(subscribers) {}

std::optional<std::string> Listener::Listen(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return "open: " + ec.message();
  // Has to come before bind; it lets a restarted relay take the port while old connections still
  // linger in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return "set_option: " + ec.message();
  acceptor_.bind(endpoint, ec);
  if (ec) return "bind: " + ec.message();
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "listen: " + ec.message();
  return std::nullopt;
}

unsigned short Listener::port() const {
  beast::error_code ec;
  const tcp::endpoint local = acceptor_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void Listener::Run() { DoAccept(); }

void Listener::DoAccept() {
  // The strand is picked before the connection arrives and becomes the new socket's executor.
  // OnAccept itself still runs on the pool's first context.
  acceptor_.async_accept(net::make_strand(pool_.next()),
                         beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  // Closing or cancelling the acceptor ends the chain here. Other errors are printed, and
  // accepting goes on.
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
  } else {
    // Frames leave at once, as the chat server sends them.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), subscribers_)->Run();
  }
  DoAccept();
}

}  // namespace quendal::relay
