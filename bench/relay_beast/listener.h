// Accepts connections on one address, each on a strand of its own in the
// pool's next context.
#pragma once

#include <optional>
#include <string>

#include "beast.h"
#include "io_pool.h"
#include "subscriber_set.h"

namespace quendal::relay {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(IoPool& pool, SubscriberSet& subscribers);

  // Opens, binds and listens; gives the failed step and its cause, or
  // nothing once listening.
  std::optional<std::string> Listen(const tcp::endpoint& endpoint);
  // The port listened on (the one picked when 0 was asked for).
  unsigned short port() const;
  // Starts accepting; pending accepts keep the listener alive.
  void Run();

 private:
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);

  IoPool& pool_;
  tcp::acceptor acceptor_;
  SubscriberSet& subscribers_;
};

}  // namespace quendal::relay
