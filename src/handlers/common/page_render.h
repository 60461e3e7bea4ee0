// Page rendering for handlers: the page record of a request, and the answer
// that renders a named template with it.
//
//   TemplateData td = BaseTemplateData(deps.db, r, T("page_title"), "sites", {{"Sites", rows}});
//   td.data["Extra"] = 1;                 // the page's own values
//   RenderHTML(w, "user/sites.html", td);
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "services/pages/template_data.h"

namespace quendal {

// The page record of `r`: `data` as Data (a new map when it is not an
// object) with "SiteURL" = SiteURL(); the title and page key; site name,
// keywords and description; the logged-in user (none when anonymous); the
// request's language and the loaded languages; the brand texts and version;
// the footer's version flag (app.footer_show_dev_version, true when unset
// and always under /admin); the compliance notice; the footer links with the
// announcements link; the announcement links of the top bar; the custom
// HTML, logo and favicon fields. The login and the announcements are read
// from `db`. Never fails: a decoration that cannot be read is left out.
// `r` must outlive the record (the language switcher builds its links from
// it).
TemplateData BaseTemplateData(Database& db, const http::Request& r, std::string_view title, std::string_view page,
                              nlohmann::json data = nlohmann::json::object());
// The same record for a page whose handler already holds the logged-in
// `user` (RequireLogin): the login is not read again.
TemplateData BaseTemplateData(Database& db, const http::Request& r, const SessionUser& user, std::string_view title,
                              std::string_view page, nlohmann::json data = nlohmann::json::object());

// Renders `name` with `data` and answers with it: "text/html; charset=utf-8"
// and the status already set on `w` (200 unless the handler set another).
// Fills Locale, HTMLLang and AvailableLocales when empty and, with app.debug
// on, reloads the language packs first ("[i18n] reload: ..." logged on
// failure). A render failure is logged as "[render] ..." and answered with
// the plain text "template error": status 500, or the status the handler
// set when it is not 200.
void RenderHTML(http::Response& w, std::string_view name, TemplateData& data);

// `links` with the announcements link ({"announcements", T of
// "footer.link_announcements" or "Announcements", "/announcements", false})
// after every link of stem "help", or first when there is none.
std::vector<FooterNavLink> InjectAnnouncementsFooterLink(const std::vector<FooterNavLink>& links);

// The announcement links the top bar shows at most.
inline constexpr int kNavAnnouncementLinks = 10;

// Fills NavPublicAnnouncements from ListAnnouncementsNav; left empty on an
// error or when there is none.
void AttachPublicNavAnnouncements(Database& db, TemplateData& data);

}  // namespace quendal
