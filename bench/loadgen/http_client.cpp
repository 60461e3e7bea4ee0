/*
 * Sends queued POSTs over a limited set of reusable connections. Post queues a call and Pump pairs
 * waiting calls with idle connections, then opens more if needed. A connection that has just
 * connected or ended a call passes through Finished, which keeps or closes it and pumps again. The
 * counters and queues have no lock, so everything must run on the one worker's thread.
 */
#include "http_client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <utility>

namespace quendal::loadgen {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using beast::error_code;

constexpr auto kCallTimeout = std::chrono::seconds(30);

}  // namespace

// One keep-alive connection; runs one call at a time.
class HttpPool::Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Finish = std::function<void(const std::shared_ptr<Conn>&, HttpAnswer&, bool reusable)>;

  explicit Conn(Worker& worker) : stream_(worker.io().get_executor()) {}

  Socket& socket() { return stream_.socket(); }

  // The request, response and buffer are members because the asynchronous operations use them
  // after this returns. The connection must be idle, since a second call would overwrite them.
  void Run(Call call, const std::string& host, Finish finish) {
    done_ = std::move(call.done);
    finish_ = std::move(finish);
    req_ = {};
    req_.method(http::verb::post);
    req_.target(call.target);
    req_.version(11);
    req_.set(http::field::host, host);
    req_.set(http::field::user_agent, "quendal-loadgen");
    req_.set(http::field::content_type, "application/json");
    req_.keep_alive(true);
    req_.body() = std::move(call.body);
    req_.prepare_payload();
    answer_ = {};
    answer_.written_ns = NowNs();
    // Set once per call, so writing the request and reading the answer share the 30 seconds.
    stream_.expires_after(kCallTimeout);
    auto self = shared_from_this();
    http::async_write(stream_, req_, [self](error_code ec, std::size_t) {
      if (ec) return self->End(ec, false);
      self->res_ = {};
      http::async_read(self->stream_, self->buffer_, self->res_, [self](error_code read_ec, std::size_t) {
        if (read_ec) return self->End(read_ec, false);
        self->answer_.status = self->res_.result_int();
        self->answer_.body = std::move(self->res_.body());
        self->End({}, self->res_.keep_alive());
      });
    });
  }

  void Close() {
    error_code ignored;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  // Moves the call's state into locals first, because finish can pump the queue and start the next
  // Run on this same connection, which overwrites the members.
  void End(error_code ec, bool reusable) {
    stream_.expires_never();
    answer_.error = ec;
    HttpAnswer answer = std::move(answer_);
    Done done = std::move(done_);
    Finish finish = std::move(finish_);
    // The connection goes back first, so a call made from `done` can reuse it.
    finish(shared_from_this(), answer, reusable);
    if (done) done(answer);
  }

  beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  HttpAnswer answer_;
  Done done_;
  Finish finish_;
};

HttpPool::HttpPool(Worker& worker, Connector& connector, std::size_t max_connections)
    : worker_(worker), connector_(connector), max_(max_connections < 1 ? 1 : max_connections), alive_(std::make_shared<bool>(true)) {}

// Callbacks still in flight share this flag and leave the pool alone once it is false. A call
// already running still gets its done, which the connection itself holds.
HttpPool::~HttpPool() { *alive_ = false; }

void HttpPool::Post(std::string target, std::string body, Done done) {
  waiting_.push_back(Call{std::move(target), std::move(body), std::move(done)});
  Pump();
}

// Calls leave in the order they came, on the most recently used connection. New connections open
// only for calls that no opening one will cover: with 5 waiting, 2 opening, 2 in total and a limit
// of 4, two more open.
void HttpPool::Pump() {
  while (!waiting_.empty() && !idle_.empty()) {
    std::shared_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    Call call = std::move(waiting_.front());
    waiting_.pop_front();
    std::shared_ptr<bool> alive = alive_;
    conn->Run(std::move(call), connector_.host_header(),
              [this, alive](const std::shared_ptr<Conn>& c, HttpAnswer&, bool reusable) {
                if (*alive) Finished(c, reusable);
              });
  }
  while (!closing_ && waiting_.size() > connecting_ && total_ < max_) OpenConnection();
}

void HttpPool::OpenConnection() {
  // Counted before the connect starts, so that connections still opening count towards the limit.
  ++total_;
  ++connecting_;
  auto conn = std::make_shared<Conn>(worker_);
  std::shared_ptr<bool> alive = alive_;
  // Capturing conn keeps its socket alive until the connect has ended, as AsyncConnect requires.
  connector_.AsyncConnect(conn->socket(), [this, alive, conn](error_code ec) {
    if (*alive) Connected(conn, ec);
  });
}

void HttpPool::Connected(const std::shared_ptr<Conn>& conn, error_code ec) {
  --connecting_;
  if (!ec) return Finished(conn, true);
  --total_;
  // Nothing can carry the calls when no connection is left: they all fail;
  // otherwise the oldest one does, and the rest wait for the others.
  std::size_t failing = total_ == 0 ? waiting_.size() : std::min<std::size_t>(1, waiting_.size());
  while (failing-- > 0) {
    Call call = std::move(waiting_.front());
    waiting_.pop_front();
    HttpAnswer answer;
    answer.error = ec;
    // Nothing was written, so the time of the failure stands in.
    answer.written_ns = NowNs();
    if (call.done) call.done(answer);
  }
  Pump();
}

void HttpPool::Finished(const std::shared_ptr<Conn>& conn, bool reusable) {
  // Connections that were busy or opening when CloseIdle ran are closed here.
  if (!reusable || closing_) {
    conn->Close();
    --total_;
  } else {
    idle_.push_back(conn);
  }
  Pump();
}

void HttpPool::CloseIdle() {
  // Set first, so that later passes through Pump open no connection.
  closing_ = true;
  for (auto& conn : idle_) {
    conn->Close();
    --total_;
  }
  idle_.clear();
}

}  // namespace quendal::loadgen
