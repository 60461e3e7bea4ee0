/*
 * Shows attachment figures with a filtered, paged list, and lets an administrator delete chosen
 * files, purge old ones or set the retention period. POST work ends in a redirect whose query
 * holds a result code and count, or an error text. The following GET reads that query in
 * RenderPage and turns it into the notice. No state is kept between the two requests besides what
 * the services store.
 */
#include "handlers/admin/admin_attachments.h"

#include <ctime>
#include <string>
#include <vector>

#include "handlers/admin/admin_page.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "platform/http/url.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/admin/attachment_admin.h"
#include "services/chat/chat_types.h"

namespace quendal {
namespace {

// Midnight of the day of `now` in the server's zone.
int64_t StartOfLocalDay(int64_t now) {
  // The fields are broken down in local time, set to zero and put together again: 15:30:20 becomes
  // 00:00:00 of the same date.
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  // If the conversion fails, the day is taken to start now, so the page still loads with a today
  // figure counted from this moment.
  if (::localtime_r(&t, &local) == nullptr) return now;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // A negative value lets mktime work out whether daylight saving time holds at midnight. Keeping
  // the flag of the current time would shift the result by the clock change on a day when the
  // clocks move.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

// The text is escaped because it may hold spaces, "&" or non-ASCII letters; RenderPage reads it
// back from err.
void RedirectErr(const http::Request& r, http::Response& w, const std::string& text) {
  http::Redirect(r, w, "/admin/attachments?err=" + http::QueryEscape(text), 302);
}

// The text of a failed removal.
std::string RemovalError(const Error& e) {
  // The busy error arrives as a fixed marker and needs a translation; other messages are passed on
  // unchanged.
  if (e.message == kErrAttachmentPurgeBusy) return T("handlers.attachments.purge_busy");
  return e.message;
}

// Each action returns its own redirect, so the last line is reached only by an unknown action.
void HandlePost(Database& db, http::Request& r, http::Response& w) {
  if (!r.Form().error.empty()) return RedirectErr(r, w, T("handlers.err_bad_request"));
  const std::string action(text::TrimSpace(r.FormValue("action")));
  if (action == "purge_now") {
    const int64_t days = AttachmentRetentionDays();
    // With 0 days the cutoff below would be the present moment, and a negative number would put it
    // in the future, so that even new files would count as old.
    if (days < 1) return RedirectErr(r, w, T("handlers.attachments.retention_positive"));
    // The cutoff is in seconds: a retention of 30 days gives now minus 30 times kSecondsPerDay.
    Result<int64_t> removed = PurgeAttachmentsBefore(db, ChatNow() - days * kSecondsPerDay);
    if (!removed.ok()) return RedirectErr(r, w, RemovalError(removed.error()));
    return http::Redirect(r, w, "/admin/attachments?ok=purged&n=" + std::to_string(*removed), 302);
  }
  if (action == "save_retention") {
    // A missing field is passed on as 0, and the service decides whether the number is acceptable.
    if (Status st = SaveAttachmentRetentionDays(AdminFormInt(r, "attachment_retention_days", 0)); !st) {
      return RedirectErr(r, w, st.error().message);
    }
    return http::Redirect(r, w, "/admin/attachments?ok=saved", 302);
  }
  if (action == "delete") {
    std::vector<int64_t> ids;
    // The form repeats ids once per ticked row. Values that are not positive are dropped without
    // an error: "12", "0" and "-3" leave just 12.
    for (const std::string& v : r.Form().values.GetAll("ids")) {
      const int64_t id = ParseWholeInt(text::TrimSpace(v));
      if (id > 0) ids.push_back(id);
    }
    if (ids.empty()) return RedirectErr(r, w, T("handlers.attachments.select_one"));
    Result<int64_t> removed = DeleteAttachmentsByIDs(db, ids);
    if (!removed.ok()) return RedirectErr(r, w, RemovalError(removed.error()));
    // n is the count the service reports, which need not equal the number of ids sent.
    return http::Redirect(r, w, "/admin/attachments?ok=deleted&n=" + std::to_string(*removed), 302);
  }
  RedirectErr(r, w, T("handlers.attachments.unknown_action"));
}

void RenderPage(Database& db, const http::Request& r, http::Response& w, const SessionUser& user) {
  // Figures and list are loaded before any output, so a failure in either can still answer a plain
  // 500.
  Result<AttachmentStats> stats = LoadAttachmentStats(db, StartOfLocalDay(ChatNow()));
  if (!stats.ok()) {
    log::Info("[admin] attachment stats: " + stats.error().message);
    return http::PlainError(w, stats.error().message, 500);
  }
  // The normalized kind, not the raw query value, is used for the list, the filter field and the
  // page links, which keeps the three in step.
  const std::string kind = NormalizeAttachmentKind(r.QueryValue("type"));
  const std::string q(text::TrimSpace(r.QueryValue("q")));
  Result<AttachmentPage> page = ListAttachments(db, kind, q, ParseWholeInt(r.QueryValue("page")));
  if (!page.ok()) {
    log::Info("[admin] attachment list: " + page.error().message);
    return http::PlainError(w, page.error().message, 500);
  }
  const std::string ok = r.QueryValue("ok");
  const std::string n(text::TrimSpace(r.QueryValue("n")));
  std::string notice;
  if (ok == "saved") notice = T("handlers.attachments.retention_saved");
  if (ok == "purged") notice = Tf("handlers.attachments.purged_fmt", n);
  if (ok == "deleted") notice = Tf("handlers.attachments.deleted_fmt", n);
  const AttachmentStats& s = *stats;
  // Links are built from the page number the service returned, not the one requested. Both are
  // always built: on page 1 PrevURL points to page 0, so the template has to check HasPrev, and
  // likewise HasNext on the last page.
  RenderAdminPage(db, r, w, user, T("admin.attachments.title"), "attachments", "admin/attachments.html",
                  {{"Stats",
                    {{"TotalCount", s.total_count},
                     {"TotalBytes", s.total_bytes},
                     {"ImageCount", s.image_count},
                     {"ImageBytes", s.image_bytes},
                     {"FileCount", s.file_count},
                     {"FileBytes", s.file_bytes},
                     {"TodayCount", s.today_count}}},
                   {"TotalSizeLabel", FormatByteSize(s.total_bytes)},
                   {"ImageSizeLabel", FormatByteSize(s.image_bytes)},
                   {"FileSizeLabel", FormatByteSize(s.file_bytes)},
                   {"Rows", page->rows},
                   {"Total", page->total},
                   {"Page", page->page},
                   {"TotalPages", page->total_pages},
                   {"FilterType", kind},
                   {"FilterQ", q},
                   {"RetentionDays", AttachmentRetentionDays()},
                   {"Notice", notice},
                   {"Err", r.QueryValue("err")},
                   {"PrevURL", AttachmentPageURL(kind, q, page->page - 1)},
                   {"NextURL", AttachmentPageURL(kind, q, page->page + 1)},
                   {"HasPrev", page->page > 1},
                   {"HasNext", page->page < page->total_pages}});
}

}  // namespace

// The administrator check covers both branches and must stay ahead of them, since HandlePost makes
// no check of its own.
void HandleAdminAttachments(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  if (r.method == "POST") return HandlePost(deps.db, r, w);
  RenderPage(deps.db, r, w, user);
}

}  // namespace quendal
