// idle: N visitors' inits, then, after a line on stdin, their sockets,
// opened and held until another line arrives, so that the server's memory
// can be read after the inits alone and with the sockets open: the
// difference is what the sockets themselves cost.
#include <atomic>
#include <iostream>
#include <string>

#include "clock.h"
#include "connector.h"
#include "report.h"
#include "scenarios.h"
#include "setup.h"
#include "sites.h"
#include "widget_calls.h"
#include "ws_client.h"

namespace quendal::loadgen {

int RunIdle(const Options& o) {
  std::optional<ServerTarget> target = OpenServerTarget(o);
  if (!target) return 2;
  const auto count = static_cast<std::size_t>(o.count);

  IoPool pool(o.threads, o.connect_concurrency);
  std::vector<std::unique_ptr<HttpPool>> http = SetupPools(pool, target->server);
  std::vector<std::shared_ptr<WsConn>> sockets(count);

  Note("idle: init " + std::to_string(count) + " visitors");
  const int64_t init_start = NowNs();
  const std::vector<VisitorIdentity> visitors = InitVisitors(pool, http, target->sites, count);
  const double init_seconds = NsToSeconds(NowNs() - init_start);
  std::size_t init_failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (visitors[i].token.empty()) {
      ++init_failed;
      continue;
    }
    const Site& site = target->sites[visitors[i].site];
    sockets[i] = WsConn::Make(pool.For(i), target->server, VisitorSocketPath(site.key, visitors[i].token), "");
  }
  if (init_failed) Note("idle: " + std::to_string(init_failed) + " inits failed");
  JsonLine init_line{{"scenario", "idle"},
                     {"phase", "init"},
                     {"count", count},
                     {"failed", init_failed},
                     {"init_seconds", Round3(init_seconds)}};
  Emit(init_line);
  std::string line;
  std::getline(std::cin, line);  // the sockets open when told

  Note("idle: opening " + std::to_string(count - init_failed) + " visitor sockets");
  const OpenResult opened = OpenAll(pool, sockets);
  if (opened.failed) {
    Note("idle: " + std::to_string(opened.failed) + " sockets failed to open" +
         (opened.first_error.empty() ? "" : " (first: " + opened.first_error + ")"));
  }
  JsonLine open_line{{"scenario", "idle"},
                     {"phase", "open"},
                     {"count", count},
                     {"opened", opened.opened},
                     {"failed", opened.failed},
                     {"init_seconds", Round3(init_seconds)},
                     {"open_seconds", Round3(opened.seconds)}};
  Emit(open_line);

  // Held until told: a line on stdin, or stdin closing.
  std::getline(std::cin, line);

  std::atomic<std::size_t> still_open{0};
  pool.RunOnAll([&](Worker& w) {
    std::size_t n = 0;
    for (const auto& s : sockets) {
      if (s && &s->worker() == &w && s->open()) ++n;
    }
    still_open.fetch_add(n);
  });
  const std::size_t k = still_open.load();
  JsonLine close_line{
      {"scenario", "idle"}, {"phase", "close"}, {"still_open", k}, {"dropped", count - k}};
  Emit(close_line);
  if (k < opened.opened) Note("idle: " + std::to_string(opened.opened - k) + " open sockets were dropped");

  CloseAll(pool, sockets, 15);
  pool.RunOnAll([&](Worker& w) { http[static_cast<std::size_t>(w.index())]->CloseIdle(); });
  pool.Stop();
  return (opened.failed == 0 && k == count) ? 0 : 1;
}

}  // namespace quendal::loadgen
