/*
 * Turns the page record into the map of named values that templates read. Scalars and texts are
 * assigned under their template names, record lists become lists of maps, and the few HTML fields
 * are marked so that they escape escaping. Nothing is computed or defaulted here apart from an
 * absent user and a handler map that is no object, so whoever fills the record decides what a page
 * shows. The result still refers to the record's handler data.
 */
#include "services/pages/template_data.h"

#include <utility>

namespace quendal {
namespace {

using tmpl::Value;
using tmpl::ValueList;
using tmpl::ValueMap;

// Keeps the order of the items, and an empty vector gives an empty list rather than a null value,
// so templates can loop over it without a test.
template <class T, class F>
Value ListOf(const std::vector<T>& items, F&& item) {
  ValueList out;
  out.reserve(items.size());
  for (const T& x : items) out.push_back(item(x));
  return Value::List(std::move(out));
}

// An anonymous visitor gets an empty value instead of a map with blank fields, so a template can
// tell "nobody" from a user by testing User alone.
Value UserValue(const std::optional<UserInfo>& user) {
  if (!user) return Value();
  return Value::Map({{"UserID", user->user_id},
                     {"Username", user->username},
                     {"Email", user->email},
                     {"Role", user->role},
                     {"IsAdmin", user->is_admin}});
}

}  // namespace

// A new field of TemplateData reaches the templates only once it is assigned here under its
// template name. The field switcher_request is left out on purpose, as it is no template data.
tmpl::Value ToTemplateValue(const TemplateData& d) {
  ValueMap m;
  m["Title"] = d.title;
  m["Keywords"] = d.keywords;
  m["Description"] = d.description;
  m["CurrentPage"] = d.current_page;
  m["Year"] = d.year;
  m["Version"] = d.version;
  m["AdminBrandTitle"] = d.admin_brand_title;
  m["User"] = UserValue(d.user);
  // Anything but a JSON object, such as null or an array, is replaced by an empty map, so lookups
  // in Data always start from a map. An object is borrowed from the record itself, so a temporary
  // TemplateData must not be passed if the result is used after the full expression.
  m["Data"] = d.data.is_object() ? Value::Borrow(d.data) : Value::Map({});
  m["Locale"] = d.locale;
  m["HTMLLang"] = d.html_lang;
  m["AvailableLocales"] = ListOf(d.available_locales, [](const LocaleOption& o) {
    return Value::Map({{"Code", o.code}, {"LabelKey", o.label_key}, {"Flag", o.flag_url}});
  });
  m["SiteName"] = d.site_name;
  m["ProductName"] = d.product_name;
  m["ProductCode"] = d.product_code;
  m["BrandTeam"] = d.brand_team;
  m["BrandURL"] = d.brand_url;
  m["ProductDetailURL"] = d.product_detail_url;
  m["BrandHost"] = d.brand_host;
  m["GeneratorMeta"] = d.generator_meta;
  m["CopyrightMeta"] = d.copyright_meta;
  m["ErrorPath"] = d.error_path;
  // Value::Html exempts a text from escaping. A plain assignment would show the tags as text, and
  // wrapping any other field this way would insert its markup unescaped.
  m["CustomHeadHTML"] = Value::Html(d.custom_head_html);
  m["CustomFooterHTML"] = Value::Html(d.custom_footer_html);
  // The flag does not affect the text beside it: both are passed on as they are, and the template
  // has to test the flag.
  m["ShowCustomFooterEmbed"] = d.show_custom_footer_embed;
  m["FooterEmbedCode"] = Value::Html(d.footer_embed_code);
  m["BodyHTML"] = Value::Html(d.body_html);
  m["FooterShowDevVersion"] = d.footer_show_dev_version;
  m["ShowComplianceFooter"] = d.show_compliance_footer;
  m["ShowCookieConsent"] = d.show_cookie_consent;
  m["ComplianceGDPRLink"] = d.compliance_gdpr_link;
  m["ComplianceCCPALink"] = d.compliance_ccpa_link;
  m["CookieConsentTitle"] = d.cookie_consent_title;
  m["CookieConsentBody"] = d.cookie_consent_body;
  // External is taken from the record, not derived from the address. A link with stem "help" and
  // address "/help" becomes a map with Stem "help", URL "/help" and the label and flag it came
  // with.
  m["FooterNavLinks"] = ListOf(d.footer_nav_links, [](const FooterNavLink& l) {
    return Value::Map({{"Stem", l.stem}, {"Label", l.label}, {"URL", l.url}, {"External", l.external}});
  });
  m["NavPublicAnnouncements"] = ListOf(d.nav_public_announcements, [](const NavPublicAnnouncement& a) {
    return Value::Map({{"ID", a.id}, {"Title", a.title}, {"NavTextColor", a.nav_text_color}});
  });

  m["LogoType"] = d.logo_type;
  m["LogoURL"] = d.logo_url;
  m["LogoText"] = d.logo_text;
  m["LogoIcon"] = d.logo_icon;
  m["LogoIconColor"] = d.logo_icon_color;
  m["LogoIconShape"] = d.logo_icon_shape;
  m["LogoIconSize"] = d.logo_icon_size;
  m["LogoFontSize"] = d.logo_font_size;
  m["LogoTextColor"] = d.logo_text_color;
  m["LogoCustom"] = d.logo_custom;
  m["LogoFormType"] = d.logo_form_type;
  m["LogoFormImage"] = d.logo_form_image;
  m["LogoFormText"] = d.logo_form_text;

  // No fallback to the Logo values above is worked out here; blank fields arrive blank. The form
  // variant also has icon, size and colour keys that LogoForm lacks, so the two groups are not
  // interchangeable by prefix.
  m["UserLogoType"] = d.user_logo_type;
  m["UserLogoURL"] = d.user_logo_url;
  m["UserLogoText"] = d.user_logo_text;
  m["UserLogoIcon"] = d.user_logo_icon;
  m["UserLogoIconColor"] = d.user_logo_icon_color;
  m["UserLogoIconShape"] = d.user_logo_icon_shape;
  m["UserLogoIconSize"] = d.user_logo_icon_size;
  m["UserLogoFontSize"] = d.user_logo_font_size;
  m["UserLogoTextColor"] = d.user_logo_text_color;
  m["UserLogoConfigured"] = d.user_logo_configured;
  m["UserLogoFormType"] = d.user_logo_form_type;
  m["UserLogoFormImage"] = d.user_logo_form_image;
  m["UserLogoFormText"] = d.user_logo_form_text;
  m["UserLogoFormIcon"] = d.user_logo_form_icon;
  m["UserLogoFormIconColor"] = d.user_logo_form_icon_color;
  m["UserLogoFormIconShape"] = d.user_logo_form_icon_shape;
  m["UserLogoFormIconSize"] = d.user_logo_form_icon_size;
  m["UserLogoFormFontSize"] = d.user_logo_form_font_size;
  m["UserLogoFormTextColor"] = d.user_logo_form_text_color;

  m["FaviconHref"] = d.favicon_href;
  m["FaviconType"] = d.favicon_type;
  m["FaviconURL"] = d.favicon_url;
  m["FaviconCustom"] = d.favicon_custom;

  m["LangSwitcherShow"] = d.lang_switcher_show;
  m["LangSwitcherCookieName"] = d.lang_switcher_cookie_name;
  m["LangSwitcherCurrent"] = d.lang_switcher_current;
  m["LangSwitcherCurrentLabel"] = d.lang_switcher_current_label;
  m["LangSwitcherCurrentFlagIconURL"] = d.lang_switcher_current_flag_icon_url;
  // The options are listed even when LangSwitcherShow is false, so hiding the switcher is up to
  // the template.
  m["LangSwitcherOptions"] = ListOf(d.lang_switcher_options, [](const LangSwitcherOption& o) {
    return Value::Map({{"Folder", o.folder},
                       {"Label", o.label},
                       {"FlagIconURL", o.flag_icon_url},
                       {"URL", o.url},
                       {"Active", o.active}});
  });
  return Value::Map(std::move(m));
}

}  // namespace quendal
