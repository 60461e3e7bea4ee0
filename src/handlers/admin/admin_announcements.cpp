/*
 * Serves the administrator's announcements page and carries out its form actions. A GET builds the
 * list, the editor and a notice chosen by the query's ok code. A POST reads the action, calls the
 * announcement service, and answers AJAX callers with JSON and others with a redirect back to the
 * page. A refused plain POST renders the page directly with the error, so RenderPage serves both
 * methods.
 */
#include "handlers/admin/admin_announcements.h"

#include <string>

#include "handlers/admin/admin_page.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"
#include "services/admin/announcements.h"
#include "services/chat/chat_types.h"

namespace quendal {
namespace {

// The list shows this many of the newest items; there is no paging.
constexpr int64_t kAdminListShown = kAnnouncementAdminPageSizeMax;

// Form values pass through here so that surrounding spaces change neither an action name, a number
// nor a stored text.
std::string Trimmed(const http::Request& r, std::string_view key) {
  return std::string(text::TrimSpace(r.FormValue(key)));
}

// Gives list rows and the editor the same keys, so a new editable field has to be added here once
// for both.
nlohmann::json EditorOf(const AnnouncementAdminRow& a) {
  return {{"ID", a.id},         {"Title", a.title},       {"Body", a.body},           {"Status", a.status},
          {"ShowInNav", a.show_in_nav}, {"NavTextColor", a.nav_text_color}, {"SortOrder", a.sort_order}};
}

// is_get is false when a failed POST draws the page. The ok query is then ignored, so a success
// notice left in the address can't appear beside the error.
void RenderPage(Database& db, const http::Request& r, http::Response& w, const SessionUser& user, bool is_get,
                std::string flash_error) {
  std::string notice;
  if (is_get) {
    const std::string ok(text::TrimSpace(r.QueryValue("ok")));
    if (ok == "created") notice = T("admin.announcements.flash_created");
    if (ok == "deleted") notice = T("admin.announcements.flash_deleted");
    if (ok == "updated") notice = T("admin.announcements.flash_saved");
  }
  nlohmann::json rows = nlohmann::json::array();
  int64_t total = 0;
  // Page 1 with the cap as its size fetches the whole list shown; total comes from the service and
  // may be larger than the rows.
  Result<AnnouncementListing<AnnouncementAdminRow>> listed = ListAnnouncementsAdmin(db, 1, kAdminListShown);
  if (!listed.ok()) {
    // A failed listing replaces the error passed in, and the page is still drawn with no rows and
    // a total of 0.
    flash_error = listed.error().message;
  } else {
    total = listed->total;
    for (const AnnouncementAdminRow& a : listed->items) {
      nlohmann::json row = EditorOf(a);
      // Every status other than kAnnouncementPublished is labelled as a draft.
      row["StatusLabel"] = a.status == kAnnouncementPublished ? T("handlers.announcements.status_published")
                                                              : T("handlers.announcements.status_draft");
      row["PublishedAtDisplay"] = FormatAnnounceTime(a.published_at);
      row["UpdatedAtDisplay"] = FormatAnnounceTime(a.updated_at);
      rows.push_back(std::move(row));
    }
  }
  // A default row gives the blank editor for a new announcement. It stays in place when edit is
  // not positive, the lookup fails or the id does not exist, so a stale edit link still opens a
  // usable page.
  nlohmann::json editor = EditorOf(AnnouncementAdminRow{});
  const int64_t edit_id = ParseWholeInt(text::TrimSpace(r.QueryValue("edit")));
  if (edit_id > 0) {
    Result<std::optional<AnnouncementAdminRow>> found = GetAnnouncementAdmin(db, edit_id);
    if (found.ok() && found->has_value()) editor = EditorOf(**found);
  }
  RenderAdminPage(db, r, w, user, T("admin.announcements.title"), "announcements", "admin/announcements.html",
                  {{"FlashNotice", notice},
                   {"FlashError", flash_error},
                   {"AnnouncementRows", std::move(rows)},
                   {"AnnouncementTotal", total},
                   {"AnnouncementShown", kAdminListShown},
                   {"AnnouncementEdit", std::move(editor)}});
}

}  // namespace

// RequireAdmin comes first and fills user, which the rendering and created_by rely on; when it
// refuses, nothing more is written here. Any method other than POST is treated as a page view.
void HandleAdminAnnouncements(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  if (r.method != "POST") return RenderPage(deps.db, r, w, user, true, "");

  const bool ajax = IsAjaxRequest(r);
  // One exit for all refusals after this point. JSON callers must read the success flag, because
  // the status is 200 here as well.
  auto fail = [&](const std::string& message) {
    if (ajax) return JSONMsg(w, 200, false, message);
    RenderPage(deps.db, r, w, user, false, message);
  };
  // A form that failed to parse is refused before any field is read, so a partial body cannot
  // start an action.
  if (!r.Form().error.empty()) return fail(T("admin.announcements.flash_parse"));

  const std::string action = Trimmed(r, "action");
  if (action == "save") {
    // The author is the session's user, not a form field. Only the exact value "1" turns on
    // show_in_nav; a missing box or "on" leaves it off.
    const AnnouncementInput input{.id = ParseWholeInt(Trimmed(r, "id")),
                                  .created_by = user.id,
                                  .show_in_nav = Trimmed(r, "show_in_nav") == "1",
                                  .nav_text_color = Trimmed(r, "nav_text_color"),
                                  .sort_order = ParseWholeInt(Trimmed(r, "sort_order")),
                                  .status = ParseWholeInt(Trimmed(r, "status")),
                                  .title = Trimmed(r, "title"),
                                  .body = Trimmed(r, "body")};
    Result<int64_t> saved = SaveAnnouncementAdmin(deps.db, input, ChatNow());
    if (!saved.ok()) return fail(saved.error().message);
    // The id that was sent decides the wording: 7 reports an update, 0 a creation.
    const bool existing = input.id > 0;
    if (ajax) {
      return JSONMsg(w, 200, true,
                     T(existing ? "admin.announcements.flash_saved" : "admin.announcements.flash_created"));
    }
    // Status 303 makes the browser fetch the page with GET, so a reload does not send the form
    // again.
    return http::Redirect(r, w, existing ? "/admin/announcements?ok=updated" : "/admin/announcements?ok=created", 303);
  }
  if (action == "delete") {
    if (Status st = DeleteAnnouncementAdmin(deps.db, ParseWholeInt(Trimmed(r, "id"))); !st) {
      return fail(st.error().message);
    }
    if (ajax) return JSONMsg(w, 200, true, T("admin.announcements.flash_deleted"));
    return http::Redirect(r, w, "/admin/announcements?ok=deleted", 303);
  }
  // Reached by an empty or unknown action; both branches above return on every path.
  fail(T("admin.announcements.flash_unknown"));
}

}  // namespace quendal
