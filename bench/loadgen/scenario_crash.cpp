// crash: a steady message load over visitor sockets while the script kills
// the database and then the server (SIGKILL) and starts them again. The
// script tells of each step by a line on stdin ("db-kill", "db-up",
// "server-kill", "server-up", and "end" to finish); the widgets and agent
// consoles reconnect by themselves, and a widget that reconnects reloads
// its messages over HTTP, as the real widget does. At the end every message
// whose echo the widget saw (the server's acknowledgement: it comes only
// after the row is stored) must be stored exactly once.
#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "connector.h"
#include "frame_scan.h"
#include "http_client.h"
#include "report.h"
#include "scenarios.h"
#include "setup.h"
#include "sites.h"
#include "stored_check.h"
#include "widget_calls.h"
#include "ws_client.h"

namespace quendal::loadgen {
namespace {

namespace net = boost::asio;
using boost::beast::error_code;

constexpr auto kReconnectEvery = std::chrono::milliseconds(250);
constexpr double kDrainSeconds = 5;
// Echoes whose sender_type differs from this are not taken as acknowledgements.
constexpr int64_t kSenderVisitor = 1;
constexpr std::size_t kHttpPerWorker = 16;

// One tag marks all messages of a run, so the final row count can pick them out: a draw of 1234567
// gives "crash34567".
std::string RunTag() {
  std::random_device rd;
  return "crash" + std::to_string(rd() % 100000);
}

// One simulated widget. acked holds one flag per number handed out, so its size equals next_seq;
// shared ownership lets pending handlers outlive a socket swap.
struct Visitor {
  int index = 0;
  // Points into the target's site list, which must stay unmoved while the visitor is in use.
  const Site* site = nullptr;
  std::string token;
  std::shared_ptr<WsConn> socket;
  // Stays 0 until the first echo names the session; Resync does nothing before that.
  int64_t session_id = 0;
  int64_t last_message_id = 0;
  int64_t next_seq = 0;
  std::vector<bool> acked;  // by sequence number
  // True from the moment a retry is scheduled until its open attempt reports back.
  bool reconnecting = false;
};

struct Agent {
  const Site* site = nullptr;
  std::shared_ptr<WsConn> socket;
  bool reconnecting = false;
};

// One worker's visitors and agents; touched only on the worker's thread,
// except the counters.
class CrashWorker {
 public:
  CrashWorker(Worker& worker, Connector& server, std::string tag, std::chrono::nanoseconds interval)
      : worker_(worker), server_(server), http_(worker, server, kHttpPerWorker), tag_(std::move(tag)),
        prefix_(tag_ + " "), interval_(interval), timer_(worker.io()) {}

  void AddVisitor(int index, const Site& site, std::string token) {
    auto v = std::make_shared<Visitor>();
    v->index = index;
    v->site = &site;
    v->token = std::move(token);
    visitors_.push_back(v);
  }
  void AddAgent(const Site& site) {
    auto a = std::make_shared<Agent>();
    a->site = &site;
    agents_.push_back(a);
  }

  // Worker thread: opens every socket; `opened` counts those that came up.
  void OpenAll(std::atomic<int>& opened, std::atomic<int>& failed) {
    // Only this first open reports to the two counters; later reconnects pass their own callback
    // to OpenVisitor.
    for (const auto& v : visitors_) OpenVisitor(v, [&opened, &failed](bool ok) { (ok ? opened : failed)++; });
    for (const auto& a : agents_) OpenAgent(a, [&opened, &failed](bool ok) { (ok ? opened : failed)++; });
  }

  // Worker thread: each visitor sends one message per interval, spread out.
  void StartSending() {
    sending_ = true;
    Tick(0);
  }
  void StopSending() {
    // The flag is needed beside the cancel: a timer handler already queued still runs without an
    // error, and Tick then stops on the flag.
    sending_ = false;
    timer_.cancel();
  }

  // Worker thread, once the load has stopped.
  void Collect(std::vector<int64_t>& ack_times, std::vector<std::pair<std::string, bool>>& sent) {
    // Times from several workers are simply appended, so the caller must sort the joined list
    // before searching it.
    ack_times.insert(ack_times.end(), ack_times_.begin(), ack_times_.end());
    for (const auto& v : visitors_) {
      for (int64_t seq = 0; seq < v->next_seq; ++seq) {
        // The text is rebuilt from index and number instead of being kept, so Content must give
        // the same result here as when the message was sent.
        sent.emplace_back(Content(*v, seq), v->acked[static_cast<std::size_t>(seq)]);
      }
    }
  }
  // SetClosing must come first, or a close reported by a current socket would schedule a
  // reconnect.
  void CloseAll() {
    for (const auto& v : visitors_) {
      if (v->socket) v->socket->Close();
    }
    for (const auto& a : agents_) {
      if (a->socket) a->socket->Close();
    }
    http_.CloseIdle();
  }

  // Atomic because the main thread reads these totals while the worker's handlers may still change
  // them.
  std::atomic<int64_t> duplicate_acks{0};
  std::atomic<int> visitor_reconnects{0};
  std::atomic<int> agent_reconnects{0};
  std::atomic<int> resyncs_ok{0};
  std::atomic<int> resyncs_failed{0};
  std::atomic<int> open_visitors{0};
  std::atomic<int> open_agents{0};

 private:
  // Tag, visitor and number make each text unique in the run: visitor 7's fourth message under tag
  // crash42 is "crash42 7 3". The same text ties together the send, the echo and the stored row.
  std::string Content(const Visitor& v, int64_t seq) const {
    return prefix_ + std::to_string(v.index) + " " + std::to_string(seq);
  }

  void OpenVisitor(const std::shared_ptr<Visitor>& v, std::function<void(bool)> done) {
    v->socket = WsConn::Make(worker_, server_, VisitorSocketPath(v->site->key, v->token), "");
    // The close handler needs to know which socket it belongs to; a weak pointer does this without
    // the socket's own handler keeping it alive.
    std::weak_ptr<WsConn> conn = v->socket;
    v->socket->OnFrame([this, v](std::string_view frame) { OnVisitorFrame(*v, frame); });
    v->socket->OnClose([this, v, conn] {
      // A late close from a socket already replaced must neither lower the open count nor start
      // another reconnect.
      if (v->socket != conn.lock()) return;
      open_visitors--;
      Reconnect(v);
    });
    v->socket->Open([this, v, done = std::move(done)](error_code ec) {
      if (!ec) open_visitors++;
      done(!ec);
    });
  }

  void OpenAgent(const std::shared_ptr<Agent>& a, std::function<void(bool)> done) {
    a->socket = WsConn::Make(worker_, server_, "/ws/agent", a->site->AgentCookie());
    std::weak_ptr<WsConn> conn = a->socket;
    a->socket->OnClose([this, a, conn] {
      if (a->socket != conn.lock()) return;
      open_agents--;
      ReconnectAgent(a);
    });
    a->socket->Open([this, a, done = std::move(done)](error_code ec) {
      if (!ec) open_agents++;
      done(!ec);
    });
  }

  // Tries again every kReconnectEvery until the socket is back; a widget
  // back on line reloads what it missed.
  void Reconnect(const std::shared_ptr<Visitor>& v) {
    // A second close during a pending attempt is ignored, so each visitor has at most one retry
    // chain.
    if (closing_ || v->reconnecting) return;
    v->reconnecting = true;
    // The handler holds the timer too; if it were destroyed at the end of this method, the wait
    // would be cancelled.
    auto timer = std::make_shared<net::steady_timer>(worker_.io(), kReconnectEvery);
    timer->async_wait([this, v, timer](error_code) {
      OpenVisitor(v, [this, v](bool ok) {
        // Cleared before the retry below, since Reconnect returns at once while the flag is set
        // and the chain would end there.
        v->reconnecting = false;
        if (!ok) return Reconnect(v);
        visitor_reconnects++;
        Resync(*v);
      });
    });
  }

  // Works as Reconnect does, but an agent has no messages to reload once it is back.
  void ReconnectAgent(const std::shared_ptr<Agent>& a) {
    if (closing_ || a->reconnecting) return;
    a->reconnecting = true;
    auto timer = std::make_shared<net::steady_timer>(worker_.io(), kReconnectEvery);
    timer->async_wait([this, a, timer](error_code) {
      OpenAgent(a, [this, a](bool ok) {
        a->reconnecting = false;
        if (!ok) return ReconnectAgent(a);
        agent_reconnects++;
      });
    });
  }

  // Asks for messages after the highest id seen. The answer only feeds the two resync counters:
  // messages found in it are not marked as acknowledged, which is left to socket echoes.
  void Resync(Visitor& v) {
    if (v.session_id < 1) return;
    const std::string body = "{\"site_key\":" + JsonQuote(v.site->key) + ",\"visitor_token\":" + JsonQuote(v.token) +
                             ",\"session_id\":" + std::to_string(v.session_id) +
                             ",\"since_id\":" + std::to_string(v.last_message_id) + "}";
    http_.Post("/api/widget/messages", body, [this](HttpAnswer& answer) {
      const bool ok = !answer.error && answer.status == 200 && Succeeded(answer.body);
      (ok ? resyncs_ok : resyncs_failed)++;
    });
  }

  // Matches an echo to the message sent. For "crash42 7 3" the prefix is cut off, leaving "7 3";
  // the number after the blank is 3, so acked[3] is set. Frames of another type, sender or tag are
  // ignored.
  void OnVisitorFrame(Visitor& v, std::string_view frame) {
    if (TypeOf(frame) != FrameType::kMessageNew || IntField(frame, "sender_type") != kSenderVisitor) return;
    const std::optional<std::string_view> content = PlainStringField(frame, "content");
    if (!content || !content->starts_with(prefix_)) return;
    std::string_view rest = content->substr(prefix_.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return;
    // Stays -1 when no number can be parsed, and the range check below then drops the frame.
    int64_t seq = -1;
    std::from_chars(rest.data() + blank + 1, rest.data() + rest.size(), seq);
    // Keeps the index inside acked, which has exactly next_seq entries.
    if (seq < 0 || seq >= v.next_seq) return;
    if (const std::optional<int64_t> id = IntField(frame, "session_id")) v.session_id = *id;
    // Only moves forward, so an echo arriving out of order cannot lower the point Resync reloads
    // from.
    if (const std::optional<int64_t> id = IntField(frame, "id"); id && *id > v.last_message_id) {
      v.last_message_id = *id;
    }
    // A repeated echo is counted but adds no second time, so ack_times_ has one entry per
    // acknowledged message.
    if (v.acked[static_cast<std::size_t>(seq)]) {
      duplicate_acks++;
      return;
    }
    v.acked[static_cast<std::size_t>(seq)] = true;
    ack_times_.push_back(NowNs());
  }

  // Visitor i sends at its own phase of the interval, so the load is even.
  void Tick(std::size_t next) {
    if (!sending_ || visitors_.empty()) return;
    const std::size_t n = visitors_.size();
    Visitor& v = *visitors_[next];
    // A visitor whose socket is down loses its turn and uses up no number; the skipped messages
    // are not made up later.
    if (v.socket && v.socket->open()) {
      const int64_t seq = v.next_seq++;
      // Grows together with next_seq, before the send, so the echo finds its flag.
      v.acked.push_back(false);
      v.socket->Send(VisitorSendFrame(Content(v, seq)));
    }
    // One timer serves all visitors in turn: with a 4 s interval and 50 visitors it fires every 80
    // ms, and each visitor's turn returns after 4 s.
    timer_.expires_after(interval_ / static_cast<int64_t>(n));
    timer_.async_wait([this, next, n](error_code ec) {
      if (!ec) Tick((next + 1) % n);
    });
  }

  Worker& worker_;
  Connector& server_;
  HttpPool http_;
  std::string tag_;
  // Must be declared after tag_, from which it is initialized. The trailing blank keeps tag crash4
  // from matching texts of crash42.
  std::string prefix_;
  std::chrono::nanoseconds interval_;
  net::steady_timer timer_;
  bool sending_ = false;
  // Set on the worker's thread once the load has stopped; from then on no new reconnect is
  // scheduled.
  bool closing_ = false;
  std::vector<std::shared_ptr<Visitor>> visitors_;
  std::vector<std::shared_ptr<Agent>> agents_;
  std::vector<int64_t> ack_times_;

 public:
  void SetClosing() { closing_ = true; }
};

// The first acknowledgement at or after `t` (sorted times); -1 when none.
int64_t FirstAckFrom(const std::vector<int64_t>& sorted, int64_t t) {
  // With times 10, 20 and 30, t = 20 gives 20 and t = 31 gives -1.
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), t);
  return it == sorted.end() ? -1 : *it;
}

}  // namespace

// Returns 2 when the server target or the database is unavailable at the start, 1 when set-up, the
// final check or the result fails, and 0 otherwise.
int RunCrash(const Options& o) {
  std::optional<ServerTarget> target = OpenServerTarget(o);
  if (!target) return 2;
  // Connects only to find an unreachable database before any load runs; the final count makes its
  // own connection.
  if (Outcome<StoredCheck> reachable = StoredCheck::Connect(o.db); !reachable.ok()) {
    Note("crash: " + reachable.error());
    return 2;
  }
  const auto count = static_cast<std::size_t>(o.visitors);
  // One agent console per site, and no more consoles than visitors: 3 visitors and 10 sites give 3
  // agents.
  const std::size_t sites_used = std::min(count, target->sites.size());
  const std::string tag = RunTag();
  // o.rate messages a second over all visitors: each visitor sends every
  // visitors / rate seconds.
  const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(count) / o.rate));

  IoPool pool(o.threads, o.connect_concurrency);
  std::vector<std::unique_ptr<CrashWorker>> workers;
  for (std::size_t w = 0; w < pool.size(); ++w) {
    // Entry w belongs to pool[w], which is why the RunOnAll calls below can look up their
    // CrashWorker by the worker's index.
    workers.push_back(std::make_unique<CrashWorker>(pool[w], target->server, tag, interval));
  }
  std::vector<std::unique_ptr<HttpPool>> setup_http = SetupPools(pool, target->server);
  const std::vector<VisitorIdentity> ids = InitVisitors(pool, setup_http, target->sites, count);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].token.empty()) {
      Note("crash: a visitor init failed");
      return 1;
    }
    // Dealt out in turn: with 4 workers, visitor 5 goes to worker 1.
    workers[i % pool.size()]->AddVisitor(static_cast<int>(i), target->sites[ids[i].site], ids[i].token);
  }
  for (std::size_t s = 0; s < sites_used; ++s) workers[s % pool.size()]->AddAgent(target->sites[s]);
  std::atomic<int> opened{0};
  std::atomic<int> failed{0};
  pool.RunOnAll([&](Worker& w) { workers[static_cast<std::size_t>(w.index())]->OpenAll(opened, failed); });
  const int want = static_cast<int>(count + sites_used);
  // Waits at most 600 times 50 ms, or 30 s, and stops sooner once each open has succeeded or
  // failed.
  for (int i = 0; i < 600 && opened.load() + failed.load() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Sockets that have not reported yet count as not opened, just like failed ones.
  if (opened.load() < want) {
    Note("crash: " + std::to_string(want - opened.load()) + " sockets did not open");
    return 1;
  }
  pool.RunOnAll([&](Worker& w) { workers[static_cast<std::size_t>(w.index())]->StartSending(); });
  Emit(JsonLine{{"scenario", "crash"}, {"phase", "ready"}, {"visitors", count}, {"agents", sites_used}});

  // The script's steps, timed as they are told.
  std::map<std::string, int64_t> events;
  const int64_t started = NowNs();
  // End of input finishes the run just as "end" does. Main blocks here while the workers carry the
  // load.
  for (std::string line; std::getline(std::cin, line) && line != "end";) {
    // A step told twice keeps its later time.
    events[line] = NowNs();
    Note("crash: " + line);
  }
  // Taken before the drain, so the reported seconds cover only the time under load.
  const int64_t stopped = NowNs();
  pool.RunOnAll([&](Worker& w) { workers[static_cast<std::size_t>(w.index())]->StopSending(); });
  // Gives the last echoes time to arrive and sockets still retrying time to come back; whatever is
  // missing afterwards counts against the run.
  std::this_thread::sleep_for(std::chrono::duration<double>(kDrainSeconds));

  std::vector<int64_t> ack_times;
  std::vector<std::pair<std::string, bool>> sent;
  int visitor_reconnects = 0, agent_reconnects = 0, resyncs_ok = 0, resyncs_failed = 0;
  int open_visitors = 0, open_agents = 0;
  int64_t duplicate_acks = 0;
  std::mutex collect_mutex;
  pool.RunOnAll([&](Worker& w) {
    CrashWorker& cw = *workers[static_cast<std::size_t>(w.index())];
    cw.SetClosing();
    // The workers fill the same two vectors from their own threads.
    std::lock_guard<std::mutex> lock(collect_mutex);
    cw.Collect(ack_times, sent);
  });
  // Summed before CloseAll, so the planned closes cannot lower the open counts that the exit
  // status depends on.
  for (const auto& w : workers) {
    visitor_reconnects += w->visitor_reconnects.load();
    agent_reconnects += w->agent_reconnects.load();
    resyncs_ok += w->resyncs_ok.load();
    resyncs_failed += w->resyncs_failed.load();
    open_visitors += w->open_visitors.load();
    open_agents += w->open_agents.load();
    duplicate_acks += w->duplicate_acks.load();
  }
  pool.RunOnAll([&](Worker& w) { workers[static_cast<std::size_t>(w.index())]->CloseAll(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The first connection went down with the database.
  Outcome<StoredCheck> check = StoredCheck::Connect(o.db);
  if (!check.ok()) {
    Note("crash: " + check.error());
    return 1;
  }
  Outcome<std::unordered_map<std::string, int64_t>> rows = check->CountTagged(tag);
  if (!rows.ok()) {
    Note("crash: " + rows.error());
    return 1;
  }
  int64_t acknowledged = 0, stored_once = 0, lost = 0, duplicated = 0, unacked = 0, unacked_stored = 0;
  for (const auto& [content, acked] : sent) {
    const auto it = rows->find(content);
    const int64_t n = it == rows->end() ? 0 : it->second;
    // Without an echo nothing was promised: a missing row is no loss, yet more than one row is
    // still a duplicate.
    if (!acked) {
      ++unacked;
      if (n > 0) ++unacked_stored;
      if (n > 1) ++duplicated;
      continue;
    }
    // Each acknowledged message falls into exactly one case: 1 row is stored, 0 rows lost, 2 or
    // more duplicated.
    ++acknowledged;
    if (n == 1) ++stored_once;
    if (n == 0) ++lost;
    if (n > 1) ++duplicated;
  }

  // FirstAckFrom does a binary search, which needs sorted times.
  std::sort(ack_times.begin(), ack_times.end());
  JsonLine line{{"scenario", "crash"},
                {"phase", "result"},
                {"visitors", count},
                {"agents", sites_used},
                {"rate", o.rate},
                {"seconds", Round3(NsToSeconds(stopped - started))},
                {"sent", sent.size()},
                {"acknowledged", acknowledged},
                {"stored", stored_once},
                {"lost", lost},
                {"duplicated", duplicated},
                {"unacknowledged", unacked},
                {"unacknowledged_stored", unacked_stored},
                {"duplicate_acks", duplicate_acks},
                {"visitor_reconnects", visitor_reconnects},
                {"agent_reconnects", agent_reconnects},
                {"resyncs_ok", resyncs_ok},
                {"resyncs_failed", resyncs_failed},
                {"open_visitors", open_visitors},
                {"open_agents", open_agents}};
  bool recovered = true;
  for (const char* what : {"db", "server"}) {
    const auto kill = events.find(std::string(what) + "-kill");
    const auto up = events.find(std::string(what) + "-up");
    // A step pair the script did not tell of is left out of the report and does not fail the run.
    if (kill == events.end() || up == events.end()) continue;
    const int64_t first = FirstAckFrom(ack_times, up->second);
    // No echo after the restart means no recovery: the figure becomes null and the exit status 1.
    if (first < 0) {
      recovered = false;
      line[std::string(what) + "_recover_s"] = nullptr;
      continue;
    }
    // Killed at 10 s, up at 14 s and first echo at 15.5 s gives 4 s down and 1.5 s to recover.
    line[std::string(what) + "_down_s"] = Round3(NsToSeconds(up->second - kill->second));
    line[std::string(what) + "_recover_s"] = Round3(NsToSeconds(first - up->second));
  }
  Emit(line);
  // Each set-up pool is closed on its own worker's thread, so this has to come before the pool
  // stops.
  pool.RunOnAll([&](Worker& w) { setup_http[static_cast<std::size_t>(w.index())]->CloseIdle(); });
  pool.Stop();
  // Every visitor and agent must be connected again at the end, not merely have reconnected at
  // some point.
  const bool reconnected = open_visitors == static_cast<int>(count) && open_agents == static_cast<int>(sites_used);
  // Repeated echoes and failed resyncs are reported but do not change the exit status.
  return lost == 0 && duplicated == 0 && recovered && reconnected ? 0 : 1;
}

}  // namespace quendal::loadgen
