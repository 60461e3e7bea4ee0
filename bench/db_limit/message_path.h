// The statements the server issues for one text message that a visitor
// sends over its socket, run on one held connection.
#pragma once

#include <cstdint>
#include <string>

#include "infra/db/db_pool.h"
#include "platform/result.h"

namespace quendal::dblimit {

// A visitor whose session is open and accepted by an agent.
struct VisitorRef {
  int64_t site_id = 0;
  int64_t visitor_id = 0;
};

// Stores `content` as the visitor's text message the way the server does and
// reads back what the server reads back. Fails at the first statement that
// fails or finds nothing where the server expects a row; the statements
// after it are not sent.
Status SendVisitorMessage(DbConn& conn, const VisitorRef& visitor, const std::string& content, int64_t now);

}  // namespace quendal::dblimit
