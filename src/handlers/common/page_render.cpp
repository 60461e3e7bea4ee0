/*
 * Builds the record that page templates read and turns it into an HTML answer. Both
 * BaseTemplateData overloads end in PageRecord and differ only in where the user comes from.
 * PageRecord gathers texts, settings, links and decorations, and the handler may then change the
 * record before RenderHTML renders it. Rendering goes into a string first, so a failing template
 * leaves no partial page in the response.
 */
#include "handlers/common/page_render.h"

#include <utility>

#include "config/config.h"
#include "handlers/common/auth_session.h"
#include "infra/brand.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/pages/page_decorations.h"
#include "services/pages/templates.h"

namespace quendal {

std::vector<FooterNavLink> InjectAnnouncementsFooterLink(const std::vector<FooterNavLink>& links) {
  constexpr std::string_view kKey = "footer.link_announcements";
  std::string label(text::TrimSpace(T(kKey)));
  // A label equal to the key is treated as a missing translation, so the raw key does not show in
  // the footer.
  if (label.empty() || label == kKey) label = "Announcements";
  const FooterNavLink announcements{"announcements", label, "/announcements", false};

  std::vector<FooterNavLink> out;
  out.reserve(links.size() + 1);
  bool placed = false;
  for (const FooterNavLink& link : links) {
    out.push_back(link);
    if (link.stem == "help") {
      out.push_back(announcements);
      placed = true;
    }
  }
  // The flag is needed because the place is known only after the whole list is seen: "about, help,
  // terms" becomes "about, help, announcements, terms", while "about, terms" becomes
  // "announcements, about, terms".
  if (!placed) out.insert(out.begin(), announcements);
  return out;
}

void AttachPublicNavAnnouncements(Database& db, TemplateData& data) {
  Result<std::vector<AnnouncementSummary>> listed = ListAnnouncementsNav(db, kNavAnnouncementLinks);
  if (!listed.ok()) return;
  for (const AnnouncementSummary& a : *listed) {
    std::string title(text::TrimSpace(a.title));
    // A blank title would give a link with nothing to click. Skipped entries are not replaced, so
    // fewer links than the limit may show even when more announcements exist.
    if (title.empty()) continue;
    data.nav_public_announcements.push_back(NavPublicAnnouncement{a.id, std::move(title), a.nav_text_color});
  }
}

namespace {

// The page record with `user` as its user (none when null).
TemplateData PageRecord(Database& db, const http::Request& r, const SessionUser* user, std::string_view title,
                        std::string_view page, nlohmann::json data) {
  TemplateData td;
  // Only the address is kept, so a temporary or copied request that ends before rendering would
  // leave it dangling.
  td.switcher_request = &r;
  // Arrays, strings and numbers must be replaced before the next line, because indexing them by a
  // string key throws in nlohmann::json.
  td.data = data.is_object() ? std::move(data) : nlohmann::json::object();
  // Set after the handler's data is taken over, so it replaces a "SiteURL" the handler passed.
  td.data["SiteURL"] = SiteURL();

  td.title = std::string(title);
  td.current_page = std::string(page);
  td.site_name = AppSiteName();
  td.keywords = AppSiteKeywords();
  td.description = AppSiteDescription();

  if (user != nullptr) {
    td.user = UserInfo{user->id, user->username, user->email, user->role, user->role == kRoleAdministrator};
  }

  td.locale = CurrentLocale();
  td.html_lang = HTMLLangAttr(td.locale);
  td.available_locales = AvailableLocaleOptions();

  td.product_name = GetProductDisplayName();
  td.product_code = GetProductCode();
  td.brand_team = GetBrandTeam();
  td.brand_url = GetOfficialLinkURL();
  td.product_detail_url = GetProductDetailURL();
  td.brand_host = GetBrandHost();
  td.generator_meta = GetGeneratorMeta();
  td.copyright_meta = GetCopyrightMeta();
  td.version = AppVersion();

  const ConfigPtr config = GetConfig();
  // rfind with position 0 can match only at the start, which makes it a prefix test on the path.
  // The null check comes first, so a missing configuration shows the version and is not
  // dereferenced.
  td.footer_show_dev_version = !config || config->app.IsFooterShowDevVersion() || r.path.rfind("/admin", 0) == 0;

  const CompliancePublicView compliance = CompliancePublicViewForTemplate();
  td.show_compliance_footer = compliance.show_footer;
  td.show_cookie_consent = compliance.show_cookie_consent;
  td.compliance_gdpr_link = compliance.gdpr_link;
  td.compliance_ccpa_link = compliance.ccpa_link;
  td.cookie_consent_title = compliance.cookie_title;
  td.cookie_consent_body = compliance.cookie_body;

  td.footer_nav_links = InjectAnnouncementsFooterLink(ResolveFooterNavLinks());
  AttachPublicNavAnnouncements(db, td);

  ApplySiteEmbedToTemplate(td);
  ApplyLogoToTemplate(td);
  ApplyFaviconToTemplate(td);
  return td;
}

}  // namespace

TemplateData BaseTemplateData(Database& db, const http::Request& r, std::string_view title, std::string_view page,
                              nlohmann::json data) {
  // `login` stays in scope until PageRecord returns, which keeps the pointer to its user valid for
  // the whole call.
  const std::optional<SessionLogin> login = GetSessionUser(db, r);
  return PageRecord(db, r, login ? &login->user : nullptr, title, page, std::move(data));
}

TemplateData BaseTemplateData(Database& db, const http::Request& r, const SessionUser& user, std::string_view title,
                              std::string_view page, nlohmann::json data) {
  return PageRecord(db, r, &user, title, page, std::move(data));
}

void RenderHTML(http::Response& w, std::string_view name, TemplateData& data) {
  if (data.locale.empty()) data.locale = CurrentLocale();
  // Recomputed even when already set, so it follows a locale the handler changed after the record
  // was built.
  data.html_lang = HTMLLangAttr(data.locale);
  if (data.available_locales.empty()) data.available_locales = AvailableLocaleOptions();

  // Reloading before Render lets edited language packs show without a restart. Texts already
  // stored in `data`, such as the title, were looked up earlier and keep their old wording. A
  // failed reload is logged and the page is still rendered.
  if (const ConfigPtr config = GetConfig(); config && config->app.debug) {
    if (Status st = InitLocales(); !st) log::Info("[i18n] reload: " + st.error().message);
  }

  Result<std::string> page = Render(name, data);
  if (!page.ok()) {
    log::Info("[render] " + page.error().message);
    // A handler that had set 404 keeps 404 here, while an untouched 200 becomes 500, so a failed
    // page is not reported as a success.
    http::PlainError(w, "template error", w.status != 200 ? w.status : 500);
    return;
  }
  // Drops a file set on the response earlier, so that the answer is the rendered page.
  w.file.reset();
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page);
}

}  // namespace quendal
