// The data of the visitor-event benchmark, written straight into the
// server's schema: one owner with a login token and its sites, visitors
// with one chat each over the last 30 days, and the page events spread over
// the monthly tables and the main table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infra/db/database.h"
#include "options.h"
#include "platform/result.h"

namespace quendal::eventsbench {

struct Fixture {
  int64_t owner_id = 0;
  std::string cookie;  // the owner's login cookies, as one Cookie header
  std::vector<int64_t> site_ids;
  std::vector<std::string> site_keys;
  int64_t trail_visitor = 0;  // a visitor with events in most tables
  int64_t trail_session = 0;  // its chat
  std::vector<std::string> tables;  // the event tables written
  int64_t sessions = 0;
  int64_t messages = 0;
};

Result<Fixture> Seed(Database& db, DbPool& pool, const Options& options, int64_t now);

}  // namespace quendal::eventsbench
