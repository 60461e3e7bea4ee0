/*
 * Takes one worker's visitors through a two-pass warm-up and then through timed phases, matching
 * each message sent with the frames its agent socket receives. Visitor::warm holds a visitor's
 * place in the warm-up; frames, HTTP answers and timers move it on, and a visitor that finishes or
 * gives up makes room for the next. In a phase the content carries visitor index and sequence
 * number, which lead an arriving frame back to its Message entry. Callbacks keep references into
 * visitors_, so AddVisitor must not be called once the warm-up has begun.
 */
#include "message_worker.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "clock.h"
#include "frame_scan.h"
#include "widget_calls.h"

namespace quendal::loadgen {
namespace {

namespace net = boost::asio;
using boost::beast::error_code;

// Tries restart at 0 for the second pass, so a visitor may send 5 times in each, about 10 s,
// before it gives up.
constexpr int kWarmTries = 5;
constexpr auto kWarmRetry = std::chrono::seconds(2);
// The agent joins the room at the end of the server's handling of its
// accept, just after the "agent joined" notice, whose session.updated the
// agent socket does receive; a confirmation sent then finds it in the room.
// Without that frame the confirmation goes after this pause.
constexpr auto kJoinSettle = std::chrono::milliseconds(300);
constexpr std::size_t kOpenAtOnce = 32;  // pass 1, visitors at once per worker
constexpr std::size_t kJoinAtOnce = 8;   // pass 2
constexpr int64_t kSenderVisitor = 1;
// Closed loop: a visitor whose message has not come through in this time
// sends its next one anyway (the missing one is counted as lost at the end),
// so that one lost frame does not take the visitor out of the load.
constexpr int64_t kStallNs = 2'000'000'000;
// With this interval a stalled visitor is moved on roughly 2 to 2.25 s after its last message was
// due.
constexpr auto kWatchEvery = std::chrono::milliseconds(250);

Clock::time_point AtNs(int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// "<a> <b>" -> a, b.
bool ParseTwoNumbers(std::string_view text, int64_t& a, int64_t& b) {
  // The whole text must be used up: "12 7" gives 12 and 7, while "12", "12 " and "12 7x" are
  // refused. The outputs may already be written when the result is false.
  const char* end = text.data() + text.size();
  const auto r1 = std::from_chars(text.data(), end, a);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ') return false;
  const auto r2 = std::from_chars(r1.ptr + 1, end, b);
  return r2.ec == std::errc() && r2.ptr == end;
}

// The content of a visitor's message.new, or nullopt for any other frame.
std::optional<std::string_view> VisitorContent(FrameType type, std::string_view frame) {
  if (type != FrameType::kMessageNew) return std::nullopt;
  // A frame without the field compares unequal too, and so is dropped.
  if (IntField(frame, "sender_type") != kSenderVisitor) return std::nullopt;
  return PlainStringField(frame, "content");
}

}  // namespace

MessageWorker::MessageWorker(Worker& worker, std::size_t workers, Connector& server, Transport transport,
                             std::size_t max_http_connections)
    : worker_(worker),
      workers_(workers < 1 ? 1 : workers),
      transport_(transport),
      server_(server),
      http_(worker, server, max_http_connections),
      timer_(worker.io()),
      watch_timer_(worker.io()) {}

void MessageWorker::AddVisitor(int index, const Site& site, std::string token) {
  const std::size_t local = visitors_.size();
  Visitor& v = visitors_.emplace_back();
  v.index = index;
  v.site = &site;
  v.token = std::move(token);
  v.timer = std::make_unique<net::steady_timer>(worker_.io());
  // The handlers find their visitor by position: the vector may still grow.
  if (transport_ == Transport::kWs) {
    v.socket = WsConn::Make(worker_, server_, VisitorSocketPath(site.key, v.token), "");
    v.socket->OnFrame([this, local](std::string_view f) { OnVisitorFrame(visitors_[local], f); });
  }
  // The agent socket is only made here; JoinNext opens it in pass 2.
  v.agent = WsConn::Make(worker_, server_, "/ws/agent", site.AgentCookie());
  v.agent->OnFrame([this, local](std::string_view f) { OnAgentFrame(visitors_[local], f); });
}

void MessageWorker::CollectVisitorSockets(std::vector<std::shared_ptr<WsConn>>& out) const {
  for (const Visitor& v : visitors_) {
    // Over HTTP the visitors have no socket, so nothing is added.
    if (v.socket) out.push_back(v.socket);
  }
}

void MessageWorker::CollectSockets(std::vector<std::shared_ptr<WsConn>>& out) const {
  for (const Visitor& v : visitors_) {
    if (v.socket) out.push_back(v.socket);
    out.push_back(v.agent);
  }
}

// ---- frames ----

void MessageWorker::OnVisitorFrame(Visitor& v, std::string_view frame) {
  // The widget's socket matters only until it has seen its session opened:
  // its own first message comes back to it with the session id.
  if (v.warm != Warm::kOpening) return;
  const std::optional<std::string_view> content = VisitorContent(TypeOf(frame), frame);
  if (!content || !content->starts_with(warm_prefix_)) return;
  // A missing or non-positive id is passed over; the retry timer then sends another opening
  // message.
  if (const std::optional<int64_t> id = IntField(frame, "session_id"); id && *id > 0) WarmSession(v, *id);
}

void MessageWorker::OnAgentFrame(Visitor& v, std::string_view frame) {
  const FrameType type = TypeOf(frame);
  if (type == FrameType::kSessionUpdated) {
    if (v.warm == Warm::kAccepting) WarmAccepted(v, frame);
    return;
  }
  const std::optional<std::string_view> content = VisitorContent(type, frame);
  if (!content) return;
  if (in_phase_ && content->starts_with(phase_prefix_)) {
    int64_t index = 0;
    int64_t seq = 0;
    // Contents of another visitor are ignored, so that they are not counted against this one's
    // sequence numbers.
    if (!ParseTwoNumbers(content->substr(phase_prefix_.size()), index, seq) || index != v.index) return;
    Delivered(v, seq);
    return;
  }
  if (v.warm == Warm::kJoining && content->starts_with(warm_prefix_)) WarmJoined(v);
}

// ---- warm-up ----

void MessageWorker::StartOpening(std::string prefix) {
  warm_prefix_ = std::move(prefix);
  warm_next_ = 0;
  // Each call takes one visitor, and each visitor that opens or gives up calls OpenNext again, so
  // at most 32 are opening at a time.
  for (std::size_t i = 0; i < kOpenAtOnce; ++i) OpenNext();
}

void MessageWorker::OpenNext() {
  if (warm_next_ >= visitors_.size()) return;
  Visitor& v = visitors_[warm_next_++];
  v.warm = Warm::kOpening;
  v.tries = 0;
  WarmOpenTry(v);
}

void MessageWorker::StartJoining() {
  warm_next_ = 0;
  for (std::size_t i = 0; i < kJoinAtOnce; ++i) JoinNext();
}

void MessageWorker::JoinNext() {
  while (warm_next_ < visitors_.size() && visitors_[warm_next_].warm != Warm::kOpened) ++warm_next_;
  // The loop above has passed over visitors that did not open a session in pass 1; they take no
  // place among the joining ones.
  if (warm_next_ >= visitors_.size()) return;
  Visitor& v = visitors_[warm_next_++];
  v.warm = Warm::kAgentOpening;
  // The session id is known from pass 1. WarmSession finds the state kAgentOpening and therefore
  // goes on to the accept.
  v.agent->Open([this, &v](error_code ec) {
    if (ec) return WarmGaveUp(v);
    WarmSession(v, v.session_id);
  });
}

void MessageWorker::SendWarm(Visitor& v, const std::string& content) {
  if (transport_ == Transport::kWs) {
    v.socket->Send(VisitorSendFrame(content));
    return;
  }
  Visitor* vp = &v;
  // Noted at the time of sending, because the answer may come when the visitor is further on. Only
  // an answer to an opening message, arriving while the visitor is still opening, may set the
  // session; join messages are confirmed by the agent socket instead.
  const bool opening = v.warm == Warm::kOpening;
  http_.Post(std::string(kMessagePath), MessageBody(v.site->key, v.token, content),
             [this, vp, opening](HttpAnswer& answer) {
               if (!opening || vp->warm != Warm::kOpening || answer.error || answer.status != 200) return;
               if (const std::optional<int64_t> id = MessageSessionId(answer.body)) WarmSession(*vp, *id);
             });
}

void MessageWorker::WarmOpenTry(Visitor& v) {
  // A cancelled timer may already have its handler queued without an error, so the state is
  // checked again before anything is sent.
  if (v.warm != Warm::kOpening) return;
  if (v.tries >= kWarmTries) return WarmGaveUp(v);
  ++v.tries;
  // For prefix "r1w", visitor 7 and the second try this is "r1w 7 open 2".
  SendWarm(v, warm_prefix_ + " " + std::to_string(v.index) + " open " + std::to_string(v.tries));
  v.timer->expires_after(kWarmRetry);
  v.timer->async_wait([this, &v](error_code ec) {
    if (!ec) WarmOpenTry(v);
  });
}

// A visitor comes here twice: in pass 1 with its new session id, and in pass 2 when its agent
// socket is open. The state tells the two apart: the first ends in kOpened and frees a place, the
// second sends the accept.
void MessageWorker::WarmSession(Visitor& v, int64_t session_id) {
  v.session_id = session_id;
  v.timer->cancel();
  if (v.warm == Warm::kOpening) {
    v.warm = Warm::kOpened;
    opened_.fetch_add(1, std::memory_order_acq_rel);
    return OpenNext();
  }
  v.warm = Warm::kAccepting;
  v.tries = 0;
  v.agent->Send(AcceptFrame(session_id));
  v.timer->expires_after(kJoinSettle);
  v.timer->async_wait([this, &v](error_code ec) {
    // WarmAccepted may have moved the visitor on already; without this check the join would be
    // started twice.
    if (ec || v.warm != Warm::kAccepting) return;
    v.warm = Warm::kJoining;
    WarmJoinTry(v);
  });
}

void MessageWorker::WarmAccepted(Visitor& v, std::string_view frame) {
  // Agent sockets also get updates about other sessions, so the id must match. An absent field
  // compares unequal as well; the kJoinSettle timer then starts the join.
  if (IntField(frame, "session_id") != v.session_id || BoolField(frame, "is_new") != false) return;
  // Set before the first try, since WarmJoinTry and OnAgentFrame act only in this state.
  v.warm = Warm::kJoining;
  v.timer->cancel();
  WarmJoinTry(v);
}

void MessageWorker::WarmJoinTry(Visitor& v) {
  if (v.warm != Warm::kJoining) return;
  if (v.tries >= kWarmTries) return WarmGaveUp(v);
  ++v.tries;
  // OnAgentFrame compares just the prefix, so a late copy of an earlier try completes the join as
  // well.
  SendWarm(v, warm_prefix_ + " " + std::to_string(v.index) + " join " + std::to_string(v.tries));
  v.timer->expires_after(kWarmRetry);
  v.timer->async_wait([this, &v](error_code ec) {
    if (!ec) WarmJoinTry(v);
  });
}

void MessageWorker::WarmJoined(Visitor& v) {
  v.warm = Warm::kJoined;
  v.timer->cancel();
  joined_.fetch_add(1, std::memory_order_acq_rel);
  JoinNext();
}

void MessageWorker::WarmGaveUp(Visitor& v) {
  // Read before the state is overwritten: it tells which pass is running, and so which queue gets
  // the free place.
  const bool opening = v.warm == Warm::kOpening;
  v.warm = Warm::kGaveUp;
  v.timer->cancel();
  given_up_.fetch_add(1, std::memory_order_acq_rel);
  if (opening) {
    OpenNext();
  } else {
    JoinNext();
  }
}

// ---- phases ----

void MessageWorker::StartPhase(const PhasePlan& plan) {
  plan_ = plan;
  phase_prefix_ = plan.tag + " ";
  // Timer handlers and HTTP answers of an earlier phase carry the old number and drop out when
  // they see the new one.
  ++phase_;
  in_phase_ = true;
  next_k_ = 0;
  tally_ = PhaseTally{};
  for (Visitor& v : visitors_) v.messages.clear();
  pending_.store(0, std::memory_order_release);
  // A worker without visitors has nothing to send and is done at once.
  sending_done_.store(visitors_.empty(), std::memory_order_release);
  if (visitors_.empty()) return;

  timer_.expires_at(AtNs(plan_.start_ns));
  const int phase = phase_;
  timer_.async_wait([this, phase](error_code ec) {
    if (ec || phase != phase_) return;
    if (plan_.open_loop) return OpenLoopTick();
    // Each visitor sends its first message at t0; after that Delivered, Answered or the watch
    // sends the next.
    for (Visitor& v : visitors_) ClosedLoopNext(v);
    ClosedLoopWatch();
    // Sending stops at the end; what is in flight then is drained.
    timer_.expires_at(AtNs(plan_.end_ns));
    timer_.async_wait([this, phase](error_code end_ec) {
      if (!end_ec && phase == phase_) sending_done_.store(true, std::memory_order_release);
    });
  });
}

void MessageWorker::OpenLoopTick() {
  // Message i of the phase goes to visitor i % all and is due at
  // t0 + i / rate. This worker's visitors are worker + j * workers, so its
  // k-th message is i = (k / mine) * all + worker + (k % mine) * workers.
  const int64_t mine = static_cast<int64_t>(visitors_.size());
  const int64_t all = static_cast<int64_t>(plan_.all_visitors);
  const int64_t now = NowNs();
  int64_t due = 0;
  while (true) {
    const int64_t j = next_k_ % mine;
    // With 5 visitors over 2 workers, worker 1 has visitors 1 and 3, and its k = 0, 1, 2, 3 give i
    // = 1, 3, 6, 8.
    const int64_t i = (next_k_ / mine) * all + worker_.index() + j * static_cast<int64_t>(workers_);
    if (i >= plan_.total_messages) {
      sending_done_.store(true, std::memory_order_release);
      return;
    }
    // Counted from t0 and not from the previous send, so delays do not add up. At 500 per second
    // message 6 is due 12 ms after t0.
    due = plan_.start_ns + static_cast<int64_t>(static_cast<double>(i) * 1e9 / plan_.rate);
    if (due > now) break;
    // Everything overdue goes out in this same turn with its own due time, so a late generator
    // shows up as latency and not as a lower rate.
    Send(visitors_[static_cast<std::size_t>(j)], due);
    ++next_k_;
  }
  const int phase = phase_;
  timer_.expires_at(AtNs(due));
  timer_.async_wait([this, phase](error_code ec) {
    if (!ec && phase == phase_) OpenLoopTick();
  });
}

void MessageWorker::ClosedLoopNext(Visitor& v) {
  const int64_t now = NowNs();
  if (now >= plan_.end_ns) return;
  Send(v, now);
}

void MessageWorker::ClosedLoopWatch() {
  const int phase = phase_;
  watch_timer_.expires_after(kWatchEvery);
  watch_timer_.async_wait([this, phase](error_code ec) {
    if (ec || phase != phase_) return;
    const int64_t now = NowNs();
    if (now >= plan_.end_ns) return;
    for (Visitor& v : visitors_) {
      if (v.messages.empty()) continue;
      const Message& last = v.messages.back();
      // Over the socket answered is true from the start, so there the delivery alone decides.
      const bool through = last.deliveries > 0 && last.answered;
      if (!through && now - last.due_ns > kStallNs) ClosedLoopNext(v);
    }
    ClosedLoopWatch();
  });
}

void MessageWorker::Send(Visitor& v, int64_t due_ns) {
  // The sequence number is the entry's index in v.messages, which is how Delivered and Answered
  // find it again.
  const int64_t seq = static_cast<int64_t>(v.messages.size());
  v.messages.push_back(Message{due_ns, 0, transport_ == Transport::kWs});
  ++tally_.sent;
  std::string content = phase_prefix_;
  content += std::to_string(v.index);
  content += ' ';
  content += std::to_string(seq);
  if (transport_ == Transport::kWs) {
    pending_.fetch_add(1, std::memory_order_acq_rel);
    if (!v.socket->open()) ++tally_.errors;
    v.socket->Send(VisitorSendFrame(content));
    return;
  }
  // One for the delivery and one for the answer, each resolved separately. A message that is lost
  // keeps pending_ above 0 until the next phase starts, so waiting for 0 needs a time limit.
  pending_.fetch_add(2, std::memory_order_acq_rel);
  const int phase = phase_;
  Visitor* vp = &v;
  http_.Post(std::string(kMessagePath), MessageBody(v.site->key, v.token, content),
             [this, phase, vp, seq](HttpAnswer& answer) { Answered(phase, *vp, seq, answer); });
}

void MessageWorker::Delivered(Visitor& v, int64_t seq) {
  // The number was read from a frame, so it is checked before it is used as an index.
  if (seq < 0 || static_cast<std::size_t>(seq) >= v.messages.size()) return;
  Message& m = v.messages[static_cast<std::size_t>(seq)];
  // Stops at 65535; wrapping round to 0 would make a duplicate look like a first delivery.
  if (m.deliveries < UINT16_MAX) ++m.deliveries;
  // A duplicate adds no latency sample and resolves nothing, or pending_ would fall too low.
  if (m.deliveries > 1) {
    ++tally_.duplicates;
    return;
  }
  const int64_t now = NowNs();
  ++tally_.delivered;
  tally_.last_delivery_ns = now;
  tally_.latency.Add(now - m.due_ns);
  Resolve(1);
  // Over HTTP the delivery and the answer may come in either order, and the later one sends the
  // next message. If the watch has already sent message 4, a late message 3 fails the size test (4
  // is not 5), so no second chain starts. This call stays last, as Send may reallocate the
  // messages and leave m dangling.
  if (!plan_.open_loop && m.answered && static_cast<std::size_t>(seq) + 1 == v.messages.size()) ClosedLoopNext(v);
}

void MessageWorker::Answered(int phase, Visitor& v, int64_t seq, const HttpAnswer& answer) {
  // The phase is compared first: after a restart the same number would name a message of the new
  // phase.
  if (phase != phase_ || static_cast<std::size_t>(seq) >= v.messages.size()) return;
  Message& m = v.messages[static_cast<std::size_t>(seq)];
  m.answered = true;
  // Resolved for a failed request too, since no further answer will come for it.
  Resolve(1);
  if (answer.error || answer.status != 200 || !Succeeded(answer.body)) {
    ++tally_.errors;
    return;
  }
  if (!plan_.open_loop && m.deliveries > 0 && static_cast<std::size_t>(seq) + 1 == v.messages.size()) {
    ClosedLoopNext(v);
  }
}

PhaseTally MessageWorker::EndPhase() {
  // Raised before the timers are cancelled, so that handlers already queued and answers still on
  // their way are ignored.
  ++phase_;
  in_phase_ = false;
  timer_.cancel();
  watch_timer_.cancel();
  sending_done_.store(true, std::memory_order_release);
  PhaseTally out = std::move(tally_);
  tally_ = PhaseTally{};
  out.visitors.reserve(visitors_.size());
  for (Visitor& v : visitors_) {
    VisitorTally t;
    t.visitor = v.index;
    t.deliveries.reserve(v.messages.size());
    // An entry of 0 is a message that had not come through by the end of the phase.
    for (const Message& m : v.messages) t.deliveries.push_back(m.deliveries);
    out.visitors.push_back(std::move(t));
    v.messages.clear();
  }
  return out;
}

void MessageWorker::Shutdown() {
  timer_.cancel();
  watch_timer_.cancel();
  // The retry and settle handlers stop on the error code that cancelling gives them. Closing the
  // sockets is left to the holder of the CollectSockets list.
  for (Visitor& v : visitors_) v.timer->cancel();
  http_.CloseIdle();
}

}  // namespace quendal::loadgen
