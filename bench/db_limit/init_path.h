// The statements the server issues for the widget's init call of a
// returning visitor (one that sends the token it was given), run on one held
// connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infra/db/db_pool.h"
#include "platform/result.h"

namespace quendal::dblimit {

// A visitor that exists, without an open session, as the widget knows it.
struct ReturningVisitor {
  int64_t site_id = 0;
  std::string site_key;
  int64_t visitor_id = 0;
  std::string visitor_token;
};

// Reads and writes what the server's init reads and writes for `visitor`,
// in its order. Fails at the first statement that fails or finds nothing
// where the server expects a row; the statements after it are not sent.
Status InitReturningVisitor(DbConn& conn, const ReturningVisitor& visitor, int64_t now);

// Inserts `visitors` visitors round-robin over the first `sites` active
// sites by id (fails when there are fewer), none with a session, in one
// transaction; gives them in the order they were created.
Result<std::vector<ReturningVisitor>> CreateReturningVisitors(DbPool& pool, int sites, int visitors, int64_t now);

}  // namespace quendal::dblimit
