// Where the load goes and how sockets get there: the resolved address, the
// Host header, and the connect itself. On loopback every new socket takes
// the next source address of 127.0.0.1 .. 127.0.0.16, so that tens of
// thousands of sockets to one server port never run out of source ports.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "options.h"
#include "outcome.h"

namespace quendal::loadgen {

// Every socket of the load generator: bound to its worker's io_context
// directly, without a type-erased executor on the hot path.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class Connector {
 public:
  // Resolves host:port (blocking; done once, before the load starts).
  static Outcome<Connector> Resolve(const HostPort& where);

  Connector(const Connector& other);

  const std::string& host_header() const { return host_header_; }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

  // Opens `socket` and connects it. A refused, reset or timed-out attempt is
  // tried again a few times after a short pause. `done` runs on the
  // socket's executor; the caller keeps the socket alive until then.
  void AsyncConnect(Socket& socket, std::function<void(boost::beast::error_code)> done);

 private:
  Connector(boost::asio::ip::tcp::endpoint endpoint, std::string host_header);

  // The source address of the next socket; unspecified (let the system
  // choose) away from loopback.
  boost::asio::ip::address NextSource();

  boost::asio::ip::tcp::endpoint endpoint_;
  std::string host_header_;
  bool loopback_ = false;
  std::atomic<uint32_t> next_source_{0};
};

}  // namespace quendal::loadgen
