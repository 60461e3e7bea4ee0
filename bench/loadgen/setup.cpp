/*
 * Loads the sites and resolves the server for a run, then does the bulk work around it: visitor
 * inits, socket opens and socket closes. The bulk steps hand work to the pool's workers, each
 * taking only its own share, while the calling thread waits on a latch or polls a counter. They
 * are meant for a thread outside the pool, since a worker that waited here would hold up its own
 * share. Failures come back as values: an empty token, a failure count or an empty optional.
 */
#include "setup.h"

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "clock.h"
#include "report.h"
#include "widget_calls.h"

namespace quendal::loadgen {
namespace {

constexpr int kInitAttempts = 3;

// One visitor's init, holding a pacer slot from the first attempt to the last.
struct InitCall : std::enable_shared_from_this<InitCall> {
  InitCall(Worker& w, HttpPool& h, const Site& s, VisitorIdentity& o, std::latch& d)
      : worker(w), http(h), site(s), out(o), done(d) {}

  // InitVisitors keeps no pointer to the call, so the `self` held by each callback is what keeps
  // it alive until Finish.
  void Start() {
    auto self = shared_from_this();
    worker.pacer().Acquire([self] { self->Attempt(); });
  }

  // A transport error, a status other than 200 and a body without a token all count as a failed
  // attempt. The third failure finishes with an empty token, which callers read as a failed init.
  void Attempt() {
    ++attempts;
    auto self = shared_from_this();
    http.Post(std::string(kInitPath), InitBody(site.key), [self](HttpAnswer& answer) {
      std::optional<std::string> token;
      if (!answer.error && answer.status == 200) token = InitToken(answer.body);
      if (token) return self->Finish(std::move(*token));
      if (self->attempts >= kInitAttempts) return self->Finish({});
      auto timer = std::make_shared<boost::asio::steady_timer>(self->worker.io());
      // Waits 200 ms after the first failure and 400 ms after the second. The handler holds the
      // timer, because destroying it would cancel the wait.
      timer->expires_after(std::chrono::milliseconds(200 * self->attempts));
      timer->async_wait([self, timer](boost::beast::error_code) { self->Attempt(); });
    });
  }

  void Finish(std::string token) {
    out.token = std::move(token);
    worker.pacer().Release();
    // Comes last: it may let InitVisitors return, and `done` is a local there.
    done.count_down();
  }

  Worker& worker;
  HttpPool& http;
  const Site& site;
  VisitorIdentity& out;
  std::latch& done;
  int attempts = 0;
};

}  // namespace

std::vector<std::unique_ptr<HttpPool>> SetupPools(IoPool& pool, Connector& server) {
  std::vector<std::unique_ptr<HttpPool>> pools;
  for (std::size_t w = 0; w < pool.size(); ++w) {
    pools.push_back(std::make_unique<HttpPool>(pool[w], server, pool[w].pacer().slots()));
  }
  return pools;
}

std::vector<VisitorIdentity> InitVisitors(IoPool& pool, std::vector<std::unique_ptr<HttpPool>>& http,
                                          const std::vector<Site>& sites, std::size_t count) {
  std::vector<VisitorIdentity> visitors(count);
  if (count == 0) return visitors;
  // Sites are dealt in turn, so with 3 sites visitors 0 to 4 get 0, 1, 2, 0, 1. `sites` must not
  // be empty here.
  for (std::size_t i = 0; i < count; ++i) visitors[i].site = i % sites.size();
  std::latch done(static_cast<std::ptrdiff_t>(count));
  for (std::size_t w = 0; w < pool.size(); ++w) {
    pool[w].Post([&, w] {
      // With 4 workers and 10 visitors, worker 1 takes 1, 5 and 9, so no two workers write the
      // same element.
      for (std::size_t i = w; i < count; i += pool.size()) {
        std::make_shared<InitCall>(pool[w], *http[w], sites[visitors[i].site], visitors[i], done)->Start();
      }
    });
  }
  done.wait();
  return visitors;
}

OpenResult OpenAll(IoPool& pool, const std::vector<std::shared_ptr<WsConn>>& conns) {
  OpenResult result;
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<int64_t> last_ns{0};
  std::mutex error_mu;  // taken only on a failure
  std::latch done(static_cast<std::ptrdiff_t>(conns.size()));
  const int64_t start_ns = NowNs();
  auto record = [&](const boost::beast::error_code& ec) {
    if (ec) {
      failed.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(error_mu);
      if (result.first_error.empty()) result.first_error = ec.message();
    } else {
      opened.fetch_add(1, std::memory_order_relaxed);
    }
    const int64_t now = NowNs();
    int64_t seen = last_ns.load(std::memory_order_relaxed);
    // Keeps the latest finish time. A failed exchange reloads `seen`, so the loop ends once
    // another worker has stored a later one.
    while (seen < now && !last_ns.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    done.count_down();
  };
  for (std::size_t w = 0; w < pool.size(); ++w) {
    pool[w].Post([&, w] {
      for (const auto& conn : conns) {
        if (conn && &conn->worker() == &pool[w]) {
          conn->Open(record);
        } else if (!conn && w == 0) {
          // A null entry has no worker, so worker 0 alone counts it, as a failure; otherwise the
          // latch would never reach zero.
          failed.fetch_add(1, std::memory_order_relaxed);
          done.count_down();
        }
      }
    });
  }
  done.wait();
  result.opened = opened.load();
  result.failed = failed.load();
  // With only null entries `last_ns` stays 0, and the clamp gives 0 seconds.
  result.seconds = NsToSeconds(std::max<int64_t>(0, last_ns.load() - start_ns));
  return result;
}

void CloseAll(IoPool& pool, const std::vector<std::shared_ptr<WsConn>>& conns, double wait_seconds) {
  // Shared with the callbacks because a close may complete after the deadline, when this function
  // has already returned.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(conns.size());
  pool.RunOnAll([&](Worker& w) {
    for (const auto& c : conns) {
      if (c && &c->worker() == &w) {
        c->Close([remaining] { remaining->fetch_sub(1, std::memory_order_relaxed); });
      } else if (!c && w.index() == 0) {
        remaining->fetch_sub(1, std::memory_order_relaxed);
      }
    }
  });
  const int64_t deadline = NowNs() + static_cast<int64_t>(wait_seconds * 1e9);
  while (remaining->load(std::memory_order_relaxed) > 0 && NowNs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<ServerTarget> OpenServerTarget(const Options& o) {
  Outcome<std::vector<Site>> sites = LoadSites(o.sites_file);
  if (!sites.ok()) {
    Note(sites.error());
    return std::nullopt;
  }
  Outcome<Connector> server = Connector::Resolve(o.server);
  if (!server.ok()) {
    Note(server.error());
    return std::nullopt;
  }
  return ServerTarget{std::move(sites.value()), server.value()};
}

}  // namespace quendal::loadgen
