// HTTP/1.1 POSTs of JSON over a pool of keep-alive connections, all on one
// worker's thread. A call waits for a free connection; the pool opens more,
// up to its limit, while calls are waiting.
#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "connector.h"
#include "io_pool.h"

namespace quendal::loadgen {

struct HttpAnswer {
  boost::beast::error_code error;  // set when no answer came
  unsigned status = 0;
  std::string body;
  int64_t written_ns = 0;  // when the request began to be written
};

class HttpPool {
 public:
  using Done = std::function<void(HttpAnswer&)>;

  // At most `max_connections` connections. Connects are not paced here:
  // set-up calls take a pacer slot for the whole call instead.
  HttpPool(Worker& worker, Connector& connector, std::size_t max_connections);
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // POSTs `body` (JSON) to `target`; `done` runs on the worker's thread.
  // Call on the worker's thread.
  void Post(std::string target, std::string body, Done done);

  // Closes the idle connections (busy ones close when their call ends).
  void CloseIdle();

 private:
  class Conn;
  struct Call {
    std::string target;
    std::string body;
    Done done;
  };

  void Pump();
  void OpenConnection();
  void Connected(const std::shared_ptr<Conn>& conn, boost::beast::error_code ec);
  void Finished(const std::shared_ptr<Conn>& conn, bool reusable);

  Worker& worker_;
  Connector& connector_;
  std::size_t max_;
  bool closing_ = false;
  std::size_t total_ = 0;       // open or opening
  std::size_t connecting_ = 0;  // opening
  std::deque<Call> waiting_;
  std::vector<std::shared_ptr<Conn>> idle_;
  std::shared_ptr<bool> alive_;  // lets connections outlive the pool safely
};

}  // namespace quendal::loadgen
