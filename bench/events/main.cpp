// quendal-eventsbench: the visitor-event and statistics reads on a large
// data set. Seeds page events over the monthly tables and a month of chats
// for one owner's sites, then times, each beside the same statements run
// straight on the database: the statistics data route for one site and for
// all sites, a visitor's trail (through the agent console's visitor panel),
// a site's events of a time window, and the widget's init with and without
// a page view to record. EXPLAIN checks that the event reads use their
// index. Prints one JSON line per measurement; exits 1 when a call failed or
// a plan does not use its index, 2 on bad options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/db/row_reader.h"
#include "options.h"
#include "seed.h"
#include "services/sites/user_stats.h"
#include "services/visitors/visitor_events.h"

namespace quendal::eventsbench {
namespace {

using Clock = std::chrono::steady_clock;

// Timed calls of each statistics measurement, at most.
constexpr int kStatsRepeats = 7;

struct Answer {
  int status = 0;
  std::string body;
};

// One request on a connection of its own (Connection: close); status 0 when
// no answer came.
Answer Call(const std::string& server, const std::string& method, const std::string& target,
            const std::string& cookie, const std::string& body = "") {
  Answer a;
  const std::string host = server.substr(0, server.rfind(':'));
  const int port = std::stoi(server.substr(server.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return a;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + server + "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "Accept: application/json\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return a;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  const size_t head_end = raw.find("\r\n\r\n");
  a.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  return a;
}

struct Timing {
  double p50 = 0;
  double p95 = 0;
  bool ok = true;
};

// Runs `fn` once to warm up, then `repeats` times; the milliseconds of the
// timed runs. A run that returns false marks the timing failed.
Timing Time(int repeats, const std::function<bool()>& fn) {
  Timing t;
  t.ok = fn();
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    if (!fn()) t.ok = false;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  t.p50 = ms[ms.size() / 2];
  t.p95 = ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)];
  return t;
}

// The keys EXPLAIN names for the event tables of `st`; `ok` when each of
// them is `want`.
struct Plan {
  std::vector<std::string> keys;
  bool ok = true;
};
Plan Explain(Database& db, const VisitorEventStatement& st, const std::string& want) {
  Plan plan;
  Result<std::vector<DbRow>> rows = db.GetAllPrepared("EXPLAIN " + st.sql, st.args);
  if (!rows.ok()) {
    std::fprintf(stderr, "quendal-eventsbench: explain: %s\n", rows.error().message.c_str());
    plan.ok = false;
    return plan;
  }
  for (const DbRow& row : *rows) {
    if (RowText(row, "table") != "e") continue;
    const std::string key = RowText(row, "key");
    plan.keys.push_back(key);
    if (key != want) plan.ok = false;
  }
  if (plan.keys.empty()) plan.ok = false;
  return plan;
}

void PrintTiming(const char* phase, const Timing& route, const Timing& db, const std::string& extra = "") {
  std::printf("{\"scenario\":\"events\",\"phase\":\"%s\",\"route_ms_p50\":%.3f,\"route_ms_p95\":%.3f,"
              "\"db_ms_p50\":%.3f,\"db_ms_p95\":%.3f,\"ok\":%s%s}\n",
              phase, route.p50, route.p95, db.p50, db.p95, route.ok && db.ok ? "true" : "false", extra.c_str());
  std::fflush(stdout);
}

int Run(const Options& o) {
  Result<DbEndpoint> endpoint = ResolveEndpoint(o.db);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "quendal-eventsbench: %s\n", endpoint.error().message.c_str());
    return 2;
  }
  DbPoolLimits limits;
  limits.max_open = 4;
  limits.max_idle = 4;
  limits.max_lifetime = std::chrono::seconds(600);
  limits.max_idle_time = std::chrono::seconds(120);
  std::shared_ptr<DbPool> pool = DbPool::Create(std::move(*endpoint), limits);
  if (Status ping = pool->Ping(); !ping) {
    std::fprintf(stderr, "quendal-eventsbench: database: %s\n", ping.error().message.c_str());
    return 1;
  }
  MySQLDatabase db(pool);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  const auto seed_start = Clock::now();
  Result<Fixture> seeded = Seed(db, *pool, o, now);
  if (!seeded.ok()) {
    std::fprintf(stderr, "quendal-eventsbench: seed: %s\n", seeded.error().message.c_str());
    return 1;
  }
  const Fixture& fx = *seeded;
  std::printf("{\"scenario\":\"events\",\"phase\":\"seed\",\"events\":%d,\"tables\":%zu,\"sites\":%d,"
              "\"sessions\":%lld,\"messages\":%lld,\"seconds\":%.1f}\n",
              o.events, fx.tables.size(), o.sites, static_cast<long long>(fx.sessions),
              static_cast<long long>(fx.messages),
              std::chrono::duration<double>(Clock::now() - seed_start).count());
  std::fflush(stdout);
  bool failed = false;

  // The statistics data route, one site and all sites, 30 days: the
  // slowest calls, so fewer of them.
  const int stats_repeats = std::min(o.repeats, kStatsRepeats);
  const int64_t one_site = fx.site_ids.front();
  for (const auto& [phase, site] : {std::pair<const char*, int64_t>{"stats_site", one_site},
                                    std::pair<const char*, int64_t>{"stats_all", 0}}) {
    const std::string target = "/api/user/stats/data?days=30&site_id=" + std::to_string(site);
    const Timing route = Time(stats_repeats, [&] {
      const Answer a = Call(o.server, "GET", target, fx.cookie);
      return a.status == 200 && a.body.find("\"success\":true") != std::string::npos;
    });
    const Timing direct = Time(stats_repeats, [&] {
      return BuildUserStatsData(db, fx.owner_id, site, kUserStatsLongDays, static_cast<int64_t>(std::time(nullptr)))
          .ok();
    });
    PrintTiming(phase, route, direct);
    failed = failed || !route.ok || !direct.ok;
  }

  // A visitor's trail: the visitor panel of its chat, and the trail's read.
  {
    const VisitorEventQuery query{.visitor_id = fx.trail_visitor, .limit = 10};
    const std::string target = "/api/agent/sessions/" + std::to_string(fx.trail_session) + "/visitor";
    const Timing route = Time(o.repeats, [&] {
      const Answer a = Call(o.server, "GET", target, fx.cookie);
      return a.status == 200 && a.body.find("\"trail\":[{") != std::string::npos;
    });
    const Timing direct = Time(o.repeats, [&] { return QueryVisitorEvents(db, query).ok(); });
    Result<std::vector<std::string>> tables = ListVisitorEventTables(db);
    const Plan plan = tables.ok() ? Explain(db, BuildVisitorEventStatement(*tables, query), "idx_visitor_created") : Plan{{}, false};
    PrintTiming("trail", route, direct,
                ",\"tables\":" + std::to_string(tables.ok() ? tables->size() : 0) + ",\"explain_ok\":" +
                    (plan.ok ? "true" : "false") + ",\"keys\":" + nlohmann::json(plan.keys).dump());
    failed = failed || !route.ok || !direct.ok || !plan.ok;
  }

  // A site's events of the last 30 days, newest first.
  {
    const int64_t t = static_cast<int64_t>(std::time(nullptr));
    const VisitorEventQuery query{.site_id = one_site, .since = t - 30 * 86400, .until = t, .limit = 100};
    const Timing direct = Time(o.repeats, [&] { return QueryVisitorEvents(db, query).ok(); });
    Result<std::vector<std::string>> tables = VisitorEventTablesForRange(db, query.since, query.until, t);
    const Plan plan = tables.ok() ? Explain(db, BuildVisitorEventStatement(*tables, query), "idx_site_created") : Plan{{}, false};
    PrintTiming("site_window", Timing{}, direct,
                ",\"tables\":" + std::to_string(tables.ok() ? tables->size() : 0) + ",\"explain_ok\":" +
                    (plan.ok ? "true" : "false") + ",\"keys\":" + nlohmann::json(plan.keys).dump());
    failed = failed || !direct.ok || !plan.ok;
  }

  // The widget's init of a known visitor, with a page address (one event
  // stored) and without.
  {
    const std::string key = fx.site_keys.back();
    const Answer first = Call(o.server, "POST", "/api/widget/init", "", nlohmann::json{{"site_key", key}}.dump());
    const nlohmann::json answer = nlohmann::json::parse(first.body, nullptr, false);
    const std::string token =
        answer.is_object() && answer.contains("data") ? answer["data"].value("visitor_token", "") : "";
    const auto init = [&](bool page) {
      nlohmann::json body = {{"site_key", key}, {"visitor_token", token}};
      if (page) body["page_url"] = "https://shop.test/p/1";
      return [&o, text = body.dump()] { return Call(o.server, "POST", "/api/widget/init", "", text).status == 200; };
    };
    const Timing with = Time(o.repeats, init(true));
    const Timing without = Time(o.repeats, init(false));
    std::printf("{\"scenario\":\"events\",\"phase\":\"init\",\"with_events_ms_p50\":%.3f,\"with_events_ms_p95\":%.3f,"
                "\"without_events_ms_p50\":%.3f,\"without_events_ms_p95\":%.3f,\"ok\":%s}\n",
                with.p50, with.p95, without.p50, without.p95, with.ok && without.ok && !token.empty() ? "true" : "false");
    std::fflush(stdout);
    failed = failed || !with.ok || !without.ok || token.empty();
  }
  (void)pool->Close();
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace quendal::eventsbench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(quendal::eventsbench::Usage().c_str(), stdout);
    return 0;
  }
  auto options = quendal::eventsbench::ParseOptions(args);
  if (!options.ok()) {
    std::fprintf(stderr, "quendal-eventsbench: %s\n%s", options.error().message.c_str(),
                 quendal::eventsbench::Usage().c_str());
    return 2;
  }
  return quendal::eventsbench::Run(*options);
}
