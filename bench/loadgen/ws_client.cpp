/*
 * Drives one client WebSocket through a chain of asynchronous callbacks. Open waits for a slot of
 * the worker's pacer, Attempt connects, Handshake upgrades or goes back to Attempt, and Opened
 * gives the slot back and starts the read loop. That loop runs until a read fails, which leads to
 * Ended. Outgoing frames wait in queue_, and writing_ keeps a single write chain going. The flags
 * and the queue have no lock, so calls must come on the worker's thread.
 */
#include "ws_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <utility>

namespace quendal::loadgen {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using beast::error_code;

constexpr int kHandshakeAttempts = 3;
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// The server hung up or reset during the handshake: worth another try.
bool RetryableHandshake(const error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == beast::error::timeout;
}

}  // namespace

std::shared_ptr<WsConn> WsConn::Make(Worker& worker, Connector& connector, std::string path, std::string cookie) {
  return std::make_shared<WsConn>(worker, connector, std::move(path), std::move(cookie));
}

WsConn::WsConn(Worker& worker, Connector& connector, std::string path, std::string cookie)
    : worker_(worker), connector_(connector), path_(std::move(path)), cookie_(std::move(cookie)) {}

void WsConn::Open(std::function<void(error_code)> done) {
  open_done_ = std::move(done);
  // Each pending callback holds such a pointer, so the connection outlives its owner's reference
  // while work is under way. This needs an object owned by a shared_ptr, as Make creates it.
  auto self = shared_from_this();
  worker_.pacer().Acquire([self] { self->Attempt(1); });
}

void WsConn::Attempt(int attempt) {
  // Each try gets a new stream. Replacing the old one closes its socket and drops the state of the
  // failed handshake.
  ws_.emplace(worker_.io());
  auto self = shared_from_this();
  connector_.AsyncConnect(ws_->next_layer(), [self, attempt](error_code ec) {
    // A connect error is final here; the retries below cover only the handshake.
    if (ec) return self->Opened(ec);
    self->Handshake(attempt);
  });
}

void WsConn::Handshake(int attempt) {
  Stream& ws = *ws_;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  // Without an idle limit a silent socket stays open for the whole run. The handshake limit above
  // also bounds the closing handshake.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([cookie = cookie_](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "quendal-loadgen");
    if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
  }));
  // The masks of a load generator's frames need no secure randomness.
  ws.secure_prng(false);
  // Sends each message as one WebSocket frame instead of splitting it by the write buffer's size.
  ws.auto_fragment(false);
  auto self = shared_from_this();
  ws.async_handshake(connector_.host_header(), path_, [self, attempt](error_code ec) {
    if (ec && attempt < kHandshakeAttempts && RetryableHandshake(ec)) {
      auto timer = std::make_shared<net::steady_timer>(self->worker_.io());
      // Waits 100 ms after the first failure and 200 ms after the second; a third failure is
      // reported. The pacer slot stays taken during the waits.
      timer->expires_after(std::chrono::milliseconds(100 * attempt));
      // The callback holds the timer too, since destroying it would cancel the wait.
      timer->async_wait([self, timer, attempt](error_code) { self->Attempt(attempt + 1); });
      return;
    }
    self->Opened(ec);
  });
}

void WsConn::Opened(error_code ec) {
  // Balances the Acquire in Open. Both success and final failure end here, so a slot is released
  // once per Open, however many tries it took.
  worker_.pacer().Release();
  if (!ec) {
    open_ = true;
    Read();
    if (!queue_.empty() && !writing_) WriteNext();
  } else {
    ended_ = true;
  }
  if (auto done = std::move(open_done_)) done(ec);
}

void WsConn::Read() {
  auto self = shared_from_this();
  ws_->async_read(buffer_, [self](error_code ec, std::size_t) {
    if (ec) return self->Ended();
    const auto data = self->buffer_.cdata();
    if (self->on_frame_) self->on_frame_(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // Done only after the handler returns, because its view points into this buffer. Left out, the
    // next message would be appended to this one.
    self->buffer_.consume(self->buffer_.size());
    self->Read();
  });
}

void WsConn::Send(std::string text) {
  if (!open_ || closing_) return;
  queue_.push_back(std::move(text));
  // When a write is running, its completion calls WriteNext and picks up the new frame. Beast
  // allows only one write at a time on a stream.
  if (!writing_) WriteNext();
}

void WsConn::WriteNext() {
  if (queue_.empty()) {
    writing_ = false;
    // A Close that came during writing left the closing handshake to this point, where the queue
    // is empty.
    if (closing_ && open_) DoClose();
    return;
  }
  writing_ = true;
  ws_->text(true);
  auto self = shared_from_this();
  // A deque keeps its front in place while more frames are queued behind it.
  ws_->async_write(net::buffer(queue_.front()), [self](error_code ec, std::size_t) {
    self->queue_.pop_front();
    if (ec) {
      self->writing_ = false;
      self->queue_.clear();
      // The pending read ends with an error and reports the socket gone.
      error_code ignored;
      self->ws_->next_layer().close(ignored);
      return;
    }
    self->WriteNext();
  });
}

void WsConn::Close(std::function<void()> done) {
  if (!open_) {
    // Posted instead of called, so `done` does not run inside the caller's own call to Close.
    if (done) net::post(worker_.io(), std::move(done));
    return;
  }
  close_done_ = std::move(done);
  if (closing_) return;
  // From here Send drops new frames, so the queue can only shrink and the deferred close is
  // reached.
  closing_ = true;
  if (!writing_) DoClose();
}

void WsConn::DoClose() {
  auto self = shared_from_this();
  ws_->async_close(websocket::close_code::normal, [self](error_code ec) {
    if (!ec) return;  // the read ends with "closed" once the server answers
    error_code ignored;
    // Closing the socket makes the pending read fail, so Ended still runs when the closing
    // handshake does not succeed.
    self->ws_->next_layer().close(ignored);
  });
}

void WsConn::Ended() {
  open_ = false;
  ended_ = true;
  queue_.clear();
  // The owner's close handler runs before the callback given to Close, and both see open() as
  // false.
  if (auto on_close = std::move(on_close_)) on_close();
  if (auto done = std::move(close_done_)) done();
}

}  // namespace quendal::loadgen
