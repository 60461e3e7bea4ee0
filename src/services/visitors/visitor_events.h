// Page events of widget visitors (one row per page a visitor opened) and
// their reader.
//
// The event tables are not part of the schema yet, so the reader finds no
// events: every query gives an empty list. Callers already pass the query
// they mean (visitor, limit, order) and read the rows by column name
// (id, visitor_id, site_id, event_type, url, title, duration_sec,
// created_at).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// One page event.
struct VisitorEvent {
  int64_t visitor_id = 0;
  int64_t site_id = 0;
  std::string event_type;  // "page_view" when blank
  std::string url;
  std::string title;
  int duration_sec = 0;
  int64_t created_at = 0;  // Unix seconds
};

// What to read; a number of 0 or less sets no condition.
struct VisitorEventQuery {
  int64_t visitor_id = 0;
  int64_t site_id = 0;
  int64_t since = 0;  // Unix seconds, inclusive
  int64_t until = 0;  // Unix seconds, inclusive
  int64_t limit = 0;
  int64_t offset = 0;      // only with a limit
  bool ascending = false;  // otherwise newest first
  std::string columns;     // a fixed select list of the caller's; "" for the default
};

// The events matching `query`, ordered by creation time (then id). For now
// always an empty list without error.
Result<std::vector<DbRow>> QueryVisitorEvents(Database& db, const VisitorEventQuery& query);

}  // namespace quendal
