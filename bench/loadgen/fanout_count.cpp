/*
 * Counts broadcast frames per worker and joins the counts on the control thread. OnFrame reports a
 * session id once its worker's sockets are all served; WorkerDone posts that report to the control
 * loop, where it meets the callback left by Await. Either may come first, so both create the entry
 * on demand.
 */
#include "fanout_count.h"

#include <algorithm>
#include <chrono>

#include "clock.h"
#include "frame_scan.h"

namespace quendal::loadgen {

void FanoutCounter::OnFrame(std::string_view frame) {
  if (TypeOf(frame) != FrameType::kSessionUpdated) return;
  if (BoolField(frame, "is_new") != true) return;
  const std::optional<int64_t> id = IntField(frame, "session_id");
  if (!id) return;
  Seen& s = seen_[*id];
  if (s.count >= sockets_) {
    ++extra_;
    return;
  }
  ++s.count;
  s.last_ns = NowNs();
  // The count stops at sockets_, so this fires once per id: with 3 sockets the third frame reports
  // and a fourth goes to extra_.
  if (s.count == sockets_) tracker_.WorkerDone(*id, s.last_ns);
}

std::size_t FanoutCounter::Received(int64_t id) const {
  const auto it = seen_.find(id);
  return it == seen_.end() ? 0 : it->second.count;
}

FanoutTracker::FanoutTracker(Worker& control, std::size_t counting_workers)
    : control_(control), counting_workers_(counting_workers) {}

void FanoutTracker::WorkerDone(int64_t id, int64_t last_ns) {
  control_.Post([this, id, last_ns] {
    Entry& e = entries_[id];
    ++e.workers_done;
    e.last_ns = std::max(e.last_ns, last_ns);
    if (e.done && e.workers_done >= counting_workers_) Settle(e, true);
  });
}

void FanoutTracker::Await(int64_t id, double timeout_seconds, Done done) {
  Entry& e = entries_[id];
  e.done = std::move(done);
  if (e.workers_done >= counting_workers_) {
    // Every socket had it before the broadcast's starter knew its id.
    control_.Post([this, id] { Settle(entries_[id], true); });
    return;
  }
  e.timer = std::make_unique<boost::asio::steady_timer>(control_.io());
  e.timer->expires_after(std::chrono::nanoseconds(static_cast<int64_t>(timeout_seconds * 1e9)));
  e.timer->async_wait([this, id](boost::system::error_code ec) {
    if (!ec) Settle(entries_[id], false);
  });
}

void FanoutTracker::Settle(Entry& e, bool complete) {
  // A timeout and the last report can both get here; the first one wins.
  if (e.settled || !e.done) return;
  e.settled = true;
  if (e.timer) e.timer->cancel();
  Done done = std::move(e.done);
  done(complete, e.last_ns);
}

}  // namespace quendal::loadgen
