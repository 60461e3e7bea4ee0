/*
 * Turns a host and port into one endpoint and connects sockets to it, trying again after failures
 * that may pass. AsyncConnect starts a ConnectOp, which its own queued handlers keep alive:
 * Attempt opens, binds and connects, and Finished either schedules another Attempt or hands the
 * last result to the caller. The operation refers to the socket and the Connector without owning
 * them, so both must outlive it.
 */
#include "connector.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace quendal::loadgen {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::beast::error_code;

constexpr int kConnectAttempts = 5;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr uint32_t kLoopbackSources = 16;

// Errors that may pass by themselves. EADDRNOTAVAIL is among them because a connect can get it
// when a source address has no free port left, and the next attempt draws another address.
bool Retryable(const error_code& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::timed_out ||
         ec == net::error::try_again ||
         ec == net::error::address_in_use || ec == net::error::no_buffer_space ||
         ec == error_code(EADDRNOTAVAIL, boost::system::system_category());
}

// One connect with its retries and its own timeout.
struct ConnectOp : std::enable_shared_from_this<ConnectOp> {
  ConnectOp(Socket& s, tcp::endpoint ep, std::function<net::ip::address()> source,
            std::function<void(error_code)> d)
      : socket(s), endpoint(std::move(ep)), next_source(std::move(source)), done(std::move(d)),
        timer(s.get_executor()) {}

  void Attempt() {
    ++attempts;
    timed_out = false;
    error_code ec;
    // A failed attempt leaves the socket open, and opening an open socket is an error.
    if (socket.is_open()) socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
      const net::ip::address source = next_source();
      if (!source.is_unspecified()) {
#ifdef IP_BIND_ADDRESS_NO_PORT
        // The port is chosen at connect time, per destination, so each
        // source address offers the whole ephemeral range.
        const int on = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#endif
        socket.bind(tcp::endpoint(source, 0), ec);
      }
    }
    if (ec) return Finished(ec);
    socket.set_option(tcp::no_delay(true), ec);
    auto self = shared_from_this();
    connecting = true;
    // The timer is shared by attempts and pauses, so the wait handler compares this number to
    // recognise a timeout that belongs to an earlier attempt.
    const int attempt = attempts;
    timer.expires_after(kConnectTimeout);
    timer.async_wait([self, attempt](error_code wait_ec) {
      // A timeout already queued when the connect finished must not touch
      // the socket any more.
      if (wait_ec || !self->connecting || self->attempts != attempt) return;
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
    socket.async_connect(endpoint, [self](error_code connect_ec) {
      self->connecting = false;
      self->timer.cancel();
      // The timeout's cancel surfaces as operation_aborted, which Retryable refuses; as timed_out
      // the attempt can be repeated. A cancel from elsewhere keeps its code and ends the
      // operation.
      if (self->timed_out && connect_ec == net::error::operation_aborted) connect_ec = net::error::timed_out;
      self->Finished(connect_ec);
    });
  }

  void Finished(error_code ec) {
    if (ec && Retryable(ec) && attempts < kConnectAttempts) {
      auto self = shared_from_this();
      // The pause doubles: 50, 100, 200 and 400 ms after attempts 1 to 4. A fifth failure goes to
      // the caller.
      timer.expires_after(std::chrono::milliseconds(50 << (attempts - 1)));
      timer.async_wait([self](error_code) { self->Attempt(); });
      return;
    }
    done(ec);
  }

  Socket& socket;
  tcp::endpoint endpoint;
  std::function<net::ip::address()> next_source;
  std::function<void(error_code)> done;
  net::steady_timer timer;
  int attempts = 0;
  bool connecting = false;
  bool timed_out = false;
};

}  // namespace

Outcome<Connector> Connector::Resolve(const HostPort& where) {
  net::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  const auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
  if (ec || results.empty()) return Failure{"cannot resolve " + where.host + ": " + ec.message()};
  // IPv4 first: the loopback source spreading works on IPv4 addresses.
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  return Connector(chosen, where.host + ":" + std::to_string(where.port));
}

Connector::Connector(tcp::endpoint endpoint, std::string host_header)
    : endpoint_(std::move(endpoint)), host_header_(std::move(host_header)) {
  const auto a = endpoint_.address();
  loopback_ = a.is_v4() && (a.to_v4().to_uint() >> 24) == 127;
}

// Written out because std::atomic cannot be copied; the copy starts its own rotation at 127.0.0.1.
Connector::Connector(const Connector& other)
    : endpoint_(other.endpoint_), host_header_(other.host_header_), loopback_(other.loopback_) {}

net::ip::address Connector::NextSource() {
  if (!loopback_) return {};
  const uint32_t n = next_source_.fetch_add(1, std::memory_order_relaxed) % kLoopbackSources;
  return net::ip::address_v4((127u << 24) | (1u + n));
}

void Connector::AsyncConnect(Socket& socket, std::function<void(error_code)> done) {
  auto op = std::make_shared<ConnectOp>(socket, endpoint_, [this] { return NextSource(); }, std::move(done));
  op->Attempt();
}

}  // namespace quendal::loadgen
