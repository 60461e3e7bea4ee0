#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <exception>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/http/mime.h"
#include "platform/http/url.h"

namespace quendal::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kFileChunkBytes = 64 * 1024;
// After the server's own refusal (413, 503), what it reads of the rest.
constexpr std::uint64_t kDrainBytes = 256 * 1024;
constexpr std::size_t kDrainChunkBytes = 64 * 1024;
// What a kept-alive connection's first read of its next request asks for.
constexpr std::size_t kIdleReadBytes = 4096;

// Header values must not carry line breaks onto the wire.
std::string HeaderSafe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string HttpNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string FormatRemote(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    }
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handler handler;
  Handler error_writer;  // writes the server's own error answers

  unsigned io_count = 1;
  // One I/O context per I/O thread, so that threads never contend for one
  // scheduler: the first also runs the acceptor, and accepted connections go
  // to the contexts in turn. Each context is kept running while it has no
  // connection. The others outlive the first: an accept pending on it at
  // shutdown holds a socket of the context it was meant for.
  std::vector<std::unique_ptr<net::io_context>> more_iocs;
  net::io_context ioc{1};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::size_t next_ioc = 0;  // touched only by the acceptor's handler
  std::unique_ptr<net::thread_pool> pool;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> io_threads;
  std::atomic<bool> stopped{false};
  std::mutex lifecycle_mutex;
  // The accept loop's pause while descriptors are short (acceptor's handler only).
  net::steady_timer accept_pause{ioc};
  std::chrono::milliseconds accept_backoff{0};  // 0: not pausing
  std::uint64_t accept_pauses = 0;              // pauses of the current shortage
  // Bytes of request bodies reserved for spool files now.
  std::atomic<std::uint64_t> spooled_bytes{0};
  Handler refusal_writer;  // passes an admission refusal through the outer layers

  // Reserves room for a spool file of `bytes`; false when the bound is reached.
  bool ReserveSpool(std::uint64_t bytes) {
    std::uint64_t current = spooled_bytes.load();
    do {
      if (bytes > options.max_spooled_bytes || current > options.max_spooled_bytes - bytes) return false;
    } while (!spooled_bytes.compare_exchange_weak(current, current + bytes));
    return true;
  }
  void ReleaseSpool(std::uint64_t bytes) { spooled_bytes.fetch_sub(bytes); }

  Impl(ServerOptions opts, Handler h) : options(std::move(opts)), handler(std::move(h)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    io_count = options.io_threads ? options.io_threads : cores;
    for (unsigned i = 1; i < io_count; ++i) more_iocs.push_back(std::make_unique<net::io_context>(1));
    keep_running.push_back(net::make_work_guard(ioc));
    for (auto& context : more_iocs) keep_running.push_back(net::make_work_guard(*context));
    unsigned handlers = options.handler_threads ? options.handler_threads : std::max(16u, cores * 4);
    pool = std::make_unique<net::thread_pool>(handlers);
    Handler base = [](Request&, Response& res) {
      const int status = res.status;
      PlainError(res, std::to_string(status) + " " + StatusText(status), status);
    };
    error_writer = options.wrap_errors ? options.wrap_errors(base) : base;
    Handler as_written = [](Request&, Response&) {};
    refusal_writer = options.wrap_errors ? options.wrap_errors(as_written) : as_written;
  }

  void DoAccept();
  // Handles a failed accept: true when the loop must not accept again at
  // once (shutdown, or a pause that restarts it); false to go on.
  bool AcceptFailed(const boost::system::error_code& ec);
  net::io_context& Context(std::size_t i) { return i == 0 ? ioc : *more_iocs[i - 1]; }
  // The context of the next accepted connection.
  net::io_context& NextContext() { return Context(next_ioc++ % io_count); }
};

namespace {

// One live WebSocket over a connection that a handler took over.
class WsSession final : public WebSocketConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, std::shared_ptr<WebSocketHandler> handler, net::thread_pool& pool,
            std::string remote)
      : ws_(std::move(stream)), handler_(std::move(handler)), pool_(pool), remote_(std::move(remote)) {}

  void Accept(bhttp::request<bhttp::string_body> req, Headers extra, const ServerOptions& options) {
    // The stream's own timer would cut a connection that is merely idle; the
    // WebSocket's limits (with pings) take over from it.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.websocket_handshake_timeout;
    limits.idle_timeout = options.websocket_idle_timeout;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
    ws_.read_message_max(handler_->max_message_bytes);
    ws_.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
      for (const auto& [name, value] : extra.All()) {
        if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Content-Type")) continue;
        res.insert(name, HeaderSafe(value));
      }
    }));
    upgrade_request_ = std::move(req);
    auto self = shared_from_this();
    ws_.async_accept(upgrade_request_, [self](beast::error_code ec) {
      // The request and the handshake's extra headers are done with: an
      // open connection keeps neither.
      self->upgrade_request_ = {};
      self->ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
      if (ec) return;  // the handshake failed: nothing was opened
      self->open_.store(true);
      net::post(self->pool_, [self] {
        if (self->handler_->on_open) self->RunGuarded([&] { self->handler_->on_open(self); });
        net::post(self->ws_.get_executor(), [self] { self->DoRead(); });
      });
    });
  }

  void SendText(std::string text, std::function<void(bool)> done) override {
    // A writer called back from a finished write is already on the
    // connection's I/O thread: its next frame joins the queue without a
    // round through the scheduler.
    if (OnIoThread()) {
      Enqueue(std::move(text), std::move(done));
      return;
    }
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, text = std::move(text), done = std::move(done)]() mutable {
      self->Enqueue(std::move(text), std::move(done));
    });
  }

  void Close() override {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      if (!self->open_.load() || self->closing_) return;
      self->closing_ = true;
      if (!self->writing_) self->DoClose();
    });
  }

  bool IsOpen() const override { return open_.load(); }
  const std::string& RemoteAddr() const override { return remote_; }

 private:
  struct Pending {
    std::string text;
    std::function<void(bool)> done;
  };

  template <class Fn>
  void RunGuarded(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Info(std::string("websocket handler error: ") + e.what());
    } catch (...) {
      log::Info("websocket handler error");
    }
  }

  // Each I/O context runs on one thread of its own, so a connection's
  // handlers never run at once: its context's executor orders them without
  // a strand.
  bool OnIoThread() {
    auto executor = ws_.get_executor();
    const auto* io = executor.target<net::io_context::executor_type>();
    return io != nullptr && io->running_in_this_thread();
  }

  // On the I/O thread.
  void Enqueue(std::string text, std::function<void(bool)> done) {
    if (!open_.load() || closing_) {
      if (done) net::post(pool_, [done = std::move(done)] { done(false); });
      return;
    }
    queue_.push_back({std::move(text), std::move(done)});
    if (!writing_) WriteNext();
  }

  // On the I/O thread. Empties the queue; storage grown for a burst is given
  // back, so that an idle connection holds none.
  void ResetQueue() {
    queue_.clear();
    queue_head_ = 0;
    if (queue_.capacity() > kIdleQueueSlots) std::vector<Pending>().swap(queue_);
  }

  // A message is read piece by piece through a small buffer of the
  // connection's own and gathered in message_, which is handed over whole:
  // an idle connection waits holding no buffer grown for the largest frame
  // it may ever read. The stream still refuses a message over the handler's
  // limit.
  void DoRead() {
    auto self = shared_from_this();
    ws_.async_read_some(net::buffer(chunk_), [self](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->Finish();
        return;
      }
      self->message_.append(self->chunk_.data(), n);
      if (!self->ws_.is_message_done()) {
        self->DoRead();
        return;
      }
      std::string message = std::exchange(self->message_, std::string());
      net::post(self->pool_, [self, message = std::move(message)]() mutable {
        if (self->handler_->on_message) {
          self->RunGuarded([&] { self->handler_->on_message(self, std::move(message)); });
        }
        net::post(self->ws_.get_executor(), [self] { self->DoRead(); });
      });
    });
  }

  void WriteNext() {
    if (queue_head_ == queue_.size()) {
      ResetQueue();
      writing_ = false;
      if (closing_) DoClose();
      return;
    }
    // The frame being written leaves the queue, which may grow (and move
    // its elements) while the write is under way.
    in_flight_ = std::move(queue_[queue_head_++]);
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(in_flight_.text), [self](beast::error_code ec, std::size_t) {
      Pending done = std::move(self->in_flight_);
      // A written frame's callback runs here, on the I/O thread, while writing_
      // still holds: a frame it sends is queued and written next. Failures
      // go to the handler pool, where ending a connection may wait on locks.
      if (done.done) {
        if (ec) {
          net::post(self->pool_, [cb = std::move(done.done)] { cb(false); });
        } else {
          done.done(true);
        }
      }
      if (ec) {
        self->writing_ = false;
        self->FailQueue();
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->WriteNext();
    });
  }

  void DoClose() {
    auto self = shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
      // The pending read ends with an error and finishes the session.
    });
  }

  // Fails every queued frame; the one being written is not in the queue,
  // and its own completion fails it (its text must live until then).
  void FailQueue() {
    for (std::size_t i = queue_head_; i < queue_.size(); ++i) {
      if (queue_[i].done) net::post(pool_, [cb = std::move(queue_[i].done)] { cb(false); });
    }
    ResetQueue();
  }

  // The reader ended: the connection is gone.
  void Finish() {
    open_.store(false);
    closing_ = true;
    FailQueue();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    auto self = shared_from_this();
    net::post(pool_, [self] {
      if (self->handler_->on_close) self->RunGuarded([&] { self->handler_->on_close(); });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  bhttp::request<bhttp::string_body> upgrade_request_;  // must outlive the handshake
  std::shared_ptr<WebSocketHandler> handler_;
  net::thread_pool& pool_;
  std::string remote_;
  static constexpr std::size_t kReadChunkBytes = 256;
  std::array<char, kReadChunkBytes> chunk_;
  std::string message_;  // the message being read
  // Touched only on the connection's I/O thread: the frames waiting, from
  // queue_head_ on, and the one being written.
  static constexpr std::size_t kIdleQueueSlots = 4;
  std::vector<Pending> queue_;
  std::size_t queue_head_ = 0;
  Pending in_flight_;
  bool writing_ = false;
  bool closing_ = false;
  std::atomic<bool> open_{false};
};

// The temporary file of a spooled request body; removed when replaced or
// destroyed. It also holds the file's share of the server's spool bound.
class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile() { Reset(); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  void Reset(std::string path = {}) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(path);
    if (path_.empty() && server_ != nullptr) {
      server_->ReleaseSpool(reserved_);
      server_ = nullptr;
      reserved_ = 0;
    }
  }
  // Takes over a reservation made with Server::Impl::ReserveSpool.
  void Hold(Server::Impl* server, std::uint64_t reserved) {
    server_ = server;
    reserved_ = reserved;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Server::Impl* server_ = nullptr;
  std::uint64_t reserved_ = 0;
};

// True for the parser's verdicts on malformed input (a bad chunk size, say),
// as opposed to a body cut short by the peer.
bool MalformedBody(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::body_limit && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// One HTTP connection: reads a request, runs the handler on the pool,
// writes the answer, and reads the next one while the client keeps it alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl* server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : FormatRemote(ep);
  }

  void Start() {
    stream_.expires_after(server_->options.head_timeout);
    ReadHeader();
  }

 private:
  const ServerOptions& options() const { return server_->options; }

  // Reads the next head within the deadline already set on the stream.
  void ReadHeader() {
    header_done_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
    // The real cap is set once the head tells which route takes the request.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = shared_from_this();
    bhttp::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      self->OnHeader(ec);
    });
  }

  // A kept-alive connection: waits (within the idle limit) for the first
  // byte of the next request, then gives its head the head limit.
  void AwaitNextRequest() {
    if (buffer_.size() > 0) {  // a pipelined request is already here
      stream_.expires_after(options().head_timeout);
      return ReadHeader();
    }
    stream_.expires_after(options().keep_alive_timeout);
    auto self = shared_from_this();
    stream_.async_read_some(buffer_.prepare(kIdleReadBytes), [self](beast::error_code ec, std::size_t n) {
      if (ec) return self->Shutdown();  // idle too long, or gone
      self->buffer_.commit(n);
      self->stream_.expires_after(self->options().head_timeout);
      self->ReadHeader();
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || ec == beast::error::timeout) {
      return Shutdown();
    }
    if (ec == bhttp::error::header_limit) return WriteError(431);
    if (ec) {
      if (buffer_.size() == 0 && ec == bhttp::error::partial_message) return Shutdown();
      return WriteError(400);
    }
    stream_.expires_never();
    auto& msg = parser_->get();
    header_done_ = true;
    version_ = msg.version();
    request_ = Request();
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    request_.remote_addr = remote_;
    for (const auto& field : msg) {
      request_.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    auto target = ParseTarget(request_.target);
    if (!target) return WriteError(400);
    request_.raw_path = std::move(target->raw_path);
    request_.path = std::move(target->path);
    request_.raw_query = std::move(target->raw_query);
    if (msg.version() >= 11 && !msg.count(bhttp::field::host)) return WriteError(400);

    rule_ = options().body_rule ? options().body_rule(request_) : BodyRule{};
    if (auto length = parser_->content_length(); length && *length > rule_.max_bytes) {
      return WriteError(413, rule_.too_large);
    }
    parser_->body_limit(static_cast<std::uint64_t>(rule_.max_bytes));

    if (parser_->is_done() || !rule_.admit) return AfterAdmission();
    // The check may need the database: it runs on the handler pool.
    auto self = shared_from_this();
    net::post(*server_->pool, [self] {
      auto res = std::make_shared<Response>();
      bool admitted = false;
      try {
        admitted = self->rule_.admit(self->request_, *res);
      } catch (const std::exception& e) {
        log::Info("http: error admitting a request from " + self->remote_ + ": " + e.what());
        *res = Response();
        res->status = 500;
        self->server_->error_writer(self->request_, *res);
      }
      if (!admitted) self->server_->refusal_writer(self->request_, *res);
      net::post(self->stream_.get_executor(), [self, res, admitted] {
        if (admitted) return self->AfterAdmission();
        self->Refuse(res);
      });
    });
  }

  // Reads the body of an admitted request (spooled or in memory), then
  // dispatches it.
  void AfterAdmission() {
    if (parser_->is_done()) return Dispatch(parser_->keep_alive());
    if (!rule_.spool_dir.empty()) {
      // A body of unknown length may grow to the route's cap.
      const std::uint64_t reserve = parser_->content_length().value_or(rule_.max_bytes);
      if (!server_->ReserveSpool(reserve)) return WriteError(503);
      spool_.Hold(server_, reserve);
      if (!StartSpool(rule_.spool_dir, rule_.max_bytes)) {
        spool_.Reset();
        return WriteError(500);
      }
    }
    if (EqualsIgnoreCase(request_.headers.Get("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto self = shared_from_this();
      stream_.expires_after(options().write_timeout);
      net::async_write(stream_, net::buffer(kContinue), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->Shutdown();
        self->StartBody();
      });
      return;
    }
    StartBody();
  }

  void StartBody() {
    body_started_ = std::chrono::steady_clock::now();
    body_received_ = 0;
    if (spool_parser_) return ReadBodyPart(*spool_parser_);
    ReadBodyPart(*parser_);
  }

  // The deadline of the body's next bytes under the minimum rate.
  std::chrono::steady_clock::time_point BodyDeadline(std::uint64_t received) const {
    const std::size_t rate = std::max<std::size_t>(1, options().body_min_bytes_per_second);
    return body_started_ + options().body_grace +
           std::chrono::milliseconds(static_cast<std::int64_t>(received * 1000 / rate));
  }

  template <class Parser>
  void ReadBodyPart(Parser& parser) {
    stream_.expires_at(BodyDeadline(body_received_));
    auto self = shared_from_this();
    bhttp::async_read_some(stream_, buffer_, parser, [self, &parser](beast::error_code ec, std::size_t n) {
      self->body_received_ += n;
      if (!ec && !parser.is_done()) return self->ReadBodyPart(parser);
      self->stream_.expires_never();
      self->BodyRead(ec);
    });
  }

  void BodyRead(beast::error_code ec) {
    bool keep_alive = false;
    if (spool_parser_) {
      keep_alive = spool_parser_->keep_alive();
      spool_parser_.reset();  // closes the file
      if (ec) spool_.Reset();
    } else {
      keep_alive = parser_->keep_alive();
    }
    if (ec == bhttp::error::body_limit) return WriteError(413, rule_.too_large);
    if (MalformedBody(ec)) return WriteError(400);
    if (ec) return Shutdown();  // truncated, too slow, or a broken connection
    if (!spool_.path().empty()) {
      request_.body_file = spool_.path();
    } else {
      request_.body = std::move(parser_->get().body());
    }
    Dispatch(keep_alive);
  }

  // Moves the parsed head into a parser that writes the body to a new
  // temporary file under `dir`.
  bool StartSpool(const std::string& dir, std::size_t limit) {
    std::error_code fs_ec;
    std::filesystem::create_directories(dir, fs_ec);
    std::string name = dir + "/.body-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      log::Info("http: cannot spool a request body in " + dir + ": " + std::strerror(errno));
      return false;
    }
    spool_.Reset(name);
    beast::file body_file;
    body_file.native_handle(fd);
    spool_parser_.emplace(std::move(*parser_));
    spool_parser_->body_limit(static_cast<std::uint64_t>(limit));
    beast::error_code ec;
    spool_parser_->get().body().reset(std::move(body_file), ec);
    if (ec) {
      spool_parser_.reset();
      return false;
    }
    return true;
  }

  // Writes an admission refusal, then reads and drops what the client still
  // sends of its body (within the route's cap and the body's time limits),
  // so that it gets to read the answer.
  void Refuse(const std::shared_ptr<Response>& res) {
    keep_alive_ = false;
    head_ = request_.method == "HEAD";
    res->headers.Set("Connection", "close");
    const bool waits_for_continue = EqualsIgnoreCase(request_.headers.Get("Expect"), "100-continue");
    if (!waits_for_continue) {
      const std::uint64_t declared = parser_->content_length().value_or(rule_.max_bytes);
      drain_left_ = std::min<std::uint64_t>(declared, rule_.max_bytes);
      body_started_ = std::chrono::steady_clock::now();
      body_received_ = 0;
    }
    WriteResponse(res);
  }

  void Dispatch(bool keep_alive) {
    keep_alive_ = keep_alive;
    head_ = request_.method == "HEAD";
    if (rule_.on_io_thread && !request_has_spooled_body()) {
      // Answered here and now: no hang-up to watch for meanwhile, and no
      // hand-off back to this thread.
      OnHandled(Handle());
      return;
    }
    WatchForHangUp();
    auto self = shared_from_this();
    net::post(*server_->pool, [self] {
      std::shared_ptr<Response> res = self->Handle();
      net::post(self->stream_.get_executor(), [self, res] { self->OnHandled(res); });
    });
  }

  // Runs the handler on request_; a handler's exception becomes a 500.
  std::shared_ptr<Response> Handle() {
    auto res = std::make_shared<Response>();
    // The spooled body is gone once the handler is done with it, before
    // the answer can reach the client.
    struct DropSpool {
      HttpSession* session;
      ~DropSpool() { session->spool_.Reset(); }
    } drop_spool{this};
    try {
      server_->handler(request_, *res);
    } catch (const std::exception& e) {
      log::Info("http: error serving " + remote_ + ": " + e.what());
      *res = Response();
      res->status = 500;
      server_->error_writer(request_, *res);
    } catch (...) {
      log::Info("http: error serving " + remote_);
      *res = Response();
      res->status = 500;
      server_->error_writer(request_, *res);
    }
    return res;
  }

  // While the handler runs, notices a client that closes its connection and
  // cancels the request's token, so that outbound calls made for it stop.
  void WatchForHangUp() {
    handling_ = true;
    cancel_ = request_.cancel;
    auto self = shared_from_this();
    stream_.socket().async_wait(tcp::socket::wait_read, [self](beast::error_code ec) {
      if (ec || !self->handling_) return;
      char byte;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) self->cancel_.Cancel();
      // Bytes of a pipelined request: the client is still there.
    });
  }

  void OnHandled(const std::shared_ptr<Response>& res) {
    handling_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    if (res->websocket() && res->status == 101) {
      if (IsWebSocketUpgrade(request_) && !request_has_spooled_body()) return Upgrade(res);
      res->status = 400;
      server_->error_writer(request_, *res);
    }
    WriteResponse(res);
  }

  void Upgrade(const std::shared_ptr<Response>& res) {
    auto ws = std::make_shared<WsSession>(std::move(stream_), res->websocket(), *server_->pool, remote_);
    ws->Accept(parser_->release(), res->headers, options());
  }

  // Fills the fields common to every answer; gives the body length to announce.
  template <class Message>
  void FillHead(Message& out, const Response& res, bool close) {
    out.version(header_done_ ? version_ : 11);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.All()) {
      if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Connection") ||
          EqualsIgnoreCase(name, "Transfer-Encoding")) {
        continue;
      }
      out.insert(name, HeaderSafe(value));
    }
    if (!res.headers.Has("Date")) out.set(bhttp::field::date, HttpNow());
    if (!BodylessStatus(res.status)) {
      out.set(bhttp::field::content_length, std::to_string(res.BodySize()));
    }
    out.keep_alive(!close);
  }

  void WriteResponse(const std::shared_ptr<Response>& res) {
    const bool close = !keep_alive_ || res->headers.Get("Connection") == "close";
    if (!res->headers.Has("Content-Type") && !BodylessStatus(res->status) && !res->file && !res->body.empty()) {
      res->headers.Set("Content-Type", SniffContentType(std::string_view(res->body).substr(0, 512)));
    }
    if (res->file && !head_ && !BodylessStatus(res->status)) return WriteFile(res, close);

    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    FillHead(*out, *res, close);
    if (!head_ && !BodylessStatus(res->status)) out->body() = std::move(res->body);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*out);
    auto self = shared_from_this();
    stream_.expires_after(options().write_timeout);
    bhttp::async_write(stream_, *sr, [self, out, sr, close](beast::error_code ec, std::size_t) {
      self->AfterWrite(ec, close);
    });
  }

  void WriteFile(const std::shared_ptr<Response>& res, bool close) {
    int fd = ::open(res->file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      auto err = std::make_shared<Response>();
      err->status = 500;
      server_->error_writer(request_, *err);
      return WriteResponse(err);
    }
    file_fd_ = fd;
    file_offset_ = res->file->offset;
    file_remaining_ = res->file->length;
    file_response_ = std::make_shared<bhttp::response<bhttp::buffer_body>>();
    FillHead(*file_response_, *res, close);
    file_response_->body().data = nullptr;
    file_response_->body().more = true;
    file_serializer_ = std::make_shared<bhttp::response_serializer<bhttp::buffer_body>>(*file_response_);
    file_close_ = close;
    auto self = shared_from_this();
    stream_.expires_after(options().write_timeout);
    bhttp::async_write_header(stream_, *file_serializer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->EndFile(ec);
      self->WriteFileChunk();
    });
  }

  void WriteFileChunk() {
    if (file_remaining_ == 0) {
      file_response_->body().data = nullptr;
      file_response_->body().size = 0;
      file_response_->body().more = false;
    } else {
      file_chunk_.resize(std::min<uint64_t>(kFileChunkBytes, file_remaining_));
      ssize_t n = ::pread(file_fd_, file_chunk_.data(), file_chunk_.size(), static_cast<off_t>(file_offset_));
      if (n <= 0) return EndFile(beast::error_code(net::error::broken_pipe));  // the file shrank under us
      file_offset_ += static_cast<uint64_t>(n);
      file_remaining_ -= static_cast<uint64_t>(n);
      file_response_->body().data = file_chunk_.data();
      file_response_->body().size = static_cast<std::size_t>(n);
      file_response_->body().more = file_remaining_ > 0;
    }
    auto self = shared_from_this();
    stream_.expires_after(options().write_timeout);
    bhttp::async_write(stream_, *file_serializer_, [self](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->EndFile(ec);
      if (self->file_serializer_->is_done()) return self->EndFile({});
      self->WriteFileChunk();
    });
  }

  void EndFile(beast::error_code ec) {
    ::close(file_fd_);
    file_fd_ = -1;
    file_serializer_.reset();
    file_response_.reset();
    AfterWrite(ec, file_close_ || ec);
  }

  void AfterWrite(beast::error_code ec, bool close) {
    stream_.expires_never();
    if (ec) return Shutdown();
    if (close) return Shutdown();
    AwaitNextRequest();
  }

  // The server's own error answers end the connection.
  // The server's own answer of `status`, or the route's `writer` in its place.
  void WriteError(int status, const std::function<void(const Request&, Response&)>& writer = {}) {
    if (!header_done_) request_ = Request();
    if (request_.method.empty()) request_.method = "GET";
    if (request_.path.empty()) request_.path = "/";
    keep_alive_ = false;
    head_ = request_.method == "HEAD";
    auto res = std::make_shared<Response>();
    res->status = status;
    if (writer) {
      writer(request_, *res);
    } else {
      server_->error_writer(request_, *res);
    }
    res->headers.Set("Connection", "close");
    if (status == 413 || status == 503) {
      // A body refused for want of spool room is well-formed and within its
      // cap: the client may send it whole and then read the answer.
      drain_left_ = kDrainBytes;
      if (status == 503) drain_left_ = std::min<std::uint64_t>(parser_->content_length().value_or(rule_.max_bytes), rule_.max_bytes);
      body_started_ = std::chrono::steady_clock::now();
      body_received_ = 0;
    }
    WriteResponse(res);
  }

  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (drain_left_ == 0) {
      stream_.socket().close(ec);
      return;
    }
    // Let the client finish sending what it started, so it sees the answer
    // rather than a reset, but read no more than a bounded amount.
    drain_buffer_.resize(kDrainChunkBytes);
    Drain();
  }

  void Drain() {
    // What the parser had buffered counts as read.
    const std::uint64_t buffered = buffer_.size();
    buffer_.consume(buffer_.size());
    drain_left_ -= std::min(drain_left_, buffered);
    body_received_ += buffered;
    if (drain_left_ == 0) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
      return;
    }
    stream_.expires_at(BodyDeadline(body_received_));
    auto self = shared_from_this();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(drain_left_, drain_buffer_.size()));
    stream_.async_read_some(net::buffer(drain_buffer_.data(), want), [self](beast::error_code ec, std::size_t n) {
      self->drain_left_ -= std::min<std::uint64_t>(self->drain_left_, n);
      self->body_received_ += n;
      if (ec || self->drain_left_ == 0) {
        self->drain_left_ = 0;
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
        return;
      }
      self->Drain();
    });
  }

  beast::tcp_stream stream_;
  Server::Impl* server_;
  std::string remote_;
  beast::flat_buffer buffer_;
  bool request_has_spooled_body() const { return !request_.body_file.empty(); }

  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // Takes the head over from parser_ for a body that goes to a file.
  std::optional<bhttp::request_parser<bhttp::file_body>> spool_parser_;
  SpoolFile spool_;
  BodyRule rule_;             // of the current request
  bool header_done_ = false;  // the head of the current request was read
  unsigned version_ = 11;     // its HTTP version
  Request request_;
  bool keep_alive_ = true;
  bool head_ = false;
  bool handling_ = false;  // a handler runs for request_
  CancelToken cancel_;
  // The body being read (or drained): when it started and how much came.
  std::chrono::steady_clock::time_point body_started_{};
  std::uint64_t body_received_ = 0;
  std::uint64_t drain_left_ = 0;  // bytes still to drop after an answer; 0: close at once
  std::string drain_buffer_;

  int file_fd_ = -1;
  uint64_t file_offset_ = 0;
  uint64_t file_remaining_ = 0;
  bool file_close_ = false;
  std::string file_chunk_;
  std::shared_ptr<bhttp::response<bhttp::buffer_body>> file_response_;
  std::shared_ptr<bhttp::response_serializer<bhttp::buffer_body>> file_serializer_;
};

}  // namespace

void Server::Impl::DoAccept() {
  // A connection's handlers run on its context's one thread: no strand.
  acceptor.async_accept(NextContext(), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped.load()) return;
    if (ec) {
      if (AcceptFailed(ec)) return;  // paused, or shut down
    } else {
      if (accept_backoff.count() > 0) {
        log::Info("http: accepting again after " + std::to_string(accept_pauses) + " pause(s)");
        accept_backoff = std::chrono::milliseconds(0);
        accept_pauses = 0;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), this)->Start();
    }
    DoAccept();
  });
}

bool Server::Impl::AcceptFailed(const boost::system::error_code& ec) {
  if (ec == net::error::operation_aborted) return true;
  const int code = ec.value();
  const bool shortage = ec.category() == boost::system::system_category() &&
                        (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
  if (!shortage) return false;  // one failed connection (reset before accepted, say): go on
  // The pending connection stays queued and the socket stays readable: an
  // accept at once would fail again at once. Wait for descriptors to free.
  accept_backoff = accept_backoff.count() == 0 ? options.accept_backoff_first
                                               : std::min(accept_backoff * 2, options.accept_backoff_last);
  ++accept_pauses;
  log::Info("http: accept: " + ec.message() + "; pausing accepts for " + std::to_string(accept_backoff.count()) +
            " ms");
  accept_pause.expires_after(accept_backoff);
  accept_pause.async_wait([this](beast::error_code wait_ec) {
    if (wait_ec || stopped.load()) return;
    DoAccept();
  });
  return true;
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

Status Server::Listen() {
  const std::string where = impl_->options.host + ":" + std::to_string(impl_->options.port);
  beast::error_code ec;
  auto address = net::ip::make_address(impl_->options.host.empty() ? "0.0.0.0" : impl_->options.host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(impl_->options.host, std::to_string(impl_->options.port), ec);
    if (ec || results.empty()) return quendal::Error{"listen tcp " + where + ": " + ec.message()};
    address = results.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, impl_->options.port);
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return quendal::Error{"listen tcp " + where + ": " + ec.message()};
  }
  impl_->DoAccept();
  return Status::Ok();
}

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start() {
  std::lock_guard<std::mutex> lock(impl_->lifecycle_mutex);
  if (!impl_->io_threads.empty()) return;
  for (unsigned i = 0; i < impl_->io_count; ++i) {
    impl_->io_threads.emplace_back([impl = impl_.get(), i] { impl->Context(i).run(); });
  }
}

void Server::Run() {
  Start();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->lifecycle_mutex);
    threads.swap(impl_->io_threads);
  }
  for (auto& t : threads) t.join();
}

void Server::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->keep_running.clear();
  impl_->ioc.stop();
  for (auto& context : impl_->more_iocs) context->stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->lifecycle_mutex);
    threads.swap(impl_->io_threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  impl_->pool->stop();
  impl_->pool->join();
}

}  // namespace quendal::http
