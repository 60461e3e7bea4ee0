/*
 * Serves the administrator's overview pages (dashboard, users, sites, sessions, notification
 * events and visitor event tables), saves user changes, and binds the routes of the whole admin
 * area. A page handler checks the administrator, loads its rows through a service and passes them
 * as JSON to RenderAdminPage with a title, a menu key and a template. The capped lists go through
 * Listed, which adds their counts. Handlers bound to both GET and POST tell the two apart
 * themselves.
 */
#include "handlers/admin/admin_console.h"

#include <string>

#include "handlers/admin/admin_announcements.h"
#include "handlers/admin/admin_attachments.h"
#include "handlers/admin/admin_branding.h"
#include "handlers/admin/admin_page.h"
#include "handlers/admin/admin_product_agreement.h"
#include "handlers/admin/admin_settings.h"
#include "handlers/admin/admin_site_pages.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "config/config.h"
#include "services/branding/favicon_files.h"
#include "services/branding/logo_files.h"
#include "services/admin/admin_console.h"
#include "services/admin/admin_settings.h"
#include "services/chat/chat_types.h"
#include "services/visitors/visitor_events.h"

namespace quendal {
namespace {

// A list with the figures its page shows beside it: how many rows it holds
// and the most it may hold.
nlohmann::json Listed(std::string_view key, nlohmann::json rows) {
  // The size must be read before the move below; taken inside the braces after it, it would
  // describe a moved-from value.
  const std::size_t shown = rows.size();
  return {{std::string(key), std::move(rows)}, {"Shown", shown}, {"Limit", kAdminListRows}};
}

// Chooses the HTTP status from the untranslated message key. A refusal not named here counts as
// bad input and answers 400.
int StatusOfRefusal(const Error& error) {
  if (error.message == kAdminErrUserNotFound) return 404;
  if (error.message == kAdminErrUserSaveFailed) return 500;
  return 400;
}

// Does no permission check of its own; HandleAdminUsers has already made it and passes the
// administrator in. AJAX callers get JSON with the real status code, others a plain text error or
// a redirect to the list.
void UpdateUser(Database& db, http::Request& r, http::Response& w, const SessionUser& admin) {
  const bool ajax = IsAjaxRequest(r);
  if (!r.Form().error.empty()) {
    if (ajax) return JSONMsg(w, 400, false, T("handlers.err_bad_request"));
    return http::PlainError(w, "bad request", 400);
  }
  // The three fields are always sent together, so a form that leaves one out does not mean "keep
  // the old value" at this point.
  const AdminUserUpdate update{.user_id = ParseWholeInt(r.FormValue("user_id")),
                               .max_sites = ParseWholeInt(r.FormValue("max_sites")),
                               .status = ParseWholeInt(r.FormValue("status"))};
  // The acting administrator's id goes along with the change, so the service can tell who is
  // making it. Its error is a key: StatusOfRefusal needs it raw, the reader gets it through T.
  if (Status st = UpdateAdminUser(db, admin.id, update, ChatNow()); !st) {
    const int status = StatusOfRefusal(st.error());
    if (ajax) return JSONMsg(w, status, false, T(st.error().message));
    return http::PlainError(w, T(st.error().message), status);
  }
  if (ajax) return JSONPayload(w, true, {{"message", T("handlers.admin.saved")}});
  http::Redirect(r, w, "/admin/users", 302);
}

}  // namespace

// The dashboard has no list wrapper: what the service returns is the page data as it stands.
void HandleAdminDashboard(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  RenderAdminPage(deps.db, r, w, user, T("handlers.page.admin_dashboard"), "dashboard", "admin/dashboard.html",
                  LoadAdminDashboard(deps.db, ChatNow()));
}

void HandleAdminUsers(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  // The POST branch comes after the check above and returns, so the list is not loaded for a save.
  if (r.method == "POST") return UpdateUser(deps.db, r, w, user);
  RenderAdminPage(deps.db, r, w, user, T("handlers.page.admin_users"), "users", "admin/users.html",
                  [&] {
                    nlohmann::json data = Listed("Users", ListAdminUsers(deps.db));
                    // Lets the template recognise the administrator's own row among the users.
                    data["SelfID"] = user.id;
                    return data;
                  }());
}

void HandleAdminSites(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  RenderAdminPage(deps.db, r, w, user, T("handlers.page.admin_sites"), "sites", "admin/sites.html",
                  Listed("Sites", ListAdminSites(deps.db)));
}

void HandleAdminSessions(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  // The parsed filter is used for the query and also handed back as StatusFilter, so the page
  // shows the filter that was really applied rather than the raw query text.
  const int64_t filter = ParseSessionStatusFilter(r.QueryValue("status"));
  RenderAdminPage(deps.db, r, w, user, T("handlers.page.admin_sessions"), "sessions", "admin/sessions.html",
                  [&] {
                    nlohmann::json data = Listed("Sessions", ListAdminSessions(deps.db, filter));
                    data["StatusFilter"] = filter;
                    return data;
                  }());
}

// Like the sites page, this takes no filter or page number from the request; the list is bounded
// by the limit Listed reports.
void HandleAdminNotifyEvents(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  RenderAdminPage(deps.db, r, w, user, T("handlers.page.admin_notify"), "notify_events", "admin/notify_events.html",
                  Listed("Events", ListAdminNotifyEvents(deps.db)));
}

void HandleAdminVisitorEventTables(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  // A failed read ends in a plain 500 here, before anything is rendered, instead of an empty table
  // that would look like no data.
  Result<std::vector<VisitorEventTableMeta>> tables = ListVisitorEventTableMeta(deps.db);
  if (!tables.ok()) return http::PlainError(w, tables.error().message, 500);
  nlohmann::json rows = nlohmann::json::array();
  int64_t total = 0;
  for (const VisitorEventTableMeta& t : *tables) {
    // The total is summed from the listed tables, so it agrees with the rows on the page: tables
    // of 100 and 50 rows give 150.
    total += t.row_count;
    rows.push_back({{"table_name", t.table_name},
                    {"month_key", t.month_key},
                    {"month_label", t.month_label},
                    {"row_count", t.row_count},
                    {"data_size", t.data_size},
                    {"data_size_label", t.data_size_label},
                    {"min_created_at", t.min_created_at},
                    {"max_created_at", t.max_created_at},
                    {"is_current_month", t.is_current_month},
                    {"is_legacy", t.is_legacy},
                    {"can_drop", t.can_drop}});
  }
  ConfigPtr config = GetConfig();
  // The retention shown comes from the loaded configuration, or from the built-in default when
  // there is none. Ok and Err are passed through from the query as they are, for the template to
  // interpret.
  const nlohmann::json data = {
      {"Tables", std::move(rows)},
      {"TotalRows", total},
      {"RetentionDays", config ? config->visitor.EffectiveEventsRetentionDays() : kDefaultEventsRetentionDays},
      {"Ok", r.QueryValue("ok")},
      {"Err", r.QueryValue("err")},
  };
  RenderAdminPage(deps.db, r, w, user, T("handlers.page.admin_event_tables"), "event_tables",
                  "admin/visitor_event_tables.html", data);
}

// Pages that accept a form are bound twice, once per method, to the same handler; a method without
// an entry has no route here. The two upload routes also carry a body cap with their own refusal,
// so an oversized request gets the JSON error the upload script expects. The result of HandleAll
// is returned, so the caller learns of a failed registration.
Status RegisterAdminRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /admin", WithDeps(HandleAdminDashboard)},
      {"GET /admin/", WithDeps(HandleAdminDashboard)},
      {"GET /admin/users", WithDeps(HandleAdminUsers)},
      {"POST /admin/users", WithDeps(HandleAdminUsers)},
      {"GET /admin/sites", WithDeps(HandleAdminSites)},
      {"GET /admin/sessions", WithDeps(HandleAdminSessions)},
      {"GET /admin/notify-events", WithDeps(HandleAdminNotifyEvents)},
      {"GET /admin/visitor-event-tables", WithDeps(HandleAdminVisitorEventTables)},
      {"GET /admin/settings", WithDeps(HandleAdminSettings)},
      {"POST /admin/settings", WithDeps(HandleAdminSettings)},
      {"GET /admin/announcements", WithDeps(HandleAdminAnnouncements)},
      {"POST /admin/announcements", WithDeps(HandleAdminAnnouncements)},
      {"GET /admin/attachments", WithDeps(HandleAdminAttachments)},
      {"POST /admin/attachments", WithDeps(HandleAdminAttachments)},
      // A body over the cap is refused from its head as the form that could
      // not be parsed would be.
      {"POST /api/admin/logo-upload", WithDeps(HandleAdminLogoUpload),
       {.max_body_bytes = kLogoUploadBodyBytes,
        .too_large = [](const http::Request&, http::Response& w) { WriteErr(w, 400, 400, T("admin.logo.err_too_large")); }}},
      {"POST /api/admin/favicon", WithDeps(HandleAdminFaviconUpload),
       {.max_body_bytes = kFaviconUploadBodyBytes,
        .too_large =
            [](const http::Request&, http::Response& w) {
              // Must stay the same status and text as the form error in HandleAdminFaviconUpload,
              // so the client sees one answer whichever check stops the upload.
              WriteErr(w, 400, 400, Tf("admin.favicon.err_too_large", kFaviconMaxKiB));
            }}},
      {"POST /api/admin/favicon/clear", WithDeps(HandleAdminFaviconClear)},
      {"GET /admin/site-pages", WithDeps(HandleAdminSitePages)},
      {"POST /admin/site-pages", WithDeps(HandleAdminSitePages)},
      {"GET /admin/product-agreement", WithDeps(HandleAdminProductAgreement)},
  });
}

}  // namespace quendal
