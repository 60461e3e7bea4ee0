// The owner's dashboard (GET /user/dashboard): quota use, the traffic of the
// last 86400 seconds, the chat queue, leads, and short lists of sites and
// sessions. It only reads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// "Today" on the dashboard: the seconds before the request.
inline constexpr int64_t kDashboardWindowSeconds = 86400;
// Rows of the three lists.
inline constexpr int kDashboardSites = 5;
inline constexpr int kDashboardRecentSessions = 10;
inline constexpr int kDashboardQueuedSessions = 8;

// The dashboard's Data map for `owner` at `now`. Every figure counts the
// sessions, visitors and messages of the owner's sites whatever their
// status; SiteCount and ConnectedSites count active sites only.
//   ActiveNav "dashboard", Username, SiteCount, MaxSites (5 unless the
//   owner's max_sites is above 0), SessionToday, QueuedCount, ActiveCount,
//   VisitorToday, MessageToday, LeadTagged, ConnectedSites,
//   Sites: the five most recently updated active sites, each {id, site_ref,
//     name, site_key, session_count, active_session_count (queued or
//     active), widget_connected, primary_color, widget_title,
//     widget_last_seen_at, updated_at} and nothing else of the site row,
//   RecentSessions: 10 sessions, queued first, then active, then the rest,
//     each group most recently updated first,
//   QueuedSessions: the 8 longest-waiting queued sessions (oldest update
//     first).
// Session rows are annotated (UserSessionRowJSON form). A failed count is 0
// and a failed list empty (both logged); SiteCount and ConnectedSites come
// from the read of the site list, so they are 0 when it fails. Without a
// database every figure is 0 and every list empty.
nlohmann::json BuildUserDashboardData(Database* db, const SessionUser& owner, int64_t now);

// GET /user/dashboard: RequireLogin, then user/dashboard.html with the data
// above, the title of "handlers.page.user_dashboard" and the page key "user".
void HandleUserDashboard(http::Request& r, http::Response& w);

// Binds GET /user/dashboard.
Status RegisterDashboardRoutes(http::Router& router);

}  // namespace quendal
