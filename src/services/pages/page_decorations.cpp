/*
 * Fills the shared parts of a page's TemplateData and reads the announcements for the top bar. The
 * Apply functions change the caller's data in place, each writing its own group of fields.
 * ApplySiteEmbedToTemplate reads current_page and ApplyLogoToTemplate reads site_name, so the
 * caller has to set both beforehand. Logos go through ResolveLogo, first for the site and then for
 * the user console, which takes over the site's result when it has no logo of its own.
 * ListAnnouncementsNav is the one function here that queries the database and can return an error.
 */
#include "services/pages/page_decorations.h"

#include "config/config.h"
#include "config/favicon_path.h"
#include "config/logo_fields.h"
#include "config/product_code.h"
#include "infra/db/database.h"
#include "platform/http/mime.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"
#include "services/pages/site_embed_store.h"

namespace quendal {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The prefix test needs the hyphen: "admin-users" hides the embed, "administrator" does not. On a
// name shorter than six characters substr just returns the whole name.
bool HidesFooterEmbed(std::string_view page) {
  return page == "admin" || page == "agent" || page == "admin-login" || page.substr(0, 6) == "admin-";
}

// One logo as the configuration describes it, resolved for display.
struct ResolvedLogo {
  // Either "image" or "text"; url is filled only for "image".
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

// An image logo needs both the type "image" and an address that survives normalization; every
// other combination ends as a text logo. The icon fields are filled in both cases.
ResolvedLogo ResolveLogo(std::string_view type, std::string_view logo, std::string_view icon,
                         std::string_view icon_color, std::string_view shape, int64_t icon_size, int64_t font_size,
                         std::string_view text_color, const std::string& image_text) {
  ResolvedLogo out;
  const std::string image = NormalizeLogoImageURL(logo);
  out.icon = NormalizeLogoIcon(icon);
  out.icon_color = NormalizeLogoIconColor(icon_color);
  out.icon_shape = NormalizeLogoIconShape(shape);
  // The 28 here and the 16 on the next line repeat the initial sizes in ResolvedLogo, which
  // DefaultLogo relies on; change them together.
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
    // Blank text or the brand's own text does not count as custom unless an icon is set, so the
    // brand text with an icon does.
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

std::string NavTextColorOrEmpty(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  // Sizes 4 and 7 include the "#": " #0af " trims to four characters and passes, while "#12345"
  // has six and gives "".
  if (v.empty() || v[0] != '#' || (v.size() != 4 && v.size() != 7)) return std::string();
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!IsHexDigit(v[i])) return std::string();
  }
  return std::string(v);
}

Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(Database& db, int n) {
  std::vector<AnnouncementSummary> out;
  // An n of 20 is used as it is; 0 or 21 falls back to 8 and is not clamped to the nearest bound.
  const int64_t limit = (n >= 1 && n <= kAnnouncementsNavMax) ? n : kAnnouncementsNavDefault;
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      "SELECT id, title, published_at, show_in_nav, sort_order, nav_text_color FROM qd_announcements "
      "WHERE status = ? AND show_in_nav = 1 ORDER BY sort_order ASC, id DESC LIMIT ?",
      {kAnnouncementPublished, limit});
  if (!rows.ok()) return rows.error();
  for (const DbRow& row : *rows) {
    AnnouncementSummary a;
    a.title = std::string(text::TrimSpace(RowText(row, "title")));
    // The LIMIT has already been applied by the query, so a skipped row is not replaced and the
    // result can be shorter than the limit.
    if (a.title.empty()) continue;
    a.id = RowInt(row, "id");
    a.published_at = RowInt(row, "published_at");
    a.show_in_nav = RowInt(row, "show_in_nav") == 1;
    a.sort_order = RowInt(row, "sort_order");
    a.nav_text_color = NavTextColorOrEmpty(RowText(row, "nav_text_color"));
    out.push_back(std::move(a));
  }
  return out;
}

void ApplySiteEmbedToTemplate(TemplateData& data) {
  const SiteEmbedTexts embed = GetSiteEmbed();
  // A blank setting leaves the field as the caller had it; nothing is cleared.
  if (!text::IsBlank(embed.head_html)) data.custom_head_html = std::string(text::TrimSpace(embed.head_html));
  if (!text::IsBlank(embed.footer_html)) data.custom_footer_html = std::string(text::TrimSpace(embed.footer_html));
  data.show_custom_footer_embed = !HidesFooterEmbed(text::TrimSpace(data.current_page));
}

void ApplyLogoToTemplate(TemplateData& data) {
  const ConfigPtr config = GetConfig();
  // Stands as the text of an image logo, which has no text of its own in the configuration.
  const std::string image_text = text::IsBlank(data.site_name) ? AppSiteName() : data.site_name;
  ResolvedLogo site = DefaultLogo();
  // Starting from the site logo gives both groups of fields the defaults when there is no
  // configuration.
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

  data.logo_type = site.type;
  data.logo_url = site.url;
  data.logo_text = site.text;
  data.logo_icon = site.icon;
  data.logo_icon_color = site.icon_color;
  data.logo_icon_shape = site.icon_shape;
  data.logo_icon_size = site.icon_size;
  data.logo_font_size = site.font_size;
  data.logo_text_color = site.text_color;
  data.logo_custom = site.custom;
  data.logo_form_type = site.type;
  data.logo_form_image = site.url;
  // An image logo's text is the site name, not something entered as logo text, so the form field
  // stays empty for it.
  data.logo_form_text = site.type == "text" ? site.text : std::string();

  data.user_logo_type = user.type;
  data.user_logo_url = user.url;
  data.user_logo_text = user.text;
  data.user_logo_icon = user.icon;
  data.user_logo_icon_color = user.icon_color;
  data.user_logo_icon_shape = user.icon_shape;
  data.user_logo_icon_size = user.icon_size;
  data.user_logo_font_size = user.font_size;
  data.user_logo_text_color = user.text_color;
  data.user_logo_configured = user_configured;
  // Without a user logo the display fields above carry the site's logo, but the form fields are
  // left untouched, so an inherited logo does not appear as an entered one.
  if (user_configured) {
    data.user_logo_form_type = user.type;
    data.user_logo_form_image = user.url;
    data.user_logo_form_text = user.type == "text" ? user.text : std::string();
    data.user_logo_form_icon = user.icon;
    data.user_logo_form_icon_color = user.icon_color;
    data.user_logo_form_icon_shape = user.icon_shape;
    data.user_logo_form_icon_size = user.icon_size;
    data.user_logo_form_font_size = user.font_size;
    data.user_logo_form_text_color = user.text_color;
  }
}

void ApplyFaviconToTemplate(TemplateData& data) {
  const ConfigPtr config = GetConfig();
  data.favicon_href = "/favicon.ico";
  data.favicon_type = "image/x-icon";
  data.favicon_url.clear();
  if (config) {
    data.favicon_url = NormalizeFaviconWebPath(config->app.favicon_url);
    if (!data.favicon_url.empty()) {
      // The address itself stays the same whichever file is configured; revision 3 gives
      // "/favicon.ico?v=3", so a new revision makes browsers fetch the icon again.
      if (config->app.favicon_revision > 0) data.favicon_href += "?v=" + std::to_string(config->app.favicon_revision);
      const std::size_t dot = data.favicon_url.rfind('.');
      std::string type = http::MimeTypeByExtension(std::string_view(data.favicon_url).substr(dot));
      if (type == "image/vnd.microsoft.icon") type = "image/x-icon";
      // An extension without a known type keeps the "image/x-icon" set above.
      if (!type.empty()) data.favicon_type = type;
    }
  }
  data.favicon_custom = !data.favicon_url.empty();
}

}  // namespace quendal
