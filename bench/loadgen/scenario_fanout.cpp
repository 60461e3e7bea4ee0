// fanout and relay-fanout: how fast one session.updated frame reaches a
// thousand agent sockets. K openers run closed loops: start a broadcast,
// wait until every socket has it (at most 10 s), start the next. Against
// the server a broadcast is a fresh visitor's first message (POST
// /api/widget/message opens its session); against a bare relay it is the
// same frame sent by a publisher socket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "clock.h"
#include "connector.h"
#include "fanout_count.h"
#include "http_client.h"
#include "latency.h"
#include "report.h"
#include "scenarios.h"
#include "setup.h"
#include "sites.h"
#include "widget_calls.h"
#include "ws_client.h"

namespace quendal::loadgen {
namespace {

constexpr double kBroadcastTimeoutSeconds = 10;
constexpr double kWarmupTimeoutSeconds = 2;
constexpr double kLateFramesSeconds = 1;

// How one broadcast is started; runs on the control thread. `started(id,
// t0)` is called once the broadcast is under way (id 0: it failed).
class Broadcaster {
 public:
  using Started = std::function<void(int64_t id, int64_t t0_ns)>;
  virtual ~Broadcaster() = default;
  // `opener` is the opener's number, `n` the broadcast's number (0-based).
  virtual void Start(std::size_t opener, std::size_t n, FanoutTracker& tracker, Started started) = 0;
};

// The server: a fresh visitor's first message opens a session, which every
// agent socket hears of. The id is in the answer; the frames may be faster.
class ServerBroadcaster : public Broadcaster {
 public:
  ServerBroadcaster(HttpPool& http, const std::vector<Site>& sites, const std::vector<VisitorIdentity>& visitors)
      : http_(http), sites_(sites), visitors_(visitors) {}

  void Start(std::size_t, std::size_t n, FanoutTracker&, Started started) override {
    const VisitorIdentity& v = visitors_[n];
    const Site& site = sites_[v.site];
    http_.Post(std::string(kMessagePath), MessageBody(site.key, v.token, "fanout " + std::to_string(n)),
               [started](HttpAnswer& answer) {
                 std::optional<int64_t> id;
                 if (!answer.error && answer.status == 200) id = MessageSessionId(answer.body);
                 started(id.value_or(0), answer.written_ns);
               });
  }

 private:
  HttpPool& http_;
  const std::vector<Site>& sites_;
  const std::vector<VisitorIdentity>& visitors_;
};

// A bare relay: the publisher socket sends the frame the server would.
class RelayBroadcaster : public Broadcaster {
 public:
  explicit RelayBroadcaster(std::vector<std::shared_ptr<WsConn>>& publishers) : publishers_(publishers) {}

  void Start(std::size_t opener, std::size_t n, FanoutTracker&, Started started) override {
    const auto id = static_cast<int64_t>(n) + 1;
    WsConn& pub = *publishers_[opener];
    if (!pub.open()) return started(0, NowNs());
    // Waited for before the frame leaves: its copies may come back at once.
    started(id, NowNs());
    pub.Send("{\"type\":\"session.updated\",\"payload\":{\"session_id\":" + std::to_string(id) +
             ",\"is_new\":true}}");
  }

 private:
  std::vector<std::shared_ptr<WsConn>>& publishers_;
};

struct FanoutTotals {
  std::size_t completed = 0;
  std::size_t failed_starts = 0;
  std::size_t timed_out = 0;
  int64_t first_send_ns = std::numeric_limits<int64_t>::max();
  int64_t last_receipt_ns = 0;
  LatencySamples last_agent;
  std::vector<int64_t> ids;  // of the broadcasts started
};

// The openers' closed loops, all on the control thread.
class Openers {
 public:
  Openers(Worker& control, FanoutTracker& tracker, Broadcaster& broadcaster, std::size_t openers,
          std::size_t broadcasts, double timeout_seconds = kBroadcastTimeoutSeconds)
      : control_(control),
        tracker_(tracker),
        broadcaster_(broadcaster),
        openers_(openers),
        broadcasts_(broadcasts),
        timeout_seconds_(timeout_seconds) {}

  // Blocks the calling (main) thread until every broadcast has settled.
  FanoutTotals Run() {
    std::promise<void> finished;
    finished_ = &finished;
    control_.Post([this] {
      active_ = openers_;
      for (std::size_t k = 0; k < openers_; ++k) Next(k);
    });
    finished.get_future().wait();
    return std::move(totals_);
  }

 private:
  void Next(std::size_t opener) {
    if (next_ >= broadcasts_) {
      if (--active_ == 0) finished_->set_value();
      return;
    }
    const std::size_t n = next_++;
    broadcaster_.Start(opener, n, tracker_, [this, opener](int64_t id, int64_t t0) {
      if (id <= 0) {
        ++totals_.failed_starts;
        return control_.Post([this, opener] { Next(opener); });
      }
      totals_.ids.push_back(id);
      totals_.first_send_ns = std::min(totals_.first_send_ns, t0);
      tracker_.Await(id, timeout_seconds_, [this, opener, t0](bool complete, int64_t last_ns) {
        if (complete) {
          ++totals_.completed;
          totals_.last_agent.Add(last_ns - t0);
          totals_.last_receipt_ns = std::max(totals_.last_receipt_ns, last_ns);
        } else {
          ++totals_.timed_out;
        }
        Next(opener);
      });
    });
  }

  Worker& control_;
  FanoutTracker& tracker_;
  Broadcaster& broadcaster_;
  std::size_t openers_;
  std::size_t broadcasts_;
  double timeout_seconds_;
  std::size_t next_ = 0;
  std::size_t active_ = 0;
  std::promise<void>* finished_ = nullptr;
  FanoutTotals totals_;
};

// A socket's handshake ends before the server has registered it for
// broadcasts (that happens on its handler pool a moment later), so the
// measurement starts only once one warm-up session has reached every agent
// socket; each try opens a fresh session.
constexpr std::size_t kWarmupTries = 10;

bool AllAgentsHear(Worker& control, FanoutTracker& tracker, HttpPool& http, const std::vector<Site>& sites,
                   const std::vector<VisitorIdentity>& warmup_visitors) {
  for (std::size_t i = 0; i < warmup_visitors.size(); ++i) {
    std::vector<VisitorIdentity> one{warmup_visitors[i]};
    ServerBroadcaster broadcaster(http, sites, one);
    Openers openers(control, tracker, broadcaster, 1, 1, kWarmupTimeoutSeconds);
    if (openers.Run().completed == 1) return true;
  }
  return false;
}

struct FanoutSetup {
  std::string target;  // "server" or "relay"
  std::string label;
  std::size_t agents = 0;
  std::size_t openers = 0;
  std::size_t broadcasts = 0;
};

// Counts what the sockets received, prints the report and gives the exit
// status.
int Report(const FanoutSetup& s, IoPool& pool, std::vector<std::unique_ptr<FanoutCounter>>& counters,
           FanoutTotals& totals) {
  // Frames of broadcasts that timed out may still be on their way.
  if (totals.timed_out) std::this_thread::sleep_for(std::chrono::duration<double>(kLateFramesSeconds));
  std::atomic<std::size_t> frames{0};
  std::atomic<int64_t> extra{0};
  pool.RunOnAll([&](Worker& w) {
    const FanoutCounter& c = *counters[static_cast<std::size_t>(w.index())];
    std::size_t n = 0;
    for (int64_t id : totals.ids) n += c.Received(id);
    frames.fetch_add(n);
    extra.fetch_add(c.extra());
  });
  const std::size_t expected = s.agents * s.broadcasts;
  const std::size_t received = frames.load();
  const std::size_t lost = expected > received ? expected - received : 0;
  const double seconds = totals.completed && totals.last_receipt_ns > totals.first_send_ns
                             ? NsToSeconds(totals.last_receipt_ns - totals.first_send_ns)
                             : 0;
  const LatencySummary lat = totals.last_agent.Summarize();

  JsonLine line{{"scenario", "fanout"}, {"target", s.target}};
  if (s.target == "relay") line["label"] = s.label;
  line["agents"] = s.agents;
  line["openers"] = s.openers;
  line["broadcasts"] = s.broadcasts;
  line["completed"] = totals.completed;
  line["frames"] = received;
  line["expected"] = expected;
  line["lost"] = lost;
  line["duplicates"] = extra.load();
  line["errors"] = totals.failed_starts;
  line["seconds"] = Round3(seconds);
  line["frames_per_s"] = Round3(seconds > 0 ? static_cast<double>(s.agents * totals.completed) / seconds : 0);
  line["last_agent_p50_ms"] = lat.p50_ms;
  line["last_agent_p99_ms"] = lat.p99_ms;
  line["last_agent_max_ms"] = lat.max_ms;
  Emit(line);
  const bool clean = lost == 0 && extra.load() == 0 && totals.failed_starts == 0;
  if (!clean) {
    Note("fanout/" + s.target + ": " + std::to_string(lost) + " frames lost, " + std::to_string(extra.load()) +
         " duplicated, " + std::to_string(totals.failed_starts) + " broadcasts failed to start, " +
         std::to_string(totals.timed_out) + " timed out");
  }
  return clean ? 0 : 1;
}

// The agent (or subscriber) sockets, spread over the workers, each worker
// counting its own.
struct Receivers {
  std::vector<std::unique_ptr<FanoutCounter>> counters;
  std::vector<std::shared_ptr<WsConn>> sockets;
};

Receivers MakeReceivers(IoPool& pool, Connector& where, FanoutTracker*& tracker_out,
                        std::unique_ptr<FanoutTracker>& tracker, Worker& control, std::size_t count,
                        const std::function<std::pair<std::string, std::string>(std::size_t)>& path_and_cookie) {
  const std::size_t counting = std::min(count, pool.size());
  tracker = std::make_unique<FanoutTracker>(control, counting);
  tracker_out = tracker.get();
  Receivers r;
  for (std::size_t w = 0; w < pool.size(); ++w) r.counters.push_back(std::make_unique<FanoutCounter>(*tracker));
  for (std::size_t i = 0; i < count; ++i) {
    Worker& w = pool.For(i);
    FanoutCounter* counter = r.counters[static_cast<std::size_t>(w.index())].get();
    counter->AddSocket();
    auto [path, cookie] = path_and_cookie(i);
    auto conn = WsConn::Make(w, where, std::move(path), std::move(cookie));
    conn->OnFrame([counter](std::string_view f) { counter->OnFrame(f); });
    r.sockets.push_back(std::move(conn));
  }
  return r;
}

}  // namespace

int RunFanout(const Options& o) {
  std::optional<ServerTarget> target = OpenServerTarget(o);
  if (!target) return 2;
  const FanoutSetup s{"server", "", static_cast<std::size_t>(o.agents), static_cast<std::size_t>(o.openers),
                      static_cast<std::size_t>(o.sessions)};

  IoPool pool(o.threads, o.connect_concurrency);
  Worker control(static_cast<int>(pool.size()), 1);
  std::vector<std::unique_ptr<HttpPool>> setup_http = SetupPools(pool, target->server);
  auto opener_http = std::make_unique<HttpPool>(control, target->server, s.openers);

  Note("fanout/server: init " + std::to_string(s.broadcasts + kWarmupTries) + " fresh visitors");
  // A site's sessions are announced to its owner's consoles (and the
  // administrators'): every agent socket is a console of the one owner whose
  // site the visitors open their sessions on.
  const std::vector<Site> team_site{target->sites.front()};
  std::vector<VisitorIdentity> visitors = InitVisitors(pool, setup_http, team_site, s.broadcasts + kWarmupTries);
  // The last few open the warm-up sessions (not counted).
  std::vector<VisitorIdentity> warmup_visitors(visitors.end() - kWarmupTries, visitors.end());
  visitors.resize(s.broadcasts);
  const auto init_failed = static_cast<std::size_t>(
      std::count_if(visitors.begin(), visitors.end(), [](const VisitorIdentity& v) { return v.token.empty(); }));

  std::unique_ptr<FanoutTracker> tracker;
  FanoutTracker* tracker_ptr = nullptr;
  Receivers receivers = MakeReceivers(pool, target->server, tracker_ptr, tracker, control, s.agents,
                                      [&](std::size_t i) {
                                        (void)i;
                                        const Site& site = team_site.front();
                                        return std::make_pair(std::string("/ws/agent"), site.AgentCookie());
                                      });
  int status = 1;
  Note("fanout/server: opening " + std::to_string(s.agents) + " agent sockets");
  const OpenResult opened = OpenAll(pool, receivers.sockets);
  if (init_failed || opened.failed) {
    Note("fanout/server: set-up failed: " + std::to_string(init_failed) + " inits, " +
         std::to_string(opened.failed) + " agent sockets (" + opened.first_error + ")");
    Emit(JsonLine{{"scenario", "fanout"},
                  {"target", "server"},
                  {"phase", "setup"},
                  {"failed", init_failed + opened.failed}});
  } else if (!AllAgentsHear(control, *tracker_ptr, *opener_http, team_site, warmup_visitors)) {
    Note("fanout/server: set-up failed: the agent sockets never all heard a warm-up session");
    Emit(JsonLine{{"scenario", "fanout"}, {"target", "server"}, {"phase", "setup"}, {"failed", s.agents}});
  } else {
    Note("fanout/server: " + std::to_string(s.openers) + " openers, " + std::to_string(s.broadcasts) + " sessions");
    ServerBroadcaster broadcaster(*opener_http, team_site, visitors);
    Openers openers(control, *tracker_ptr, broadcaster, s.openers, s.broadcasts);
    FanoutTotals totals = openers.Run();
    status = Report(s, pool, receivers.counters, totals);
  }

  CloseAll(pool, receivers.sockets, 10);
  pool.RunOnAll([&](Worker& w) { setup_http[static_cast<std::size_t>(w.index())]->CloseIdle(); });
  control.Post([&] { opener_http->CloseIdle(); });
  pool.Stop();
  control.Stop();
  return status;
}

int RunRelayFanout(const Options& o) {
  Outcome<Connector> relay = Connector::Resolve(o.relay);
  if (!relay.ok()) {
    Note(relay.error());
    return 2;
  }
  const FanoutSetup s{"relay", o.label, static_cast<std::size_t>(o.agents), static_cast<std::size_t>(o.openers),
                      static_cast<std::size_t>(o.broadcasts)};

  IoPool pool(o.threads, o.connect_concurrency);
  Worker control(static_cast<int>(pool.size()), static_cast<std::size_t>(o.connect_concurrency));
  std::unique_ptr<FanoutTracker> tracker;
  FanoutTracker* tracker_ptr = nullptr;
  Receivers receivers = MakeReceivers(pool, relay.value(), tracker_ptr, tracker, control, s.agents,
                                      [](std::size_t) { return std::make_pair(std::string("/sub"), std::string()); });
  std::vector<std::shared_ptr<WsConn>> publishers;
  for (std::size_t k = 0; k < s.openers; ++k) publishers.push_back(WsConn::Make(control, relay.value(), "/pub", ""));

  int status = 1;
  Note("relay-fanout" + (s.label.empty() ? "" : "/" + s.label) + ": opening " + std::to_string(s.agents) +
       " subscribers and " + std::to_string(s.openers) + " publishers");
  const OpenResult subs = OpenAll(pool, receivers.sockets);
  std::promise<OpenResult> pubs_promise;
  {
    auto pubs_left = std::make_shared<std::size_t>(publishers.size());
    auto pubs_result = std::make_shared<OpenResult>();
    control.Post([&, pubs_left, pubs_result] {
      for (auto& p : publishers) {
        p->Open([&, pubs_left, pubs_result](boost::beast::error_code ec) {
          (ec ? pubs_result->failed : pubs_result->opened) += 1;
          if (ec && pubs_result->first_error.empty()) pubs_result->first_error = ec.message();
          if (--*pubs_left == 0) pubs_promise.set_value(*pubs_result);
        });
      }
    });
  }
  const OpenResult pubs = pubs_promise.get_future().get();
  if (subs.failed || pubs.failed) {
    Note("relay-fanout: set-up failed: " + std::to_string(subs.failed) + " subscribers, " +
         std::to_string(pubs.failed) + " publishers (" + subs.first_error + pubs.first_error + ")");
    JsonLine line{{"scenario", "fanout"}, {"target", "relay"}, {"label", s.label}, {"phase", "setup"}};
    line["failed"] = subs.failed + pubs.failed;
    Emit(line);
  } else {
    RelayBroadcaster broadcaster(publishers);
    Openers openers(control, *tracker_ptr, broadcaster, s.openers, s.broadcasts);
    FanoutTotals totals = openers.Run();
    status = Report(s, pool, receivers.counters, totals);
  }

  CloseAll(pool, receivers.sockets, 10);
  {
    // Shared: a close that comes after the wait has given up still finds it.
    auto closed = std::make_shared<std::promise<void>>();
    auto left = std::make_shared<std::size_t>(publishers.size());
    control.Post([&publishers, closed, left] {
      for (auto& p : publishers) {
        p->Close([closed, left] {
          if (--*left == 0) closed->set_value();
        });
      }
    });
    closed->get_future().wait_for(std::chrono::seconds(10));
  }
  pool.Stop();
  control.Stop();
  return status;
}

}  // namespace quendal::loadgen
