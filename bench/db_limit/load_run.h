// The closed-loop load: one worker thread per pool connection, each sending
// its visitors' messages one after another for a fixed time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "infra/db/db_pool.h"
#include "message_path.h"
#include "platform/result.h"

namespace quendal::dblimit {

struct LoadTotals {
  int64_t messages = 0;  // messages whose every statement succeeded
  int64_t errors = 0;    // failed messages and connections that could not be had
  double seconds = 0;    // from the common start until the last worker stopped
};

// Worker w takes visitors w, w + workers, w + 2 * workers, ... and cycles
// over them. Every worker holds one connection of `pool` for the whole run,
// taken before the clock starts; after the time is up each finishes the
// message it is on. A worker's first error goes to stderr.
LoadTotals RunLoad(const std::shared_ptr<DbPool>& pool, const std::vector<VisitorRef>& visitors, int workers,
                   double duration_seconds);

// One unit of work of a worker: item `item` (of the `items` given to
// RunSteps), the worker's `seq`th unit; `messages` counts the successes.
using LoadStep = std::function<Status(DbConn& conn, std::size_t item, int worker, int64_t seq)>;

// The same load over any unit of work: worker w takes items w, w + workers,
// ... of `items` and cycles over them.
LoadTotals RunSteps(const std::shared_ptr<DbPool>& pool, std::size_t items, int workers, double duration_seconds,
                    const LoadStep& step);

}  // namespace quendal::dblimit
