// quendal-dblimit: how many visitor messages per second the database takes
// through the server's own pool and statements, with nothing else in the way.
// Prints one JSON line; exits 1 when any statement failed, 2 on bad options.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "fixture.h"
#include "infra/db/database.h"
#include "load_run.h"
#include "options.h"

namespace quendal::dblimit {
namespace {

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
