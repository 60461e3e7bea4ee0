// One worker's share of the message scenario: its visitors, each with an
// agent socket of its own (a socket is in one session's room at a time, so
// one agent socket per session), and the counting of a phase. Everything
// here runs on the worker's thread, except the atomics read by the main
// thread while it waits.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"
#include "io_pool.h"
#include "latency.h"
#include "options.h"
#include "sites.h"
#include "ws_client.h"

namespace quendal::loadgen {

struct PhasePlan {
  std::string tag;  // the phase's contents are "<tag> <visitor> <seq>"
  bool open_loop = false;
  double rate = 0;               // open loop: messages per second over all visitors
  int64_t total_messages = 0;    // open loop: messages of the phase
  int64_t start_ns = 0;          // t0
  int64_t end_ns = 0;            // no message is sent (closed loop) or due (open loop) after this
  std::size_t all_visitors = 0;  // over every worker
};

// One visitor's messages of a phase: deliveries per sequence number.
struct VisitorTally {
  int visitor = 0;
  std::vector<uint16_t> deliveries;
};

struct PhaseTally {
  int64_t sent = 0;
  int64_t delivered = 0;   // messages delivered at least once
  int64_t duplicates = 0;  // deliveries beyond the first
  int64_t errors = 0;      // sends that failed (HTTP error, socket gone)
  int64_t last_delivery_ns = 0;
  LatencySamples latency;
  std::vector<VisitorTally> visitors;
};

class MessageWorker {
 public:
  // The worker is one of `workers`; visitor i lives on worker i % workers.
  MessageWorker(Worker& worker, std::size_t workers, Connector& server, Transport transport,
                std::size_t max_http_connections);
  MessageWorker(const MessageWorker&) = delete;
  MessageWorker& operator=(const MessageWorker&) = delete;

  // Set-up, on the main thread before anything runs on the worker: visitor
  // `index` (index % workers == this worker), with its sockets created.
  void AddVisitor(int index, const Site& site, std::string token);
  // The widget sockets (ws transport), opened before the warm-up.
  void CollectVisitorSockets(std::vector<std::shared_ptr<WsConn>>& out) const;
  // Every socket, for the closing.
  void CollectSockets(std::vector<std::shared_ptr<WsConn>>& out) const;

  // Warm-up (worker thread), in two passes. Every visitor message and every
  // accept goes to every agent socket as a session.updated, so the sessions
  // are opened while no agent socket exists yet, and the agents come in a
  // few at a time, which keeps the bursts below the size of the agents'
  // send queues on the server.
  // Pass 1: every visitor opens its session with one message; the session
  // id comes back (socket echo or HTTP answer).
  void StartOpening(std::string prefix);
  // Pass 2: each visitor's agent socket opens and accepts the session; the
  // visitor then sends again until the agent has the message (every 2 s, at
  // most 5 times).
  void StartJoining();
  int opened() const { return opened_.load(std::memory_order_acquire); }
  int joined() const { return joined_.load(std::memory_order_acquire); }
  int given_up() const { return given_up_.load(std::memory_order_acquire); }

  // A measured phase (worker thread).
  void StartPhase(const PhasePlan& plan);
  PhaseTally EndPhase();
  // Any thread: messages sent or due but not yet delivered (and, over HTTP,
  // not yet answered), and whether this worker is done sending.
  int64_t pending() const { return pending_.load(std::memory_order_acquire); }
  bool sending_done() const { return sending_done_.load(std::memory_order_acquire); }

  // Closes the HTTP connections (worker thread).
  void Shutdown();

 private:
  struct Message {
    int64_t due_ns = 0;
    uint16_t deliveries = 0;
    bool answered = false;  // the HTTP answer came (always true over the socket)
  };
  enum class Warm { kIdle, kOpening, kOpened, kAgentOpening, kAccepting, kJoining, kJoined, kGaveUp };
  struct Visitor {
    int index = 0;
    const Site* site = nullptr;
    std::string token;
    std::shared_ptr<WsConn> socket;  // the widget's socket (ws transport)
    std::shared_ptr<WsConn> agent;   // the agent console's socket for this session
    int64_t session_id = 0;
    Warm warm = Warm::kIdle;
    int tries = 0;
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::vector<Message> messages;  // of the running phase, by sequence number
  };

  void OnVisitorFrame(Visitor& v, std::string_view frame);
  void OnAgentFrame(Visitor& v, std::string_view frame);

  void OpenNext();
  void JoinNext();
  void SendWarm(Visitor& v, const std::string& content);
  void WarmOpenTry(Visitor& v);
  void WarmSession(Visitor& v, int64_t session_id);
  void WarmAccepted(Visitor& v, std::string_view frame);
  void WarmJoinTry(Visitor& v);
  void WarmJoined(Visitor& v);
  void WarmGaveUp(Visitor& v);

  void OpenLoopTick();
  void ClosedLoopNext(Visitor& v);
  void ClosedLoopWatch();
  void Send(Visitor& v, int64_t due_ns);
  void Delivered(Visitor& v, int64_t seq);
  void Answered(int phase, Visitor& v, int64_t seq, const HttpAnswer& answer);
  void Resolve(int64_t n) { pending_.fetch_sub(n, std::memory_order_acq_rel); }

  Worker& worker_;
  std::size_t workers_;
  Transport transport_;
  Connector& server_;
  HttpPool http_;
  std::vector<Visitor> visitors_;  // visitor index = worker index + i * workers

  std::string warm_prefix_;  // "<run>w" : warm-up contents
  std::size_t warm_next_ = 0;  // the next visitor of the running pass
  std::atomic<int> opened_{0};
  std::atomic<int> joined_{0};
  std::atomic<int> given_up_{0};

  PhasePlan plan_;
  std::string phase_prefix_;  // "<tag> "
  int phase_ = 0;             // increases at every start and end of a phase
  bool in_phase_ = false;
  int64_t next_k_ = 0;        // open loop: this worker's next message
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer watch_timer_;  // closed loop: moves stalled visitors on
  PhaseTally tally_;
  std::atomic<int64_t> pending_{0};
  std::atomic<bool> sending_done_{true};
};

}  // namespace quendal::loadgen
