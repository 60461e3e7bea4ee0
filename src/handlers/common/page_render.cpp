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
  if (label.empty() || label == kKey) label = "Announcements";
  const FooterNavLink announcements{"announcements", label, "/announcements", false};

  std::vector<FooterNavLink> out;
  out.reserve(links.size() + 1);
  bool placed = false;
  for (const FooterNavLink& link : links) {
    out.push_back(link);
    if (link.Stem == "help") {
      out.push_back(announcements);
      placed = true;
    }
  }
  if (!placed) out.insert(out.begin(), announcements);
  return out;
}

void AttachPublicNavAnnouncements(Database& db, TemplateData& data) {
  Result<std::vector<AnnouncementSummary>> listed = ListAnnouncementsNav(db, kNavAnnouncementLinks);
  if (!listed.ok()) return;
  for (const AnnouncementSummary& a : *listed) {
    std::string title(text::TrimSpace(a.Title));
    if (title.empty()) continue;
    data.NavPublicAnnouncements.push_back(NavPublicAnnouncement{a.ID, std::move(title), a.NavTextColor});
  }
}

namespace {

// The page record with `user` as its user (none when null).
TemplateData PageRecord(Database& db, const http::Request& r, const SessionUser* user, std::string_view title,
                        std::string_view page, nlohmann::json data) {
  TemplateData td;
  td.SwitcherRequest = &r;
  td.Data = data.is_object() ? std::move(data) : nlohmann::json::object();
  td.Data["SiteURL"] = SiteURL();

  td.Title = std::string(title);
  td.CurrentPage = std::string(page);
  td.SiteName = AppSiteName();
  td.Keywords = AppSiteKeywords();
  td.Description = AppSiteDescription();

  if (user != nullptr) {
    td.User = UserInfo{user->ID, user->Username, user->Email, user->Role, user->Role == kRoleAdministrator};
  }

  td.Locale = CurrentLocale();
  td.HTMLLang = HTMLLangAttr(td.Locale);
  td.AvailableLocales = AvailableLocaleOptions();

  td.ProductName = GetProductDisplayName();
  td.ProductCode = GetProductCode();
  td.BrandTeam = GetBrandTeam();
  td.BrandURL = GetOfficialLinkURL();
  td.ProductDetailURL = GetProductDetailURL();
  td.BrandHost = GetBrandHost();
  td.GeneratorMeta = GetGeneratorMeta();
  td.CopyrightMeta = GetCopyrightMeta();
  td.Version = AppVersion();

  const ConfigPtr config = GetConfig();
  td.FooterShowDevVersion = !config || config->app.IsFooterShowDevVersion() || r.path.rfind("/admin", 0) == 0;

  const CompliancePublicView compliance = CompliancePublicViewForTemplate();
  td.ShowComplianceFooter = compliance.ShowFooter;
  td.ShowCookieConsent = compliance.ShowCookieConsent;
  td.ComplianceGDPRLink = compliance.GDPRLink;
  td.ComplianceCCPALink = compliance.CCPALink;
  td.CookieConsentTitle = compliance.CookieTitle;
  td.CookieConsentBody = compliance.CookieBody;

  td.FooterNavLinks = InjectAnnouncementsFooterLink(ResolveFooterNavLinks());
  AttachPublicNavAnnouncements(db, td);

  ApplySiteEmbedToTemplate(td);
  ApplyLogoToTemplate(td);
  ApplyFaviconToTemplate(td);
  return td;
}

}  // namespace

TemplateData BaseTemplateData(Database& db, const http::Request& r, std::string_view title, std::string_view page,
                              nlohmann::json data) {
  const std::optional<SessionLogin> login = GetSessionUser(db, r);
  return PageRecord(db, r, login ? &login->user : nullptr, title, page, std::move(data));
}

TemplateData BaseTemplateData(Database& db, const http::Request& r, const SessionUser& user, std::string_view title,
                              std::string_view page, nlohmann::json data) {
  return PageRecord(db, r, &user, title, page, std::move(data));
}

void RenderHTML(http::Response& w, std::string_view name, TemplateData& data) {
  if (data.Locale.empty()) data.Locale = CurrentLocale();
  data.HTMLLang = HTMLLangAttr(data.Locale);
  if (data.AvailableLocales.empty()) data.AvailableLocales = AvailableLocaleOptions();

  if (const ConfigPtr config = GetConfig(); config && config->app.debug) {
    if (Status st = InitLocales(); !st) log::Info("[i18n] reload: " + st.error().message);
  }

  Result<std::string> page = Render(name, data);
  if (!page.ok()) {
    log::Info("[render] " + page.error().message);
    http::PlainError(w, "template error", w.status != 200 ? w.status : 500);
    return;
  }
  w.file.reset();
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page);
}

}  // namespace quendal
