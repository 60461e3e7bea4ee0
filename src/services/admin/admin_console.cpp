/*
 * Builds the JSON for the administrator's dashboard and lists, and saves an administrator's
 * changes to a user. A listing pairs a SELECT with a column table that says which fields go into
 * the JSON, so the two must be changed together. Reads never fail towards the caller: an error is
 * logged and becomes 0 or an empty array, which looks the same as no data. The user update is
 * different and reports its errors as fixed texts, with the database's message going to the log
 * alone.
 */
#include "services/admin/admin_console.h"

#include <optional>
#include <string>
#include <vector>

#include "infra/brand.h"
#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/accounts/session_user.h"
#include "services/admin/admin_rows.h"
#include "services/alerts/site_notify_config.h"
#include "services/chat/chat_hooks.h"
#include "services/chat/chat_types.h"
#include "services/sites/site_store.h"
#include "services/visitors/geo_label.h"

namespace quendal {
namespace {

using K = AdminColumnKind;

// Names refer to the result's columns, aliases included: v.name arrives as visitor_name. Columns
// holding text are marked kText; the others keep the default kind.
const AdminColumns& QueueColumns() {
  static const AdminColumns columns = {{"id"},
                                       {"updated_at"},
                                       {"status"},
                                       {"visitor_name", K::kText},
                                       {"site_name", K::kText},
                                       {"username", K::kText}};
  return columns;
}

// ListAdminUsers reads last_ip back as a string, so it must stay in this table and stay marked as
// text. site_count is the alias of a subquery, not a column of qd_users.
const AdminColumns& UserColumns() {
  static const AdminColumns columns = {
      {"id"},          {"username", K::kText}, {"email", K::kText},   {"role"},
      {"status"},      {"max_sites"},          {"plan_id", K::kText}, {"plan_expires_at"},
      {"max_sessions_month"}, {"reg_ip", K::kText}, {"reg_time"},     {"last_ip", K::kText},
      {"last_time"},   {"created_at"},         {"updated_at"},        {"site_count"}};
  return columns;
}

// notify_config is left out although ListAdminSites selects it. Adding it here would put the raw
// configuration into the output.
const AdminColumns& SiteColumns() {
  static const AdminColumns columns = {{"id"},         {"user_id"},   {"name", K::kText},
                                       {"site_key", K::kText},        {"status"},
                                       {"report_daily_enabled"},      {"widget_last_seen_at"},
                                       {"created_at"}, {"updated_at"}, {"username", K::kText}};
  return columns;
}

// The last three names come from the shared joins, not from qd_sessions.
const AdminColumns& SessionColumns() {
  static const AdminColumns columns = {{"id"},           {"site_id"},        {"visitor_id"},
                                       {"agent_id"},     {"status"},         {"unread_agent"},
                                       {"last_message_at"}, {"closed_at"},   {"created_at"},
                                       {"updated_at"},   {"visitor_name", K::kText},
                                       {"site_name", K::kText},              {"username", K::kText}};
  return columns;
}

const AdminColumns& EventColumns() {
  static const AdminColumns columns = {{"id"},           {"session_id"},           {"channel", K::kText},
                                       {"event_type", K::kText},                   {"target", K::kText},
                                       {"sent"},         {"error", K::kText},      {"merged_count"},
                                       {"created_at"}};
  return columns;
}

// The sessions' shared joins: the visitor, the site and the site's owner.
constexpr std::string_view kSessionJoins =
    " FROM qd_sessions s"
    " INNER JOIN qd_visitors v ON v.id = s.visitor_id"
    " INNER JOIN qd_sites st ON st.id = s.site_id"
    " INNER JOIN qd_users u ON u.id = st.user_id";

// what is used only in the log line. A failed count shows as 0, so one broken query does not take
// the whole dashboard down.
int64_t Count(Database& db, std::string_view what, std::string_view sql, const DbArgs& args) {
  Result<std::optional<DbValue>> v = db.GetOnePrepared(sql, args);
  if (!v.ok()) {
    log::Info("[admin] count " + std::string(what) + ": " + v.error().message);
    return 0;
  }
  return ValueInt(*v);
}

// args must follow the order of the "?" marks in sql. On failure it returns an empty array, so
// callers can loop over the result without checking.
nlohmann::json Rows(Database& db, std::string_view what, std::string_view sql, const DbArgs& args,
                    const AdminColumns& columns) {
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(sql, args);
  if (!rows.ok()) {
    log::Info("[admin] list " + std::string(what) + ": " + rows.error().message);
    return nlohmann::json::array();
  }
  return AdminRowsJSON(*rows, columns);
}

}  // namespace

// Each figure comes from its own query, outside any transaction here, so the numbers can differ
// slightly if rows change in between.
nlohmann::json LoadAdminDashboard(Database& db, int64_t now) {
  nlohmann::json data = nlohmann::json::object();
  data["UserCount"] = Count(db, "users", "SELECT COUNT(*) FROM qd_users WHERE status = ?", {kUserStatusActive});
  data["SiteCount"] = Count(db, "sites", "SELECT COUNT(*) FROM qd_sites WHERE status = ?", {kSiteStatusActive});
  // A sliding window that ends at now, not the calendar day since midnight.
  data["SessionToday"] = Count(db, "sessions today", "SELECT COUNT(*) FROM qd_sessions WHERE created_at >= ?",
                               {now - kDashboardDaySeconds});
  // Counts without joins, whereas the list below needs a visitor, a site and an owner for each
  // session. A session lacking one of them is counted but not listed.
  data["QueuedCount"] =
      Count(db, "queued", "SELECT COUNT(*) FROM qd_sessions WHERE status = ?", {SessionStatusQueued});
  // The session left untouched longest comes first. The id settles ties, so which rows fall inside
  // the limit does not vary between calls.
  data["QueuedSessions"] = Rows(db, "queue",
                                "SELECT s.id, s.updated_at, s.status, v.name AS visitor_name, st.name AS site_name,"
                                " u.username" + std::string(kSessionJoins) +
                                    " WHERE s.status = ? ORDER BY s.updated_at ASC, s.id ASC LIMIT ?",
                                {SessionStatusQueued, kDashboardQueueRows}, QueueColumns());
  // The same number as the LIMIT above; a QueuedCount greater than this means the list was cut.
  data["QueueLimit"] = kDashboardQueueRows;
  return data;
}

nlohmann::json ListAdminUsers(Database& db) {
  // The first "?" stands in the subquery, so the site status must come before the row limit. The
  // subquery counts active sites only and, unlike an inner join, keeps users who have none.
  nlohmann::json users = Rows(db, "users",
              "SELECT u.id, u.username, u.email, u.role, u.status, u.max_sites, u.plan_id, u.plan_expires_at,"
              " u.max_sessions_month, u.reg_ip, u.reg_time, u.last_ip, u.last_time, u.created_at, u.updated_at,"
              " (SELECT COUNT(*) FROM qd_sites st WHERE st.user_id = u.id AND st.status = ?) AS site_count"
              " FROM qd_users u ORDER BY u.id DESC LIMIT ?",
              {kSiteStatusActive, kAdminListRows}, UserColumns());
  // Read once, so the whole list is labelled in one language.
  const std::string language = GetDefaultLocale();
  for (nlohmann::json& user : users) {
    const std::string ip(text::TrimSpace(user["last_ip"].get<std::string>()));
    // Skipped rows get no last_ip_geo key at all, rather than an empty one.
    if (ip.empty() || ip == "<nil>") continue;
    const VisitorPlace place = ChatLookupPlace(ip);
    user["last_ip_geo"] = FormatGeoLabelLang(language, place.country, place.region, place.city, "", place.country_code);
  }
  return users;
}

// Runs the query itself instead of using Rows, because it needs the raw row to read notify_config
// before the JSON is built.
nlohmann::json ListAdminSites(Database& db) {
  // notify_config is read only to name its ready channels; the row handed on
  // never holds it.
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT st.id, st.user_id, st.name, st.site_key, st.status, st.report_daily_enabled,"
      " st.widget_last_seen_at, st.created_at, st.updated_at, st.notify_config, u.username"
      " FROM qd_sites st INNER JOIN qd_users u ON u.id = st.user_id ORDER BY st.id DESC LIMIT ?",
      {kAdminListRows});
  if (!rows.ok()) {
    log::Info("[admin] list sites: " + rows.error().message);
    return nlohmann::json::array();
  }
  nlohmann::json out = nlohmann::json::array();
  for (const DbRow& row : *rows) {
    nlohmann::json site = AdminRowJSON(row, SiteColumns());
    nlohmann::json channels = nlohmann::json::array();
    for (const SiteNotifyChannelBadge& b : SiteNotifyChannels(RowText(row, "notify_config"))) {
      // Badges without a channel are passed over. The JSON carries labels, not channel names, and
      // a site with no ready channel gets an empty array.
      if (!b.channel.empty()) channels.push_back(b.label);
    }
    site["notify_channels"] = std::move(channels);
    out.push_back(std::move(site));
  }
  return out;
}

// Compares exact text, so "", "01" and " 1" all give -1, which ListAdminSessions takes as no
// filter. Bad input thus shows all statuses rather than an error.
int64_t ParseSessionStatusFilter(std::string_view raw) {
  if (raw == "0") return SessionStatusQueued;
  if (raw == "1") return SessionStatusActive;
  if (raw == "2") return SessionStatusClosed;
  return -1;
}

nlohmann::json ListAdminSessions(Database& db, int64_t status_filter) {
  const std::string select =
      "SELECT s.id, s.site_id, s.visitor_id, s.agent_id, s.status, s.unread_agent, s.last_message_at,"
      " s.closed_at, s.created_at, s.updated_at, v.name AS visitor_name, st.name AS site_name, u.username" +
      std::string(kSessionJoins);
  // Kept apart from the SELECT because the WHERE clause has to go between the joins and the
  // ordering.
  constexpr std::string_view kOrder = " ORDER BY s.updated_at DESC, s.id DESC LIMIT ?";
  // Without a filter there is one "?" and one argument; with it there are two, the status first.
  if (status_filter < 0) return Rows(db, "sessions", select + std::string(kOrder), {kAdminListRows}, SessionColumns());
  return Rows(db, "sessions", select + " WHERE s.status = ?" + std::string(kOrder), {status_filter, kAdminListRows},
              SessionColumns());
}

// Ordered by id alone, so the rows with the highest ids are the ones kept by the limit.
nlohmann::json ListAdminNotifyEvents(Database& db) {
  return Rows(db, "notify events",
              "SELECT id, session_id, channel, event_type, target, sent, error, merged_count, created_at"
              " FROM qd_notify_events ORDER BY id DESC LIMIT ?",
              {kAdminListRows}, EventColumns());
}

// Cleans the input, refuses self-disabling, looks the user up and then writes. The first two steps
// need no database, so a refused request runs no query.
Status UpdateAdminUser(Database& db, int64_t acting_user_id, const AdminUserUpdate& update, int64_t now) {
  // A negative limit is stored as 0, which ResolveUserPlan reads as no limit of the account's own:
  // the plan's max_sites then applies.
  const int64_t max_sites = update.max_sites < 0 ? 0 : update.max_sites;
  // Any status other than kUserStatusDisabled is saved as active, so no third value can enter the
  // table this way.
  const int64_t status = update.status == kUserStatusDisabled ? kUserStatusDisabled : kUserStatusActive;
  // Keeps administrators from locking themselves out. They can still change their own site limit,
  // as long as the status sent is not the disabled one.
  if (status == kUserStatusDisabled && update.user_id == acting_user_id) return Error{std::string(kAdminErrDisableSelf)};

  // The changed-row count cannot tell a missing user from an unchanged one,
  // so the row is looked up first.
  Result<std::optional<DbValue>> found = db.GetOnePrepared("SELECT id FROM qd_users WHERE id = ?", {update.user_id});
  if (!found.ok()) {
    log::Info("[admin] user update " + std::to_string(update.user_id) + ": " + found.error().message);
    return Error{std::string(kAdminErrUserSaveFailed)};
  }
  if (!found->has_value()) return Error{std::string(kAdminErrUserNotFound)};
  // Writes both fields each time, so the caller must send the current value of the one it does not
  // mean to change.
  Result<int64_t> updated = db.UpdatePrepared("UPDATE qd_users SET max_sites = ?, status = ?, updated_at = ? WHERE id = ?",
                                              {max_sites, status, now, update.user_id});
  if (!updated.ok()) {
    log::Info("[admin] user update " + std::to_string(update.user_id) + ": " + updated.error().message);
    return Error{std::string(kAdminErrUserSaveFailed)};
  }
  return Status::Ok();
}

}  // namespace quendal
