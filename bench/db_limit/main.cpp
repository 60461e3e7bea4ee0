// quendal-dblimit: how many visitor messages (or, with --path init, widget
// init calls of returning visitors) per second the database takes through
// the server's own pool and statements, with nothing else in the way.
// Prints one JSON line; exits 1 when any statement failed, 2 on bad options.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "fixture.h"
#include "infra/db/database.h"
#include "init_path.h"
#include "load_run.h"
#include "options.h"

namespace quendal::dblimit {
namespace {

// The init reference: its own returning visitors, each worker calling init
// for its share of them in turn.
int RunInit(const Options& options, const std::shared_ptr<DbPool>& pool) {
  auto visitors =
      CreateReturningVisitors(*pool, options.sites, options.visitors, static_cast<int64_t>(std::time(nullptr)));
  if (!visitors) {
    std::fprintf(stderr, "quendal-dblimit: set-up: %s\n", visitors.error().message.c_str());
    (void)pool->Close();
    return 1;
  }
  const LoadTotals totals =
      RunSteps(pool, visitors->size(), options.connections, options.duration_seconds,
               [&visitors](DbConn& conn, std::size_t item, int, int64_t) {
                 return InitReturningVisitor(conn, (*visitors)[item], static_cast<int64_t>(std::time(nullptr)));
               });
  (void)pool->Close();
  const double rate = totals.seconds > 0 ? static_cast<double>(totals.messages) / totals.seconds : 0;
  std::printf(
      "{\"scenario\":\"db_limit_init\",\"connections\":%d,\"visitors\":%d,\"seconds\":%.3f,\"inits\":%lld,"
      "\"inits_per_s\":%.1f,\"errors\":%lld}\n",
      options.connections, options.visitors, totals.seconds, static_cast<long long>(totals.messages), rate,
      static_cast<long long>(totals.errors));
  std::fflush(stdout);
  return totals.errors > 0 ? 1 : 0;
}

int Run(const Options& options) {
  auto endpoint = ResolveEndpoint(options.db);
  if (!endpoint) {
    std::fprintf(stderr, "quendal-dblimit: %s\n", endpoint.error().message.c_str());
    return 2;
  }
  // The limits InitDB gives the server's pool, with room to keep every
  // worker's connection.
  DbPoolLimits limits;
  limits.max_open = options.connections;
  limits.max_idle = options.connections;
  limits.max_lifetime = std::chrono::seconds(300);
  limits.max_idle_time = std::chrono::seconds(60);
  std::shared_ptr<DbPool> pool = DbPool::Create(std::move(*endpoint), limits);
  if (Status ping = pool->Ping(); !ping) {
    std::fprintf(stderr, "quendal-dblimit: database: %s\n", ping.error().message.c_str());
    return 1;
  }

  if (options.path == Path::kInit) return RunInit(options, pool);

  auto visitors = CreateVisitors(*pool, options.sites, options.visitors, static_cast<int64_t>(std::time(nullptr)));
  if (!visitors) {
    std::fprintf(stderr, "quendal-dblimit: set-up: %s\n", visitors.error().message.c_str());
    (void)pool->Close();
    return 1;
  }

  const LoadTotals totals = RunLoad(pool, *visitors, options.connections, options.duration_seconds);
  (void)pool->Close();

  const double rate = totals.seconds > 0 ? static_cast<double>(totals.messages) / totals.seconds : 0;
  std::printf(
      "{\"scenario\":\"db_limit\",\"connections\":%d,\"visitors\":%d,\"seconds\":%.3f,\"messages\":%lld,"
      "\"msgs_per_s\":%.1f,\"errors\":%lld}\n",
      options.connections, options.visitors, totals.seconds, static_cast<long long>(totals.messages), rate,
      static_cast<long long>(totals.errors));
  std::fflush(stdout);
  return totals.errors > 0 ? 1 : 0;
}

}  // namespace
}  // namespace quendal::dblimit

int main(int argc, char** argv) {
  using namespace quendal::dblimit;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "quendal-dblimit: %s\n%s", options.error().message.c_str(), Usage().c_str());
    return 2;
  }
  return Run(*options);
}
