/*
 * Answers the public announcements page in one handler with two templates. A positive id is looked
 * up first and shown on the detail template; if that yields nothing, the list template is shown
 * with a notice. Without such an id the requested list page is shown. Both list branches share
 * ListPage, which turns stored summaries into template items and reports failures through its
 * output arguments.
 */
#include "handlers/public/announcements.h"

#include <string>

#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/admin/announcements.h"

namespace quendal {
namespace {

// The keys of the Data maps below are what these two templates are given, so a renamed key has to
// change on both sides.
constexpr std::string_view kListTemplate = "public/announcements_list.html";
constexpr std::string_view kDetailTemplate = "public/announcement_detail.html";

// The page's list, or an empty one with the generic notice in `error`.
nlohmann::json ListPage(Database& db, int64_t page, int64_t* total, std::string* error) {
  nlohmann::json items = nlohmann::json::array();
  Result<AnnouncementListing<AnnouncementSummary>> listed =
      ListAnnouncementsPublic(db, page, kPublicAnnouncementsPerPage);
  // On failure `total` is left untouched, so the caller has to initialize it. The detailed cause
  // goes to the log only.
  if (!listed.ok()) {
    log::Info("[announcements] list: " + listed.error().message);
    if (error) *error = T("announcements.load_failed");
    return items;
  }
  // Both output pointers may be null; the not-found branch passes null for each because it needs
  // neither the count nor a second notice.
  if (total) *total = listed->total;
  for (const AnnouncementSummary& a : listed->items) {
    items.push_back({{"ID", a.id}, {"Title", a.title}, {"PublishedAtDisplay", FormatAnnounceTime(a.published_at)}});
  }
  return items;
}

}  // namespace

void HandlePublicAnnouncements(http::Request& r, http::Response& w, const RequestDeps& deps) {
  // An id that does not come out above 0 is not an error; the request is then treated as a list
  // request.
  const int64_t id = ParseWholeInt(text::TrimSpace(r.QueryValue("id")));
  if (id > 0) {
    // A failed read is logged but then takes the same way as an unpublished or unknown id, so the
    // visitor sees the same notice for both.
    Result<std::optional<AnnouncementDetail>> found = GetAnnouncementPublic(deps.db, id);
    if (!found.ok()) log::Info("[announcements] detail " + std::to_string(id) + ": " + found.error().message);
    if (found.ok() && found->has_value()) {
      const AnnouncementDetail& a = **found;
      TemplateData td = BaseTemplateData(deps.db, r, a.title, "announcements",
                                         {{"AnnouncementDetail",
                                           {{"ID", a.id},
                                            {"Title", a.title},
                                            {"PublishedAtDisplay", FormatAnnounceTime(a.published_at)}}}});
      // The body travels in body_html, apart from the Data map, which holds only id, title and
      // time.
      td.body_html = a.body;
      return RenderHTML(w, kDetailTemplate, td);
    }
    // Page 1 is shown whatever ?page= says. No previous or next page is set in this branch.
    TemplateData td = BaseTemplateData(deps.db, r, T("announcements.page_title"), "announcements",
                                       {{"FlashError", T("announcements.not_found")},
                                        {"AnnouncementList", ListPage(deps.db, 1, nullptr, nullptr)},
                                        {"AnnouncementPage", 1}});
    return RenderHTML(w, kListTemplate, td);
  }

  int64_t page = ParseWholeInt(text::TrimSpace(r.QueryValue("page")));
  if (page <= 0) page = 1;
  int64_t total = 0;
  std::string error;
  // Must run before the map below is built, since it fills `total` and `error`. An empty `error`
  // means there is nothing to report.
  nlohmann::json items = ListPage(deps.db, page, &total, &error);
  // 0 stands for "no such page" in both links. With 25 to a page and 51 items, page 2 gives 51 >
  // 50 and so next page 3, while page 3 gives 51 > 75, false, and so 0. A failed read leaves total
  // at 0 and thus no next page.
  TemplateData td = BaseTemplateData(deps.db, r, T("announcements.page_title"), "announcements",
                                     {{"FlashError", error},
                                      {"AnnouncementList", std::move(items)},
                                      {"AnnouncementPage", page},
                                      {"AnnouncementPrevPage", page > 1 ? page - 1 : 0},
                                      {"AnnouncementNextPage", total > page * kPublicAnnouncementsPerPage ? page + 1 : 0}});
  RenderHTML(w, kListTemplate, td);
}

Status RegisterPublicAnnouncementRoutes(http::Router& router) {
  return router.Handle("GET /announcements", WithDeps(HandlePublicAnnouncements));
}

}  // namespace quendal
