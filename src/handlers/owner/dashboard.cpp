#include "handlers/owner/dashboard.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/common/owned_refs.h"
#include "handlers/common/page_render.h"
#include "handlers/owner/user_session_rows.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_types.h"
#include "services/sites/site_payload.h"
#include "services/sites/site_records.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

void LogFailure(std::string_view what, int64_t user_id, const Error& error) {
  log::Info("[dashboard] " + std::string(what) + " user=" + std::to_string(user_id) + ": " + error.message);
}

// One COUNT query; 0 when it fails.
int64_t CountOr0(Database* db, std::string_view what, std::string_view sql, const DbArgs& args, int64_t user_id) {
  if (db == nullptr) return 0;
  Result<std::optional<DbValue>> value = db->GetOnePrepared(sql, args);
  if (!value.ok()) {
    LogFailure(what, user_id, value.error());
    return 0;
  }
  return ValueInt(*value);
}

nlohmann::json SiteItem(DbRow& row, int64_t now) {
  AttachSiteRef(row);
  SiteListLook look = ReadSiteListLook(WidgetConfigJSON(RowText(row, "widget_config")));
  const int64_t last_seen = RowInt(row, "widget_last_seen_at");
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

// Sites (the first five), the number of active sites and the number of
// connected ones among them: one read of every active site.
void FillSites(Database* db, int64_t user_id, int64_t now, nlohmann::json& data) {
  nlohmann::json sites = nlohmann::json::array();
  int64_t count = 0;
  int64_t connected = 0;
  if (db != nullptr) {
    Result<std::vector<DbRow>> rows = db->GetAllPrepared(
        "SELECT st.id, st.name, st.site_key, st.widget_config, st.widget_last_seen_at, st.updated_at,"
        " (SELECT COUNT(*) FROM qd_sessions s WHERE s.site_id = st.id) AS session_count,"
        " (SELECT COUNT(*) FROM qd_sessions s WHERE s.site_id = st.id AND s.status IN (0, 1))"
        " AS active_session_count"
        " FROM qd_sites st WHERE st.user_id = ? AND st.status = 1"
        " ORDER BY st.updated_at DESC, st.id DESC",
        {user_id});
    if (!rows.ok()) {
      LogFailure("sites", user_id, rows.error());
    } else {
      count = static_cast<int64_t>(rows->size());
      for (DbRow& row : *rows) {
        if (SiteWidgetConnected(row, now)) ++connected;
        if (sites.size() < static_cast<std::size_t>(kDashboardSites)) sites.push_back(SiteItem(row, now));
      }
    }
  }
  data["Sites"] = std::move(sites);
  data["SiteCount"] = count;
  data["ConnectedSites"] = connected;
}

nlohmann::json SessionList(Database* db, std::string_view what, std::string_view tail, int64_t user_id) {
  if (db == nullptr) return nlohmann::json::array();
  Result<std::vector<DbRow>> rows = QueryUserSessionRows(*db, tail, {user_id});
  if (!rows.ok()) {
    LogFailure(what, user_id, rows.error());
    return nlohmann::json::array();
  }
  return UserSessionRowsJSON(*rows);
}

}  // namespace

nlohmann::json BuildUserDashboardData(Database* db, const SessionUser& owner, int64_t now) {
  const int64_t uid = owner.ID;
  const int64_t since = now - kDashboardWindowSeconds;
  nlohmann::json data = {{"ActiveNav", "dashboard"}, {"Username", owner.Username}};
  data["MaxSites"] = db != nullptr ? SiteLimitForUser(*db, uid) : kDefaultSiteLimit;

  data["SessionToday"] = CountOr0(db, "sessions today",
                                  "SELECT COUNT(*) FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
                                  " WHERE st.user_id = ? AND s.created_at >= ?",
                                  {uid, since}, uid);
  data["QueuedCount"] = CountOr0(db, "queued",
                                 "SELECT COUNT(*) FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
                                 " WHERE st.user_id = ? AND s.status = 0",
                                 {uid}, uid);
  data["ActiveCount"] = CountOr0(db, "active",
                                 "SELECT COUNT(*) FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
                                 " WHERE st.user_id = ? AND s.status = 1",
                                 {uid}, uid);
  data["VisitorToday"] = CountOr0(db, "visitors today",
                                  "SELECT COUNT(*) FROM qd_visitors v JOIN qd_sites st ON st.id = v.site_id"
                                  " WHERE st.user_id = ? AND v.first_seen_at >= ?",
                                  {uid, since}, uid);
  data["MessageToday"] = CountOr0(db, "messages today",
                                  "SELECT COUNT(*) FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id"
                                  " JOIN qd_sites st ON st.id = s.site_id"
                                  " WHERE st.user_id = ? AND m.created_at >= ?",
                                  {uid, since}, uid);
  data["LeadTagged"] = CountOr0(db, "lead tagged",
                                "SELECT COUNT(*) FROM qd_visitors v JOIN qd_sites st ON st.id = v.site_id"
                                " WHERE st.user_id = ? AND v.lead_level > 0",
                                {uid}, uid);

  FillSites(db, uid, now, data);
  data["RecentSessions"] = SessionList(db, "recent sessions",
                                       "WHERE st.user_id = ?"
                                       " ORDER BY CASE s.status WHEN 0 THEN 0 WHEN 1 THEN 1 ELSE 2 END,"
                                       " s.updated_at DESC, s.id DESC LIMIT " +
                                           std::to_string(kDashboardRecentSessions),
                                       uid);
  data["QueuedSessions"] = SessionList(db, "queued sessions",
                                       "WHERE st.user_id = ? AND s.status = 0"
                                       " ORDER BY s.updated_at ASC, s.id ASC LIMIT " +
                                           std::to_string(kDashboardQueuedSessions),
                                       uid);
  return data;
}

void HandleUserDashboard(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  std::shared_ptr<Database> db = GetDB();
  TemplateData td =
      BaseTemplateData(r, user, T("handlers.page.user_dashboard"), "user",
                       BuildUserDashboardData(db.get(), user, ChatNow()));
  RenderHTML(w, "user/dashboard.html", td);
}

Status RegisterDashboardRoutes(http::Router& router) {
  return router.Handle("GET /user/dashboard", HandleUserDashboard);
}

}  // namespace quendal
