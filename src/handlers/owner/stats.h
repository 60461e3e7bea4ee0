// The owner's statistics: the dashboard page with its data route, and one
// site's statistics settings (figures and daily-report schedule) with the
// report's test send.
//
// Every handler begins with RequireLogin. A {ref} names an active site of
// the logged-in user (ParseOwnedSiteRef, JSON 404 otherwise). The route
// table binds the handlers with WithDeps.
#pragma once

#include <cstddef>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// Most bytes of the schedule form.
inline constexpr std::size_t kStatsConfigBodyBytes = 4096;

// GET /user/stats: user/stats.html with the title of
// "handlers.page.user_stats" and Data {ActiveNav "stats", SiteID (the query's
// site_id when it names an active site of the user, else 0), Sites (the
// user's active sites {id, name}, newest first; empty when they cannot be
// read)}.
void HandleUserStats(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/user/stats/data?site_id=&days=: the figures of BuildUserStatsData
// (services/sites/user_stats.h). A site_id of 1 or more that is not an
// active site of the user answers 401 with the text of
// "handlers.stats.forbidden"; a failed build answers success false with
// data {error: "range" | "query"}.
void HandleUserStatsData(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/user/sites/{ref}/stats-config: the site's statistics payload.
// POST: saves enabled, hour and minute (body or query) and answers the
// payload after the save with "message" (handlers.admin.saved); 400
// handlers.err_bad_request for a form that does not parse, 500
// handlers.err_save_failed when the save fails (with app.debug, the
// migration hint or the error's detail). Other methods: 405.
void HandleAPISiteStatsConfig(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /api/user/sites/{ref}/stats-config/daily-report/test: sends today's
// report at once; data {message}, or the refusal of SendSiteDailyReportTest
// with its status. Other methods: 405, after the site check.
void HandleAPISiteStatsConfigDailyReportTest(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds the routes above (the two site routes for every method, with a body
// cap of kStatsConfigBodyBytes).
Status RegisterStatsRoutes(http::Router& router);

}  // namespace quendal
