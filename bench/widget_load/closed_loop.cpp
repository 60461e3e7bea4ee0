/*
 * Runs one thread per connection through a common start and merges what they measured. Each thread
 * opens its connection, reports ready and waits; RunClosedLoop then sets the deadline and releases
 * them all. A thread writes only to its own ConnTotals, which are read after the join, so the
 * counters need no lock. The spec is shared, so its request and check functions must bear
 * concurrent calls.
 */
#include "closed_loop.h"

#include <algorithm>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace quendal::widgetload {
namespace {

using Clock = std::chrono::steady_clock;

struct ConnTotals {
  int64_t requests = 0;
  int64_t wrong = 0;
  int64_t reconnects = 0;
  std::string first_fault;
  std::vector<int64_t> ns;
};

// The deadline is written before go is released and read after waiting on it; the latch makes that
// order visible to the threads.
struct StartLine {
  explicit StartLine(int threads) : ready(threads) {}
  std::latch ready;
  std::latch go{1};
  Clock::time_point deadline;
};

void RunConnection(const LoopSpec& spec, int index, StartLine& start, ConnTotals& totals) {
  auto fault = [&](std::string why) {
    ++totals.wrong;
    if (totals.first_fault.empty()) totals.first_fault = std::move(why);
  };
  HttpConn conn(spec.host, spec.port);
  const std::string opened = conn.Open();
  // Counted down even when Open failed, or RunClosedLoop would wait for this thread forever.
  start.ready.count_down();
  start.go.wait();
  if (!opened.empty()) return fault(opened);

  totals.ns.reserve(std::min<std::size_t>(kMaxSamplesPerConnection, 1 << 16));
  // The deadline is tested only before a send, so a request under way is finished and counted. A
  // failed one uses up its seq too.
  for (int64_t seq = 0; Clock::now() < start.deadline; ++seq) {
    const std::string request = spec.request(index, seq);
    const Clock::time_point sent = Clock::now();
    Exchange ex = conn.Send(request);
    // Includes the time of a reconnect, if Send needed one.
    const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
    if (ex.reconnected) ++totals.reconnects;
    if (!ex.reply) {
      fault(ex.error);
      continue;
    }
    if (std::string why = spec.check(index, seq, *ex.reply); !why.empty()) {
      fault(std::move(why));
      continue;
    }
    ++totals.requests;
    if (totals.ns.size() < kMaxSamplesPerConnection) totals.ns.push_back(took);
  }
}

double NearestRankMs(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Adding just under 1 rounds a fractional rank up: 0.99 of 250 samples is 247.5, which becomes
  // rank 248, at index 247.
  std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1e6;
}

}  // namespace

LoopTotals RunClosedLoop(const LoopSpec& spec) {
  StartLine start(spec.connections);
  // Sized in full before any thread starts, so the references handed out stay valid.
  std::vector<ConnTotals> totals(static_cast<std::size_t>(spec.connections));
  Clock::time_point started;
  {
    std::vector<std::jthread> threads;
    threads.reserve(totals.size());
    for (int c = 0; c < spec.connections; ++c) {
      threads.emplace_back(RunConnection, std::cref(spec), c, std::ref(start), std::ref(totals[static_cast<std::size_t>(c)]));
    }
    start.ready.wait();
    started = Clock::now();
    start.deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spec.seconds));
    start.go.count_down();
  }  // joins the threads

  LoopTotals out;
  // Taken after the join, so it also covers requests that ran past the deadline.
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<int64_t> all;
  for (ConnTotals& t : totals) {
    out.requests += t.requests;
    out.wrong += t.wrong;
    out.reconnects += t.reconnects;
    // First by connection index, not by time.
    if (out.first_fault.empty()) out.first_fault = t.first_fault;
    all.insert(all.end(), t.ns.begin(), t.ns.end());
  }
  std::sort(all.begin(), all.end());
  out.p50_ms = NearestRankMs(all, 0.50);
  out.p99_ms = NearestRankMs(all, 0.99);
  out.max_ms = all.empty() ? 0 : static_cast<double>(all.back()) / 1e6;
  return out;
}

}  // namespace quendal::widgetload
