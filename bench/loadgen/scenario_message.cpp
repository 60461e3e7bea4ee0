// message: the message path from a visitor (socket or HTTP) to its agent's
// socket, measured closed-loop (saturate), then open-loop at the highest
// rate that loses nothing and keeps p99 from visitor to agent within a
// bound (search), and at fractions of it. Every phase is
// checked against what the database stored.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>

#include "clock.h"
#include "connector.h"
#include "message_worker.h"
#include "report.h"
#include "scenarios.h"
#include "setup.h"
#include "sites.h"
#include "stored_check.h"

namespace quendal::loadgen {
namespace {

constexpr auto kPhaseLead = std::chrono::milliseconds(200);
constexpr double kDrainSeconds = 10;
constexpr double kWarmupSeconds = 60;
constexpr int kSearchTries = 5;
constexpr int kDescentTries = 8;
constexpr int kBisections = 2;
constexpr double kSearchStep = 0.85;
constexpr double kHeadlineP99Ms = 50;
constexpr double kRateShortfall = 0.95;
constexpr std::size_t kHttpConnections = 512;

// The watched process's memory during a phase.
struct MemoryWatch {
  int64_t third_kib = -1;  // a third into the phase
  int64_t end_kib = -1;    // when its last message was offered
};

struct PhaseResult {
  std::string name;
  std::optional<double> rate;  // offered, open loop only
  int64_t sent = 0;
  int64_t stored = 0;
  int64_t delivered = 0;
  int64_t duplicates = 0;
  int64_t lost = 0;
  int64_t stored_faults = 0;  // sent messages not stored exactly once, and rows never sent
  int64_t errors = 0;
  bool drained = false;
  double elapsed_seconds = 0;
  LatencySummary latency;

  double delivered_per_s() const { return elapsed_seconds > 0 ? delivered / elapsed_seconds : 0; }
  double stored_per_s() const { return elapsed_seconds > 0 ? stored / elapsed_seconds : 0; }
  bool faultless() const { return lost == 0 && duplicates == 0 && errors == 0; }
};

std::string Seconds(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", NsToSeconds(ns));
  return text;
}

// The resident memory of process `pid` in KiB, or -1.
int64_t ResidentKib(int64_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

std::string RunPrefix() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  const unsigned r = rd();
  for (int i = 0; i < 4; ++i) s.push_back(kHex[(r >> (4 * i)) & 15]);
  return s;
}

class MessageRun {
 public:
  MessageRun(const Options& o, const std::vector<Site>& sites, Connector& server, StoredCheck& stored)
      : o_(o),
        sites_(sites),
        server_(server),
        stored_(stored),
        pool_(o.threads, o.connect_concurrency),
        transport_name_(o.transport == Transport::kWs ? "ws" : "http"),
        prefix_(RunPrefix()) {}

  int Run() {
    const bool ready = SetUp();
    const int status = ready ? Measure() : 1;
    pool_.RunOnAll([&](Worker& w) { workers_[static_cast<std::size_t>(w.index())]->Shutdown(); });
    CloseAll(pool_, sockets_, 10);
    pool_.RunOnAll([&](Worker& w) { setup_http_[static_cast<std::size_t>(w.index())]->CloseIdle(); });
    pool_.Stop();
    return status;
  }

 private:
  std::size_t visitors() const { return static_cast<std::size_t>(o_.visitors); }
  std::size_t sites_used() const { return std::min(visitors(), sites_.size()); }

  // A fixed-rate run has lines of its own kind, told apart by their label.
  JsonLine Head(const std::string& phase) const {
    if (o_.fixed_rate) {
      return JsonLine{{"scenario", "message_fixed"}, {"label", o_.label}, {"transport", transport_name_}, {"phase", phase}};
    }
    return JsonLine{{"scenario", "message"}, {"transport", transport_name_}, {"phase", phase}};
  }

  void SetupFailed(const std::string& what, std::size_t failed) {
    Note("message: " + what + ": " + std::to_string(failed) + " failed");
    JsonLine line = Head("setup");
    line["visitors"] = visitors();
    line["failed"] = failed;
    line["error"] = what;
    Emit(line);
  }

  bool SetUp() {
    const std::size_t n = pool_.size();
    const std::size_t http_per_worker = std::max<std::size_t>(16, kHttpConnections / n);
    for (std::size_t w = 0; w < n; ++w) {
      workers_.push_back(std::make_unique<MessageWorker>(pool_[w], n, server_, o_.transport, http_per_worker));
    }
    setup_http_ = SetupPools(pool_, server_);

    const int64_t t0 = NowNs();
    Note("message/" + transport_name_ + ": init " + std::to_string(visitors()) + " visitors over " +
         std::to_string(sites_used()) + " sites");
    const std::vector<VisitorIdentity> ids = InitVisitors(pool_, setup_http_, sites_, visitors());
    const auto init_failed = static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [](const VisitorIdentity& v) { return v.token.empty(); }));
    if (init_failed) {
      SetupFailed("visitor init", init_failed);
      return false;
    }
    // Visitor i on worker i % n, added in order (the workers rely on it).
    for (std::size_t i = 0; i < ids.size(); ++i) {
      workers_[i % n]->AddVisitor(static_cast<int>(i), sites_[ids[i].site], ids[i].token);
    }
    std::vector<std::shared_ptr<WsConn>> visitor_sockets;
    for (const auto& w : workers_) w->CollectVisitorSockets(visitor_sockets);
    for (const auto& w : workers_) w->CollectSockets(sockets_);
    Note("message/" + transport_name_ + ": inits took " + Seconds(NowNs() - t0));
    if (!visitor_sockets.empty()) {
      const int64_t t_open = NowNs();
      const OpenResult opened = OpenAll(pool_, visitor_sockets);
      if (opened.failed) {
        SetupFailed("visitor socket open (first error: " + opened.first_error + ")", opened.failed);
        return false;
      }
      Note("message/" + transport_name_ + ": " + std::to_string(opened.opened) + " visitor sockets took " +
           Seconds(NowNs() - t_open));
    }

    const std::string warm_prefix = prefix_ + "w" + transport_name_;
    const int64_t t_sessions = NowNs();
    pool_.RunOnAll([&](Worker& w) { workers_[static_cast<std::size_t>(w.index())]->StartOpening(warm_prefix); });
    if (const std::size_t missing = WaitWarm([](const MessageWorker& w) { return w.opened(); })) {
      SetupFailed("warm-up: sessions not opened", missing);
      return false;
    }
    Note("message/" + transport_name_ + ": sessions opened in " + Seconds(NowNs() - t_sessions) +
         "; agents open, accept and join");
    const int64_t t_join = NowNs();
    pool_.RunOnAll([&](Worker& w) { workers_[static_cast<std::size_t>(w.index())]->StartJoining(); });
    if (const std::size_t missing = WaitWarm([](const MessageWorker& w) { return w.joined(); })) {
      SetupFailed("warm-up: sessions not accepted and joined by their agent", missing);
      return false;
    }
    Note("message/" + transport_name_ + ": agents joined in " + Seconds(NowNs() - t_join));
    Note("message/" + transport_name_ + ": set-up done in " + Seconds(NowNs() - t0));
    return true;
  }

  // Waits until every visitor has passed a warm-up step (`done`) or given
  // up; gives how many did not pass.
  template <class Done>
  std::size_t WaitWarm(Done done) const {
    const int64_t deadline = NowNs() + static_cast<int64_t>(kWarmupSeconds * 1e9);
    while (true) {
      std::size_t passed = 0;
      std::size_t gave_up = 0;
      for (const auto& w : workers_) {
        passed += static_cast<std::size_t>(done(*w));
        gave_up += static_cast<std::size_t>(w->given_up());
      }
      if (passed + gave_up >= visitors() || NowNs() > deadline) return visitors() - std::min(passed, visitors());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  PhaseResult RunPhase(const std::string& name, bool open_loop, double rate, MemoryWatch* watch = nullptr) {
    PhasePlan plan;
    plan.tag = prefix_ + "p" + std::to_string(++phase_count_) + transport_name_;
    plan.open_loop = open_loop;
    plan.rate = rate;
    plan.all_visitors = visitors();
    plan.start_ns = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kPhaseLead).count();
    plan.end_ns = plan.start_ns + static_cast<int64_t>(o_.duration_seconds * 1e9);
    plan.total_messages = open_loop ? static_cast<int64_t>(std::floor(rate * o_.duration_seconds)) : 0;
    Note("message/" + transport_name_ + ": " + name + (open_loop ? " at " + std::to_string(rate) + " msg/s" : "") +
         " (" + plan.tag + ")");
    pool_.RunOnAll([&](Worker& w) { workers_[static_cast<std::size_t>(w.index())]->StartPhase(plan); });

    if (watch != nullptr) {
      std::this_thread::sleep_until(
          Clock::time_point(std::chrono::nanoseconds(plan.start_ns + (plan.end_ns - plan.start_ns) / 3)));
      watch->third_kib = ResidentKib(o_.watch_pid);
    }
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(plan.end_ns)));
    if (watch != nullptr) watch->end_kib = ResidentKib(o_.watch_pid);
    const int64_t drain_deadline = plan.end_ns + static_cast<int64_t>(kDrainSeconds * 1e9);
    PhaseResult r;
    r.name = name;
    if (open_loop) r.rate = rate;
    while (true) {
      bool done = true;
      for (const auto& w : workers_) done = done && w->sending_done() && w->pending() <= 0;
      if (done) {
        r.drained = true;
        break;
      }
      if (NowNs() > drain_deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    std::vector<PhaseTally> tallies(workers_.size());
    pool_.RunOnAll([&](Worker& w) {
      const auto i = static_cast<std::size_t>(w.index());
      tallies[i] = workers_[i]->EndPhase();
    });
    Score(plan, tallies, r);
    return r;
  }

  // Sent against delivered and stored, message by message.
  void Score(const PhasePlan& plan, std::vector<PhaseTally>& tallies, PhaseResult& r) {
    Outcome<std::unordered_map<std::string, int64_t>> counted = stored_.CountTagged(plan.tag);
    if (!counted.ok()) Note("message: " + counted.error());
    std::unordered_map<std::string, int64_t> empty;
    std::unordered_map<std::string, int64_t>& stored = counted.ok() ? counted.value() : empty;

    LatencySamples latency;
    int64_t last_delivery = 0;
    std::string key;
    for (PhaseTally& t : tallies) {
      r.sent += t.sent;
      r.duplicates += t.duplicates;
      r.errors += t.errors;
      last_delivery = std::max(last_delivery, t.last_delivery_ns);
      latency.Merge(t.latency);
      for (const VisitorTally& v : t.visitors) {
        for (std::size_t seq = 0; seq < v.deliveries.size(); ++seq) {
          key = plan.tag + " " + std::to_string(v.visitor) + " " + std::to_string(seq);
          int64_t rows = 0;
          if (auto it = stored.find(key); it != stored.end()) {
            rows = it->second;
            stored.erase(it);
          }
          if (rows > 0) ++r.stored;
          if (v.deliveries[seq] > 0) ++r.delivered;
          if (v.deliveries[seq] == 0 || rows != 1) ++r.lost;
          if (rows != 1) ++r.stored_faults;
        }
      }
    }
    // Rows of contents never sent are faults as well.
    int64_t unexpected = 0;
    for (const auto& [content, rows] : stored) unexpected += rows;
    if (unexpected) Note("message: " + std::to_string(unexpected) + " stored rows of contents never sent");
    r.duplicates += unexpected;
    r.stored_faults += unexpected;
    if (!counted.ok()) r.errors += 1;

    // The span the phase's messages took to get through, never shorter
    // than the span they were offered over, so that a server keeping up
    // shows exactly the offered rate and one falling behind shows less.
    const double offered_over = plan.open_loop && plan.rate > 0
                                    ? static_cast<double>(plan.total_messages) / plan.rate
                                    : o_.duration_seconds;
    const double got_through = last_delivery > plan.start_ns ? NsToSeconds(last_delivery - plan.start_ns) : 0;
    r.elapsed_seconds = std::max(offered_over, got_through);
    if (!(r.elapsed_seconds > 0)) r.elapsed_seconds = o_.duration_seconds;
    r.latency = latency.Summarize();
    if (!r.faultless()) {
      Note("message/" + transport_name_ + ": " + r.name + ": " + std::to_string(r.lost) + " lost, " +
           std::to_string(r.duplicates) + " duplicated, " + std::to_string(r.errors) + " failed sends");
    }
    if (!r.drained) Note("message/" + transport_name_ + ": " + r.name + ": the drain did not finish in 10 s");
  }

  void Print(const PhaseResult& r, std::optional<int> search_try = std::nullopt, bool ok = true,
             const MemoryWatch* watch = nullptr) const {
    JsonLine line = Head(r.name);
    if (search_try) {
      line["try"] = *search_try;
      line["ok"] = ok;
    }
    line["visitors"] = visitors();
    line["sites"] = sites_used();
    line["rate"] = r.rate ? JsonLine(Round3(*r.rate)) : JsonLine(nullptr);
    line["seconds"] = o_.duration_seconds;
    line["sent"] = r.sent;
    line["stored"] = r.stored;
    line["delivered"] = r.delivered;
    line["duplicates"] = r.duplicates;
    line["lost"] = r.lost;
    line["errors"] = r.errors;
    line["stored_faults"] = r.stored_faults;
    line["drained"] = r.drained;
    line["stored_per_s"] = Round3(r.stored_per_s());
    line["delivered_per_s"] = Round3(r.delivered_per_s());
    line["p50_ms"] = r.latency.p50_ms;
    line["p99_ms"] = r.latency.p99_ms;
    line["max_ms"] = r.latency.max_ms;
    if (watch != nullptr) {
      line["rss_third_kib"] = watch->third_kib;
      line["rss_end_kib"] = watch->end_kib;
    }
    Emit(line);
  }

  // What a phase adds to the run's verdict. Every phase must store each
  // message exactly once. Deliveries must all arrive in the measured phases
  // (the search's clean rate and the steps below it); the probes above the
  // server's capacity (saturating, and search tries that failed) are where
  // an overloaded server's dropped frames show, and are reported as such.
  void Count(const PhaseResult& r, bool measured) {
    total_stored_faults_ += r.stored_faults;
    if (measured) {
      total_lost_ += r.lost;
      total_duplicates_ += r.duplicates;
      total_errors_ += r.errors;
    } else {
      probe_lost_ += r.lost;
    }
  }

  // One open-loop phase at the fixed rate, after the hand-off when asked.
  // Nothing may be lost in it.
  int MeasureFixed() {
    if (o_.hand_off_offset > 0) {
      Outcome<int64_t> handed = stored_.HandOffAccepted(o_.hand_off_offset);
      if (!handed.ok()) {
        Note("message: " + handed.error());
        return 1;
      }
      Note("message/" + transport_name_ + ": " + std::to_string(handed.value()) +
           " sessions handed to agents without a console");
    }
    MemoryWatch watch;
    const PhaseResult r = RunPhase("fixed", true, *o_.fixed_rate, o_.watch_pid > 0 ? &watch : nullptr);
    Print(r, std::nullopt, true, o_.watch_pid > 0 ? &watch : nullptr);
    Count(r, true);
    return r.faultless() && r.stored_faults == 0 && r.drained ? 0 : 1;
  }

  int Measure() {
    if (o_.fixed_rate) return MeasureFixed();
    const PhaseResult saturate = RunPhase("saturate", false, 0);
    Print(saturate);
    Count(saturate, false);
    const double x = saturate.delivered_per_s();
    if (!(x > 0)) {
      Note("message/" + transport_name_ + ": nothing was delivered while saturating");
      PrintSummary(0, x, false);
      return 1;
    }

    // Down from X in steps of 15% until a phase runs clean. When saturating
    // lost messages, X counts only what got through an overloaded server
    // and may lie far below what it carries cleanly: the search then first
    // doubles the rate while phases run clean (up to what saturating
    // stored per second), and steps down from the first failing rate.
    int attempt = 0;
    auto try_rate = [&](double rate) {
      const PhaseResult r = RunPhase("search", true, rate);
      const bool ok = r.faultless() && r.drained && r.delivered_per_s() >= kRateShortfall * rate &&
                      r.latency.p99_ms <= kHeadlineP99Ms;
      Print(r, ++attempt, ok);
      Count(r, ok);
      return ok;
    };
    // A rate passes when nothing is lost and p99 stays within the bound.
    double highest = 0;
    bool found = false;
    double rate = x;
    bool descend = true;
    double lowest_failed = 0;  // the lowest rate that failed, once one has
    if (!saturate.faultless()) {
      const double ceiling = std::max(x, saturate.stored_per_s());
      bool failed = false;
      for (int up = 0; up < kSearchTries && rate <= ceiling; ++up) {
        if (!try_rate(rate)) {
          failed = true;
          lowest_failed = rate;
          break;
        }
        highest = rate;
        found = true;
        rate *= 2;
      }
      descend = failed;  // otherwise every rate up to the ceiling ran clean
      rate *= kSearchStep;
    }
    for (int down = 0; descend && down < kDescentTries && rate > highest; ++down) {
      if (try_rate(rate)) {
        highest = rate;
        found = true;
        break;
      }
      lowest_failed = rate;
      rate *= kSearchStep;
    }
    // Between the highest passing rate and the lowest failing one, halved
    // a few times.
    for (int i = 0; found && lowest_failed > highest && i < kBisections; ++i) {
      const double mid = (highest + lowest_failed) / 2;
      if (try_rate(mid)) {
        highest = mid;
      } else {
        lowest_failed = mid;
      }
    }
    if (!found) {
      highest = rate;
      Note("message/" + transport_name_ + ": no searched rate ran clean; going on at " + std::to_string(highest) +
           " msg/s");
    }
    for (int step : o_.rate_steps) {
      const PhaseResult r = RunPhase("rate" + std::to_string(step), true, highest * step / 100.0);
      Print(r);
      Count(r, true);
    }
    PrintSummary(highest, x, found);
    const bool clean = found && total_lost_ == 0 && total_duplicates_ == 0 && total_errors_ == 0 &&
                       total_stored_faults_ == 0;
    if (!clean) {
      Note("message/" + transport_name_ + ": " + std::to_string(total_lost_) + " lost, " +
           std::to_string(total_duplicates_) + " duplicated, " + std::to_string(total_errors_) +
           " failed sends in the measured phases; " + std::to_string(total_stored_faults_) +
           " not stored exactly once in any phase" + (found ? "" : "; no searched rate ran clean"));
    }
    return clean ? 0 : 1;
  }

  void PrintSummary(double highest, double saturate_rate, bool found) const {
    JsonLine line = Head("summary");
    line["visitors"] = visitors();
    line["sites"] = sites_used();
    line["highest_rate"] = Round3(highest);
    line["saturate_rate"] = Round3(saturate_rate);
    line["search_found"] = found;
    line["p99_bound_ms"] = kHeadlineP99Ms;
    line["lost"] = total_lost_;
    line["duplicates"] = total_duplicates_;
    line["errors"] = total_errors_;
    line["stored_faults"] = total_stored_faults_;
    line["probe_lost"] = probe_lost_;
    Emit(line);
  }

  const Options& o_;
  const std::vector<Site>& sites_;
  Connector& server_;
  StoredCheck& stored_;
  IoPool pool_;  // first in, last out: it outlives every socket below
  std::vector<std::unique_ptr<MessageWorker>> workers_;
  std::vector<std::unique_ptr<HttpPool>> setup_http_;
  std::vector<std::shared_ptr<WsConn>> sockets_;
  std::string transport_name_;
  std::string prefix_;
  int phase_count_ = 0;
  int64_t total_lost_ = 0;
  int64_t total_duplicates_ = 0;
  int64_t total_errors_ = 0;
  int64_t total_stored_faults_ = 0;
  int64_t probe_lost_ = 0;
};

}  // namespace

int RunMessage(const Options& o) {
  std::optional<ServerTarget> target = OpenServerTarget(o);
  if (!target) return 2;
  Outcome<StoredCheck> stored = StoredCheck::Connect(o.db);
  if (!stored.ok()) {
    Note(stored.error());
    return 1;
  }
  MessageRun run(o, target->sites, target->server, stored.value());
  return run.Run();
}

}  // namespace quendal::loadgen
