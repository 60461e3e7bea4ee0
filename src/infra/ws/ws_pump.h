// The writer of one WebSocket connection: drains the connection's send
// queue onto its socket, one text message per frame, without a thread of
// its own.
//
// The pump writes a frame, and the write's completion takes the next one;
// when the queue is empty, the queue's wake-up hook restarts it once a
// frame comes or the queue closes (see SendQueue). It is the only writer of
// its socket. It ends when a write fails or the queue has been closed and
// emptied; it then unregisters the connection from the hub (nothing when
// that has already happened) and closes the socket.
#pragma once

#include <atomic>
#include <memory>

#include "infra/ws/hub.h"
#include "infra/ws/ws_client.h"

namespace quendal {

class WSWritePump : public std::enable_shared_from_this<WSWritePump> {
  struct Key {};

 public:
  // Starts draining `client`'s queue onto client->Conn (a client without a
  // socket ends at once). The queue holds the pump only weakly: the caller
  // keeps the handle for as long as the connection lives.
  static std::shared_ptr<WSWritePump> Start(std::shared_ptr<WSClient> client, Hub& hub);

  WSWritePump(Key, std::shared_ptr<WSClient> client, Hub& hub);
  WSWritePump(const WSWritePump&) = delete;
  WSWritePump& operator=(const WSWritePump&) = delete;

  // True once the pump has ended (write failure, or closed and drained).
  bool ended() const { return ended_.load(); }

 private:
  void Run();  // takes the next frame; never runs twice at once
  void End();  // once: unregister, close the socket

  const std::shared_ptr<WSClient> client_;
  Hub& hub_;
  std::atomic<bool> ended_{false};
};

// Starts the writer of a connection registered in the process's hub.
std::shared_ptr<WSWritePump> StartWritePump(const std::shared_ptr<WSClient>& client);

}  // namespace quendal
