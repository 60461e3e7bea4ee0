// The SQL of the owner's statistics: the daily series (per day and site),
// the session status, the top lists and the active sites of the statistics
// dashboard, and the
// figures and schedule columns of one site's statistics settings.
//
// Time bounds are Unix seconds. Day keys ("YYYY-MM-DD") come from the
// database's FROM_UNIXTIME in the connection's time zone, which the pool
// sets to the server's.
//
// Thread-safety: stateless; safe from any thread on the caller's database.
// Errors: the database's messages; a failed read is never an empty list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// The rows a statistics read covers: those of one site, or (site_id not
// above 0) those of every site of the user, deleted sites included.
struct StatsScope {
  int64_t user_id = 0;
  int64_t site_id = 0;
};

// One day's count of a daily series on one site.
struct StatsDayCount {
  std::string day = {};  // YYYY-MM-DD
  int64_t site_id = 0;
  int64_t count = 0;
};

enum class StatsSeries {
  kSessions,  // sessions by created_at
  kVisitors,  // visitors by first_seen_at
  kClosed,    // closed sessions by closed_at, else updated_at when closed_at is 0
};

// The series' counts per day and site with the time column in [start, end],
// ordered by day.
Result<std::vector<StatsDayCount>> CountStatsSeries(Database& db, const StatsScope& scope, StatsSeries series,
                                                    int64_t start, int64_t end);

// One day's messages of the scope's sessions on one site: all, the
// visitors' and the agents'.
struct StatsDayMessages {
  std::string day = {};  // YYYY-MM-DD
  int64_t site_id = 0;
  int64_t all = 0;
  int64_t visitor = 0;
  int64_t agent = 0;
};
// The messages per day and site by their created_at in [start, end],
// ordered by day, counted in one pass.
Result<std::vector<StatsDayMessages>> CountStatsMessageSeries(Database& db, const StatsScope& scope, int64_t start,
                                                              int64_t end);

// The scope's sessions created in [start, end], counted per status.
Result<std::map<int64_t, int64_t>> CountStatsSessionStatus(Database& db, const StatsScope& scope, int64_t start,
                                                           int64_t end);

// One entry of a top list.
struct StatsNameCount {
  std::string name = {};
  int64_t count = 0;
};

enum class StatsTopList {
  kReferrers,  // sessions created in the window, by referrer
  kBrowsers,   // visitors last seen in the window, by browser
  kOs,
  kDevices,    // by device_type
  kCountries,  // by ip_country
  kRegions,    // by country, region and city (the non-empty ones joined)
};

// The top `limit` names with their counts, the largest count first. A name
// that is empty or NULL counts as `empty_label` (bound as an argument), so
// rows holding that label as their value join its group.
Result<std::vector<StatsNameCount>> CountStatsTopList(Database& db, const StatsScope& scope, StatsTopList list,
                                                      int64_t start, int64_t end, std::string_view empty_label,
                                                      int64_t limit);

// The user's active sites as rows {id, name}, newest first.
Result<std::vector<DbRow>> ListUserStatsSites(Database& db, int64_t user_id);

// ---- One site's statistics settings ----

// The active site of this id and owner: id, name, notify_config,
// widget_last_seen_at, the report_daily_* columns, queued_count and
// active_count (its sessions of status queued and active now).
Result<std::optional<DbRow>> LoadStatsConfigSite(Database& db, int64_t site_id, int64_t user_id);

// The site's figures of one window. The ends of [since, until) or
// [since, until] as `until_inclusive` says.
struct SiteWindowCounts {
  int64_t sessions = 0;
  int64_t visitors = 0;
  int64_t messages = 0;
};
// Each count is one query; a count whose query fails is 0.
SiteWindowCounts CountSiteWindow(Database& db, int64_t site_id, int64_t since, int64_t until, bool until_inclusive);
// Visitors of the site graded as leads (lead_level above 0), at any time; 0
// when the query fails.
int64_t CountSiteLeads(Database& db, int64_t site_id);

// Writes the schedule of the active site of this id and owner and clears
// last_daily_report_key, so the day's slot counts as not yet sent.
Status SaveSiteReportSchedule(Database& db, int64_t site_id, int64_t user_id, bool enabled, int hour, int minute,
                              int64_t now);

}  // namespace quendal
