// The closed-loop load: one thread per connection, each sending its next
// request as soon as the answer to the last one has been read, for a fixed
// time. Every connection is opened before the clock starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http_conn.h"

namespace quendal::widgetload {

// The latencies one connection keeps at most; past this its answers are
// still checked and counted.
inline constexpr std::size_t kMaxSamplesPerConnection = 4'000'000;

struct LoopSpec {
  std::string host;
  uint16_t port = 0;
  int connections = 64;
  double seconds = 5;
  // The bytes of request `seq` on connection `conn` (both from 0).
  std::function<std::string(int conn, int64_t seq)> request;
  // Whether the answer to that request is right; empty when it is, else
  // what is wrong with it.
  std::function<std::string(int conn, int64_t seq, const HttpReply& reply)> check;
};

struct LoopTotals {
  int64_t requests = 0;    // answered right
  int64_t wrong = 0;       // answered wrong, or not answered
  int64_t reconnects = 0;  // connections opened again during the run
  double seconds = 0;      // from the common start until the last thread stopped
  double p50_ms = 0, p99_ms = 0, max_ms = 0;  // of the right answers
  std::string first_fault;                    // the first wrong answer's reason
};

// Runs the load. A connection that cannot be opened before the start counts
// one wrong answer and sends nothing.
LoopTotals RunClosedLoop(const LoopSpec& spec);

}  // namespace quendal::widgetload
