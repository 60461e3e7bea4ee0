// Escaping plans: the analysis of each template in each context where it
// starts (a page starts in HTML text; an include starts where it stands).
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/template/ast.h"

namespace quendal::tmpl::detail {

// The plan of `t` starting at `start`, made (with the plans of everything it
// includes) on first request and kept in `t`. Include targets must be
// resolved. A failure names the file and line, and stays recorded: asking
// again gives the same error.
Result<const Plan*> PlanFor(Template& t, const Context& start);

}  // namespace quendal::tmpl::detail
