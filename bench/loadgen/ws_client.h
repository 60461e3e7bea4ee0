// One client WebSocket (text frames) living on one worker's thread: opened
// within the worker's pacer, always reading (so pings are answered), with a
// queue of frames to write. Frames are handed to the owner as views into a
// buffer that is reused for the next frame.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector.h"
#include "io_pool.h"

namespace quendal::loadgen {

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using FrameHandler = std::function<void(std::string_view)>;

  // A socket for `path` (with its query) on the connector's host; `cookie`
  // is sent as the Cookie header when not empty. No Origin is sent.
  static std::shared_ptr<WsConn> Make(Worker& worker, Connector& connector, std::string path, std::string cookie);

  WsConn(Worker& worker, Connector& connector, std::string path, std::string cookie);
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Set before Open; called on the worker's thread.
  void OnFrame(FrameHandler handler) { on_frame_ = std::move(handler); }
  void OnClose(std::function<void()> handler) { on_close_ = std::move(handler); }

  // Connects and shakes hands (a refused or reset attempt is tried again);
  // `done` gets the final error, if any. Call on the worker's thread.
  void Open(std::function<void(boost::beast::error_code)> done);

  // Queues a text frame; dropped when the socket is not open.
  void Send(std::string text);

  // Starts the closing handshake once the queued frames are written; `done`
  // runs when the socket is gone (at once when it is not open).
  void Close(std::function<void()> done = {});

  bool open() const { return open_; }
  Worker& worker() { return worker_; }

 private:
  using Stream = boost::beast::websocket::stream<Socket>;

  void Attempt(int attempt);
  void Handshake(int attempt);
  void Opened(boost::beast::error_code ec);
  void Read();
  void WriteNext();
  void DoClose();
  void Ended();

  Worker& worker_;
  Connector& connector_;
  std::string path_;
  std::string cookie_;
  std::optional<Stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  FrameHandler on_frame_;
  std::function<void()> on_close_;
  std::function<void(boost::beast::error_code)> open_done_;
  std::function<void()> close_done_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace quendal::loadgen
