/*
 * Shows the installation settings and saves them. A POST is read into one input structure, which
 * the settings service checks and stores; Answer then turns the outcome into JSON or a redirect,
 * depending on the caller.
 */
#include "handlers/admin/admin_settings.h"

#include <string>

#include "handlers/admin/admin_page.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/oauth_bind.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "services/admin/admin_settings.h"

namespace quendal {
namespace {

// The single exit of a POST, so both kinds of caller get the same message. A plain success drops
// it, since a redirect has no place for it.
void Answer(const http::Request& r, http::Response& w, bool ajax, bool success, const std::string& message) {
  if (ajax) {
    if (success) return JSONPayload(w, true, {{"message", message}});
    return JSONMsg(w, 400, false, message);
  }
  if (success) return http::Redirect(r, w, "/admin/settings", 302);
  http::PlainError(w, message, 400);
}

AdminSettingsInput ReadForm(const http::Request& r) {
  // The two switches are on only for "1", so an unticked box, which browsers do not send, reads as
  // off. Numbers that are missing or unreadable take their defaults. logo_form holds a reference
  // to the request, so the input must not outlive it.
  return AdminSettingsInput{
      .app_name = r.FormValue("app_name"),
      .app_keywords = r.FormValue("app_keywords"),
      .app_description = r.FormValue("app_description"),
      .register_enabled = r.FormValue("register_enabled") == "1",
      .default_max_sites = AdminFormInt(r, "default_max_sites", kDefaultMaxSites),
      .default_max_sessions_month = AdminFormInt(r, "default_max_sessions_month", kDefaultMaxSessionsMonth),
      .widget_max_init_per_minute = AdminFormInt(r, "widget_max_init_per_minute", kDefaultWidgetInitPerMinute),
      .visitor_events_retention_days =
          AdminFormInt(r, "visitor_events_retention_days", kDefaultEventsRetentionDays),
      .custom_meta_html = r.FormValue("custom_meta_html"),
      .custom_footer_html = r.FormValue("custom_footer_html"),
      .language_default = r.FormValue("language_default"),
      .language_enable_switch = r.FormValue("language_enable_switch") == "1",
      .logo_form = [&r](std::string_view key) { return r.FormValue(key); },
  };
}

}  // namespace

void HandleAdminSettings(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  // Every method other than POST gets the page.
  if (r.method != "POST") {
    nlohmann::json data = AdminSettingsPageData();
    data["SSOReturn"] = "/admin/settings";
    AttachOAuthBindPageData(deps.db, &data, user.id, &r);
    return RenderAdminPage(deps.db, r, w, user, T("handlers.page.admin_settings"), "settings", "admin/settings.html",
                           std::move(data));
  }
  const bool ajax = IsAjaxRequest(r);
  if (!r.Form().error.empty()) return Answer(r, w, ajax, false, T("handlers.err_bad_request"));
  // The error holds a translation key, not finished text, hence the T around it.
  if (Status st = SaveAdminSettings(ReadForm(r)); !st) return Answer(r, w, ajax, false, T(st.error().message));
  Answer(r, w, ajax, true, T("handlers.admin.settings_saved"));
}

}  // namespace quendal
