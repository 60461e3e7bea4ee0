// The rows the load runs on: visitors with one accepted session each, spread
// over existing sites.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "infra/db/db_pool.h"
#include "message_path.h"
#include "platform/result.h"

namespace quendal::dblimit {

// Takes the first `sites` active sites by id (fails when there are fewer)
// and inserts `visitors` visitors round-robin over them, each with one
// session accepted by the site's owner, in one transaction. Gives the
// visitors in the order they were created.
Result<std::vector<VisitorRef>> CreateVisitors(DbPool& pool, int sites, int visitors, int64_t now);

}  // namespace quendal::dblimit
