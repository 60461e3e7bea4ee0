#include "services/pages/page_decorations.h"

#include "config/config.h"
#include "config/favicon_path.h"
#include "config/logo_fields.h"
#include "config/product_code.h"
#include "infra/db/database.h"
#include "platform/http/mime.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string RowString(const DbRow& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::string();
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* b = std::get_if<DbBytes>(&it->second)) return b->data;
  return std::string();
}

int64_t RowNumber(const DbRow& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? 0 : ValueInt(it->second);
}

// The site-embed settings: the administrator's custom head and footer HTML.
struct SiteEmbedSettings {
  std::string head_html;
  std::string footer_html;
};

// The live site-embed settings; kept by the administration pages (none yet).
SiteEmbedSettings CurrentSiteEmbed() { return SiteEmbedSettings{}; }

bool HidesFooterEmbed(std::string_view page) {
  return page == "admin" || page == "agent" || page == "admin-login" || page.substr(0, 6) == "admin-";
}

// One logo as the configuration describes it, resolved for display.
struct ResolvedLogo {
  std::string type;
  std::string url;
  std::string text;
  std::string icon;
  std::string icon_color;
  std::string icon_shape;
  int64_t icon_size = 28;
  int64_t font_size = 16;
  std::string text_color;
  bool custom = false;
};

ResolvedLogo ResolveLogo(std::string_view type, std::string_view logo, std::string_view icon,
                         std::string_view icon_color, std::string_view shape, int64_t icon_size, int64_t font_size,
                         std::string_view text_color, const std::string& image_text) {
  ResolvedLogo out;
  const std::string image = NormalizeLogoImageURL(logo);
  out.icon = NormalizeLogoIcon(icon);
  out.icon_color = NormalizeLogoIconColor(icon_color);
  out.icon_shape = NormalizeLogoIconShape(shape);
  out.icon_size = ClampLogoSize(icon_size, 28, 16, 48);
  out.font_size = ClampLogoSize(font_size, 16, 12, 36);
  out.text_color = NormalizeLogoTextColor(text_color);
  if (text::TrimSpace(type) == "image" && !image.empty()) {
    out.type = "image";
    out.url = image;
    out.text = image_text;
    out.custom = true;
  } else {
    out.type = "text";
    const std::string_view own = text::TrimSpace(logo);
    out.text = ResolveDisplayLogoText(own);
    out.custom = (!own.empty() && own != BrandLogoText()) || !out.icon.empty();
  }
  return out;
}

ResolvedLogo DefaultLogo() {
  ResolvedLogo out;
  out.type = "text";
  out.text = BrandLogoText();
  out.icon_color = kDefaultLogoIconColor;
  out.icon_shape = "square";
  return out;
}

}  // namespace

CompliancePublicView CompliancePublicViewForTemplate() { return CompliancePublicView{}; }

std::vector<FooterNavLink> ResolveFooterNavLinks() { return {}; }

std::string NavTextColorOrEmpty(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  if (v.empty() || v[0] != '#' || (v.size() != 4 && v.size() != 7)) return std::string();
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!IsHexDigit(v[i])) return std::string();
  }
  return std::string(v);
}

Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(Database& db, int n) {
  std::vector<AnnouncementSummary> out;
  const int64_t limit = (n >= 1 && n <= kAnnouncementsNavMax) ? n : kAnnouncementsNavDefault;
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT id, title, published_at, show_in_nav, sort_order, nav_text_color FROM qd_announcements "
      "WHERE status = ? AND show_in_nav = 1 ORDER BY sort_order ASC, id DESC LIMIT ?",
      {kAnnouncementPublished, limit});
  if (!rows.ok()) return rows.error();
  for (const DbRow& row : *rows) {
    AnnouncementSummary a;
    a.Title = std::string(text::TrimSpace(RowString(row, "title")));
    if (a.Title.empty()) continue;
    a.ID = RowNumber(row, "id");
    a.PublishedAt = RowNumber(row, "published_at");
    a.ShowInNav = RowNumber(row, "show_in_nav") == 1;
    a.SortOrder = RowNumber(row, "sort_order");
    a.NavTextColor = NavTextColorOrEmpty(RowString(row, "nav_text_color"));
    out.push_back(std::move(a));
  }
  return out;
}

void ApplySiteEmbedToTemplate(TemplateData& data) {
  const SiteEmbedSettings embed = CurrentSiteEmbed();
  if (!text::IsBlank(embed.head_html)) data.CustomHeadHTML = std::string(text::TrimSpace(embed.head_html));
  if (!text::IsBlank(embed.footer_html)) data.CustomFooterHTML = std::string(text::TrimSpace(embed.footer_html));
  data.ShowCustomFooterEmbed = !HidesFooterEmbed(text::TrimSpace(data.CurrentPage));
}

void ApplyLogoToTemplate(TemplateData& data) {
  const ConfigPtr config = GetConfig();
  const std::string image_text = text::IsBlank(data.SiteName) ? AppSiteName() : data.SiteName;
  ResolvedLogo site = DefaultLogo();
  ResolvedLogo user = site;
  bool user_configured = false;
  if (config) {
    const AppConfig& app = config->app;
    site = ResolveLogo(app.logo_type, app.logo, app.logo_icon, app.logo_icon_color, app.logo_icon_shape,
                       app.logo_icon_size, app.logo_font_size, app.logo_text_color, image_text);
    user_configured = UserLogoConfigured(app);
    user = user_configured ? ResolveLogo(app.user_logo_type, app.user_logo, app.user_logo_icon,
                                         app.user_logo_icon_color, app.user_logo_icon_shape,
                                         app.user_logo_icon_size, app.user_logo_font_size,
                                         app.user_logo_text_color, image_text)
                           : site;
  }

  data.LogoType = site.type;
  data.LogoURL = site.url;
  data.LogoText = site.text;
  data.LogoIcon = site.icon;
  data.LogoIconColor = site.icon_color;
  data.LogoIconShape = site.icon_shape;
  data.LogoIconSize = site.icon_size;
  data.LogoFontSize = site.font_size;
  data.LogoTextColor = site.text_color;
  data.LogoCustom = site.custom;
  data.LogoFormType = site.type;
  data.LogoFormImage = site.url;
  data.LogoFormText = site.type == "text" ? site.text : std::string();

  data.UserLogoType = user.type;
  data.UserLogoURL = user.url;
  data.UserLogoText = user.text;
  data.UserLogoIcon = user.icon;
  data.UserLogoIconColor = user.icon_color;
  data.UserLogoIconShape = user.icon_shape;
  data.UserLogoIconSize = user.icon_size;
  data.UserLogoFontSize = user.font_size;
  data.UserLogoTextColor = user.text_color;
  data.UserLogoConfigured = user_configured;
  if (user_configured) {
    data.UserLogoFormType = user.type;
    data.UserLogoFormImage = user.url;
    data.UserLogoFormText = user.type == "text" ? user.text : std::string();
    data.UserLogoFormIcon = user.icon;
    data.UserLogoFormIconColor = user.icon_color;
    data.UserLogoFormIconShape = user.icon_shape;
    data.UserLogoFormIconSize = user.icon_size;
    data.UserLogoFormFontSize = user.font_size;
    data.UserLogoFormTextColor = user.text_color;
  }
}

void ApplyFaviconToTemplate(TemplateData& data) {
  const ConfigPtr config = GetConfig();
  data.FaviconHref = "/favicon.ico";
  data.FaviconType = "image/x-icon";
  data.FaviconURL.clear();
  if (config) {
    data.FaviconURL = NormalizeFaviconWebPath(config->app.favicon_url);
    if (!data.FaviconURL.empty()) {
      if (config->app.favicon_revision > 0) data.FaviconHref += "?v=" + std::to_string(config->app.favicon_revision);
      const std::size_t dot = data.FaviconURL.rfind('.');
      std::string type = http::MimeTypeByExtension(std::string_view(data.FaviconURL).substr(dot));
      if (type == "image/vnd.microsoft.icon") type = "image/x-icon";
      if (!type.empty()) data.FaviconType = type;
    }
  }
  data.FaviconCustom = !data.FaviconURL.empty();
}

}  // namespace quendal
