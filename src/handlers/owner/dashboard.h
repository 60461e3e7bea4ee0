// The owner's dashboard page (GET /user/dashboard); its data is
// BuildUserDashboardData (services/sites/owner_dashboard.h).
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// GET /user/dashboard: RequireLogin, then user/dashboard.html with the
// dashboard data at the request's time, the title of
// "handlers.page.user_dashboard" and the page key "user".
void HandleUserDashboard(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds GET /user/dashboard (WithDeps).
Status RegisterDashboardRoutes(http::Router& router);

}  // namespace quendal
