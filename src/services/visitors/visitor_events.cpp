#include "services/visitors/visitor_events.h"

namespace quendal {

Result<std::vector<DbRow>> QueryVisitorEvents(Database& /*db*/, const VisitorEventQuery& /*query*/) {
  return std::vector<DbRow>{};
}

}  // namespace quendal
