/*
 * Runs a step repeatedly on several threads for a fixed time and adds up the results. RunLoad
 * wraps message sending as such a step and hands it to RunSteps, which deals out the items, starts
 * one RunWorker per thread and releases them together through StartLine. Workers share no
 * counters: each fills its own WorkerTotals, and these are summed only after the threads have
 * joined.
 */
#include "load_run.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <latch>
#include <optional>
#include <string>
#include <thread>

namespace quendal::dblimit {
namespace {

using Clock = std::chrono::steady_clock;

// Written by a single worker and read after the join, so plain integers do without atomics.
struct WorkerTotals {
  int64_t messages = 0;
  int64_t errors = 0;
};

// What the workers share: they arrive at `ready` holding their connection,
// and start together once `go` opens; `deadline` is written before it opens.
struct StartLine {
  explicit StartLine(int workers) : ready(workers) {}
  std::latch ready;
  std::latch go{1};
  Clock::time_point deadline;
};

// A text of the load generator's size (20 bytes for workers below 100).
std::string MessageText(int worker, int64_t seq) {
  char buf[64];
  // The remainder keeps the number within nine digits, so the length stays fixed: worker 3 with
  // seq 12 gives "dblimit 03 000000012".
  std::snprintf(buf, sizeof buf, "dblimit %02d %09lld", worker, static_cast<long long>(seq % 1000000000));
  return buf;
}

void ReportFirst(bool& reported, int worker, const std::string& message) {
  if (reported) return;
  reported = true;
  std::fprintf(stderr, "worker %d: %s\n", worker, message.c_str());
}

void RunWorker(DbPool& pool, const std::vector<std::size_t>& mine, int worker, StartLine& start,
               const LoadStep& step, WorkerTotals& totals) {
  bool reported = false;
  std::optional<DbConn> conn;
  if (auto acquired = pool.Acquire()) {
    conn.emplace(std::move(*acquired));
  } else {
    ReportFirst(reported, worker, "no connection: " + acquired.error().message);
    ++totals.errors;
  }
  // Counted down even without a connection; otherwise RunSteps would wait on `ready` forever and
  // no worker would start.
  start.ready.count_down();
  start.go.wait();
  if (!conn) return;

  size_t next = 0;
  // The deadline is checked only between steps, so a step already begun runs to its end.
  for (int64_t seq = 0; Clock::now() < start.deadline; ++seq) {
    const std::size_t item = mine[next];
    next = next + 1 == mine.size() ? 0 : next + 1;
    Status sent = step(*conn, item, worker, seq);
    if (sent) {
      ++totals.messages;
      continue;
    }
    ++totals.errors;
    ReportFirst(reported, worker, sent.error().message);
    // Other errors keep the connection and go on with the next item. A broken one is released
    // before a new one is requested, because main limits the pool to one connection per worker and
    // holding both would exceed that.
    if (conn->broken()) {
      // The lease drops the lost connection; a fresh one takes its place.
      conn.reset();
      auto acquired = pool.Acquire();
      if (!acquired) {
        ReportFirst(reported, worker, "no connection: " + acquired.error().message);
        ++totals.errors;
        return;
      }
      conn.emplace(std::move(*acquired));
    }
  }
}

}  // namespace

LoadTotals RunLoad(const std::shared_ptr<DbPool>& pool, const std::vector<VisitorRef>& visitors, int workers,
                   double duration_seconds) {
  return RunSteps(pool, visitors.size(), workers, duration_seconds,
                  [&visitors](DbConn& conn, std::size_t item, int worker, int64_t seq) {
                    return SendVisitorMessage(conn, visitors[item], MessageText(worker, seq),
                                              static_cast<int64_t>(std::time(nullptr)));
                  });
}

LoadTotals RunSteps(const std::shared_ptr<DbPool>& pool, std::size_t items, int workers, double duration_seconds,
                    const LoadStep& step) {
  std::vector<std::vector<std::size_t>> shares(static_cast<size_t>(workers));
  // With 5 items and 2 workers the shares are 0, 2, 4 and 1, 3. There must be at least as many
  // items as workers, since RunWorker reads its first item without checking for an empty share.
  for (size_t i = 0; i < items; ++i) shares[i % shares.size()].push_back(i);

  StartLine start(workers);
  std::vector<WorkerTotals> totals(static_cast<size_t>(workers));
  Clock::time_point started;
  {
    // The threads hold references to the shares, `start`, `totals` and `step`, so they must be
    // joined before any of these go away; leaving this block does that.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back(RunWorker, std::ref(*pool), std::cref(shares[static_cast<size_t>(w)]), w,
                           std::ref(start), std::cref(step), std::ref(totals[static_cast<size_t>(w)]));
    }
    start.ready.wait();
    started = Clock::now();
    start.deadline = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(duration_seconds));
    start.go.count_down();
  }  // joins the workers

  LoadTotals out;
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (const WorkerTotals& t : totals) {
    out.messages += t.messages;
    out.errors += t.errors;
  }
  return out;
}

}  // namespace quendal::dblimit
