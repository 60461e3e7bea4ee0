// The figures and short lists of the owner's dashboard: quota use, the
// traffic of the last day, the chat queue, leads, and the first few sites
// and sessions. It only reads.
//
// Thread-safety: stateless. Errors: each figure and list is read on its own,
// so one failed read does not blank the others; a failed figure is 0 and a
// failed list empty, each logged as "[dashboard] <what> user=<id>: <error>".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "infra/db/database.h"

namespace quendal {

// "Today" on the dashboard: the seconds before the request, whatever the
// calendar day.
inline constexpr int64_t kDashboardWindowSeconds = 86400;
// Rows of the three lists.
inline constexpr int kDashboardSites = 5;
inline constexpr int kDashboardRecentSessions = 10;
inline constexpr int kDashboardQueuedSessions = 8;

// The dashboard's Data map for the owner at `now`. Every figure counts the
// sessions, visitors and messages of the owner's sites whatever their
// status; SiteCount and ConnectedSites count active sites only.
//   ActiveNav "dashboard", Username, SiteCount, MaxSites (SiteLimitForUser),
//   SessionToday, QueuedCount, ActiveCount, VisitorToday, MessageToday,
//   LeadTagged, ConnectedSites,
//   Sites: the kDashboardSites most recently updated active sites, each
//     {id, site_ref, name, site_key, session_count, active_session_count
//     (queued or active), widget_connected, primary_color, widget_title,
//     widget_last_seen_at, updated_at} and nothing else of the site row,
//   RecentSessions: LoadOwnerRecentSessionRows, kDashboardRecentSessions,
//   QueuedSessions: LoadOwnerQueuedSessionRows, kDashboardQueuedSessions.
// Session rows are in their template form (UserSessionRowJSON). SiteCount
// and ConnectedSites come from the read of the site list, so they are 0 when
// it fails.
nlohmann::json BuildUserDashboardData(Database& db, int64_t owner_id, std::string_view username, int64_t now);

}  // namespace quendal
