/*
 * Collects the figures and short lists of one owner's dashboard into a single JSON map.
 * BuildUserDashboardData derives the start of the window from `now`, reads the figures one by one
 * through FigureOr0, then lets FillSites add the site list with its two counts and SessionList the
 * two session lists. A failed read is logged and replaced by 0 or an empty array, so the template
 * finds the same keys either way. The reads run one after another with no transaction opened here,
 * so figures may differ slightly when data changes in between.
 */
#include "services/sites/owner_dashboard.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_rows.h"
#include "services/sites/site_payload.h"
#include "services/sites/site_records.h"
#include "services/sites/site_store.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

void LogFailure(std::string_view what, int64_t user_id, const Error& error) {
  log::Info("[dashboard] " + std::string(what) + " user=" + std::to_string(user_id) + ": " + error.message);
}

// A figure, or 0 (logged) when it cannot be read.
int64_t FigureOr0(const Result<int64_t>& figure, std::string_view what, int64_t user_id) {
  if (figure.ok()) return *figure;
  LogFailure(what, user_id, figure.error());
  return 0;
}

nlohmann::json SiteItem(DbRow& row, int64_t now) {
  // Has to run before `site_ref` is read from the row below, which is why the row is passed as
  // mutable.
  AttachSiteRef(row);
  SiteListLook look = ReadSiteListLook(WidgetConfigJSON(RowText(row, "widget_config")));
  const int64_t last_seen = RowInt(row, "widget_last_seen_at");
  // The list of name and value pairs becomes a JSON object. Naming each field keeps other columns
  // of the row out of the page data.
  return {
      {"id", RowInt(row, "id")},
      {"site_ref", RowText(row, "site_ref")},
      {"name", RowText(row, "name")},
      {"site_key", RowText(row, "site_key")},
      {"session_count", RowInt(row, "session_count")},
      {"active_session_count", RowInt(row, "active_session_count")},
      {"widget_connected", WidgetSeenRecently(last_seen, now)},
      {"primary_color", std::move(look.primary_color)},
      {"widget_title", std::move(look.widget_title)},
      {"widget_last_seen_at", last_seen},
      {"updated_at", RowInt(row, "updated_at")},
  };
}

// Sites (the first few), the number of active sites and the number of
// connected ones among them: one read of every active site.
void FillSites(Database& db, int64_t user_id, int64_t now, nlohmann::json& data) {
  // Starts as an explicit array, since a default JSON value would be null, and an empty list must
  // still be a list.
  nlohmann::json sites = nlohmann::json::array();
  int64_t count = 0;
  int64_t connected = 0;
  Result<std::vector<DbRow>> rows = LoadOwnerSitesByUpdate(db, user_id);
  if (!rows.ok()) {
    LogFailure("sites", user_id, rows.error());
  } else {
    // Counts all rows, not just those shown: with 7 active sites SiteCount is 7 and `Sites` holds
    // 5.
    count = static_cast<int64_t>(rows->size());
    for (DbRow& row : *rows) {
      // Tested for every row, before the cut to the first few, so connected sites further down the
      // list count too.
      if (SiteWidgetConnected(row, now)) ++connected;
      if (sites.size() < static_cast<std::size_t>(kDashboardSites)) sites.push_back(SiteItem(row, now));
    }
  }
  data["Sites"] = std::move(sites);
  data["SiteCount"] = count;
  data["ConnectedSites"] = connected;
}

nlohmann::json SessionList(const Result<std::vector<DbRow>>& rows, std::string_view what, int64_t user_id) {
  if (!rows.ok()) {
    LogFailure(what, user_id, rows.error());
    // Gives the template the same type as a successful read without rows.
    return nlohmann::json::array();
  }
  return UserSessionRowsJSON(*rows);
}

}  // namespace

nlohmann::json BuildUserDashboardData(Database& db, int64_t owner_id, std::string_view username, int64_t now) {
  const int64_t uid = owner_id;
  // A sliding window: with `now` at 1000000 it starts at 913600.
  const int64_t since = now - kDashboardWindowSeconds;
  nlohmann::json data = {{"ActiveNav", "dashboard"}, {"Username", std::string(username)}};
  // Comes back as a plain number, not a Result, so it needs no FigureOr0.
  data["MaxSites"] = SiteLimitForUser(db, uid);

  data["SessionToday"] = FigureOr0(CountOwnerSessionsSince(db, uid, since), "sessions today", uid);
  data["QueuedCount"] = FigureOr0(CountOwnerSessionsInStatus(db, uid, SessionStatusQueued), "queued", uid);
  data["ActiveCount"] = FigureOr0(CountOwnerSessionsInStatus(db, uid, SessionStatusActive), "active", uid);
  data["VisitorToday"] = FigureOr0(CountOwnerVisitorsSince(db, uid, since), "visitors today", uid);
  data["MessageToday"] = FigureOr0(CountOwnerMessagesSince(db, uid, since), "messages today", uid);
  data["LeadTagged"] = FigureOr0(CountOwnerLeadVisitors(db, uid), "lead tagged", uid);

  // Writes three keys of `data` from a single read.
  FillSites(db, uid, now, data);
  data["RecentSessions"] =
      SessionList(LoadOwnerRecentSessionRows(db, uid, kDashboardRecentSessions), "recent sessions", uid);
  data["QueuedSessions"] =
      SessionList(LoadOwnerQueuedSessionRows(db, uid, kDashboardQueuedSessions), "queued sessions", uid);
  return data;
}

}  // namespace quendal
