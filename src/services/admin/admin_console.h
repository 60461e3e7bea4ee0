// The administrator's overview of the installation: the dashboard's counts
// and queue, the lists of users, sites, chat sessions and notification
// events, and the one change the user list makes (quota and status).
//
// Every list names its columns: password digests, login tokens, site
// secrets and the sites' widget and notification settings (which hold
// webhook addresses, signing secrets, bot tokens and AI keys) never leave
// this module. Rows come back as JSON objects of those columns, integers as
// numbers and texts as strings, ready for a template.
//
// The reads never fail their page: a failed query is logged and gives 0 or
// an empty list, so the console still renders. The update is the exception:
// its failures are errors whose message is the translation key of the text
// to show.
//
// Thread-safety: stateless; every call runs its own statements.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// How far back "today" reaches on the dashboard: a rolling day, not the
// calendar day.
inline constexpr int64_t kDashboardDaySeconds = 86400;
// The oldest queued sessions the dashboard shows.
inline constexpr int64_t kDashboardQueueRows = 20;
// The rows every list shows at most (the newest first).
inline constexpr int64_t kAdminListRows = 200;

// qd_users.status of a disabled account.
inline constexpr int64_t kUserStatusDisabled = 0;

// Refusals of UpdateAdminUser (translation keys).
inline constexpr std::string_view kAdminErrUserNotFound = "handlers.admin.user_not_found";
inline constexpr std::string_view kAdminErrUserSaveFailed = "handlers.admin.user_save_failed";
inline constexpr std::string_view kAdminErrDisableSelf = "handlers.admin.disable_self";

// UserCount, SiteCount (active rows), SessionToday (created within the last
// kDashboardDaySeconds before `now`), QueuedCount and QueuedSessions (at most
// kDashboardQueueRows queued sessions, the longest untouched first, each with
// id, updated_at, status, visitor_name, site_name and username; a session
// whose visitor, site or owner row is gone is left out of the list but still
// counted), and QueueLimit (kDashboardQueueRows).
nlohmann::json LoadAdminDashboard(Database& db, int64_t now);

// The newest users, each with id, username, email, role, status, max_sites,
// plan_id, plan_expires_at, max_sessions_month, reg_ip, reg_time, last_ip,
// last_time, created_at, updated_at and site_count (the active sites); a
// user with a last address also has last_ip_geo, its place label in the
// build's default language (the chat hooks' place lookup; empty while none
// is installed).
nlohmann::json ListAdminUsers(Database& db);

// The newest sites of every status whose owner row exists, each with id,
// user_id, name, site_key, status, report_daily_enabled, widget_last_seen_at,
// created_at, updated_at, the owner's username and notify_channels (the
// labels of the site's ready alert channels, never their settings).
nlohmann::json ListAdminSites(Database& db);

// The session filter of the list: 0, 1 or 2 for `raw` naming that status
// exactly, else -1 (every session).
int64_t ParseSessionStatusFilter(std::string_view raw);

// The most recently updated sessions (only those of `status_filter` unless
// it is -1), each with id, site_id, visitor_id, agent_id, status,
// unread_agent, last_message_at, closed_at, created_at, updated_at,
// visitor_name, site_name and username; the joins are those of the
// dashboard's queue.
nlohmann::json ListAdminSessions(Database& db, int64_t status_filter);

// The newest notification events with every column of the event log (its
// writer stores targets already masked).
nlohmann::json ListAdminNotifyEvents(Database& db);

// What the user list posts for one user.
struct AdminUserUpdate {
  int64_t user_id = 0;
  int64_t max_sites = 0;  // stored as 0 when negative
  int64_t status = 0;     // stored as kUserStatusActive unless 0
};

// Stores max_sites, status and updated_at (`now`) of the user. Refusals:
// kAdminErrDisableSelf when `acting_user_id` would disable their own
// account (nothing is written), kAdminErrUserNotFound when no user has that
// id, kAdminErrUserSaveFailed when a statement fails (logged).
Status UpdateAdminUser(Database& db, int64_t acting_user_id, const AdminUserUpdate& update, int64_t now);

}  // namespace quendal
