#include "services/pages/template_data.h"

#include <utility>

namespace quendal {
namespace {

using tmpl::Value;
using tmpl::ValueList;
using tmpl::ValueMap;

template <class T, class F>
Value ListOf(const std::vector<T>& items, F&& item) {
  ValueList out;
  out.reserve(items.size());
  for (const T& x : items) out.push_back(item(x));
  return Value::List(std::move(out));
}

Value UserValue(const std::optional<UserInfo>& user) {
  if (!user) return Value();
  return Value::Map({{"UserID", user->UserID},
                     {"Username", user->Username},
                     {"Email", user->Email},
                     {"Role", user->Role},
                     {"IsAdmin", user->IsAdmin}});
}

}  // namespace

tmpl::Value ToTemplateValue(const TemplateData& d) {
  ValueMap m;
  m["Title"] = d.Title;
  m["Keywords"] = d.Keywords;
  m["Description"] = d.Description;
  m["CurrentPage"] = d.CurrentPage;
  m["Year"] = d.Year;
  m["Version"] = d.Version;
  m["AdminBrandTitle"] = d.AdminBrandTitle;
  m["User"] = UserValue(d.User);
  m["Data"] = d.Data.is_object() ? Value::Borrow(d.Data) : Value::Map({});
  m["Locale"] = d.Locale;
  m["HTMLLang"] = d.HTMLLang;
  m["AvailableLocales"] = ListOf(d.AvailableLocales, [](const LocaleOption& o) {
    return Value::Map({{"Code", o.code}, {"LabelKey", o.label_key}, {"Flag", o.flag_url}});
  });
  m["SiteName"] = d.SiteName;
  m["ProductName"] = d.ProductName;
  m["ProductCode"] = d.ProductCode;
  m["BrandTeam"] = d.BrandTeam;
  m["BrandURL"] = d.BrandURL;
  m["ProductDetailURL"] = d.ProductDetailURL;
  m["BrandHost"] = d.BrandHost;
  m["GeneratorMeta"] = d.GeneratorMeta;
  m["CopyrightMeta"] = d.CopyrightMeta;
  m["ErrorPath"] = d.ErrorPath;
  m["CustomHeadHTML"] = Value::Html(d.CustomHeadHTML);
  m["CustomFooterHTML"] = Value::Html(d.CustomFooterHTML);
  m["ShowCustomFooterEmbed"] = d.ShowCustomFooterEmbed;
  m["FooterEmbedCode"] = Value::Html(d.FooterEmbedCode);
  m["FooterShowDevVersion"] = d.FooterShowDevVersion;
  m["ShowComplianceFooter"] = d.ShowComplianceFooter;
  m["ShowCookieConsent"] = d.ShowCookieConsent;
  m["ComplianceGDPRLink"] = d.ComplianceGDPRLink;
  m["ComplianceCCPALink"] = d.ComplianceCCPALink;
  m["CookieConsentTitle"] = d.CookieConsentTitle;
  m["CookieConsentBody"] = d.CookieConsentBody;
  m["FooterNavLinks"] = ListOf(d.FooterNavLinks, [](const FooterNavLink& l) {
    return Value::Map({{"Stem", l.Stem}, {"Label", l.Label}, {"URL", l.URL}, {"External", l.External}});
  });
  m["NavPublicAnnouncements"] = ListOf(d.NavPublicAnnouncements, [](const NavPublicAnnouncement& a) {
    return Value::Map({{"ID", a.ID}, {"Title", a.Title}, {"NavTextColor", a.NavTextColor}});
  });

  m["LogoType"] = d.LogoType;
  m["LogoURL"] = d.LogoURL;
  m["LogoText"] = d.LogoText;
  m["LogoIcon"] = d.LogoIcon;
  m["LogoIconColor"] = d.LogoIconColor;
  m["LogoIconShape"] = d.LogoIconShape;
  m["LogoIconSize"] = d.LogoIconSize;
  m["LogoFontSize"] = d.LogoFontSize;
  m["LogoTextColor"] = d.LogoTextColor;
  m["LogoCustom"] = d.LogoCustom;
  m["LogoFormType"] = d.LogoFormType;
  m["LogoFormImage"] = d.LogoFormImage;
  m["LogoFormText"] = d.LogoFormText;

  m["UserLogoType"] = d.UserLogoType;
  m["UserLogoURL"] = d.UserLogoURL;
  m["UserLogoText"] = d.UserLogoText;
  m["UserLogoIcon"] = d.UserLogoIcon;
  m["UserLogoIconColor"] = d.UserLogoIconColor;
  m["UserLogoIconShape"] = d.UserLogoIconShape;
  m["UserLogoIconSize"] = d.UserLogoIconSize;
  m["UserLogoFontSize"] = d.UserLogoFontSize;
  m["UserLogoTextColor"] = d.UserLogoTextColor;
  m["UserLogoConfigured"] = d.UserLogoConfigured;
  m["UserLogoFormType"] = d.UserLogoFormType;
  m["UserLogoFormImage"] = d.UserLogoFormImage;
  m["UserLogoFormText"] = d.UserLogoFormText;
  m["UserLogoFormIcon"] = d.UserLogoFormIcon;
  m["UserLogoFormIconColor"] = d.UserLogoFormIconColor;
  m["UserLogoFormIconShape"] = d.UserLogoFormIconShape;
  m["UserLogoFormIconSize"] = d.UserLogoFormIconSize;
  m["UserLogoFormFontSize"] = d.UserLogoFormFontSize;
  m["UserLogoFormTextColor"] = d.UserLogoFormTextColor;

  m["FaviconHref"] = d.FaviconHref;
  m["FaviconType"] = d.FaviconType;
  m["FaviconURL"] = d.FaviconURL;
  m["FaviconCustom"] = d.FaviconCustom;

  m["LangSwitcherShow"] = d.LangSwitcherShow;
  m["LangSwitcherCookieName"] = d.LangSwitcherCookieName;
  m["LangSwitcherCurrent"] = d.LangSwitcherCurrent;
  m["LangSwitcherCurrentLabel"] = d.LangSwitcherCurrentLabel;
  m["LangSwitcherCurrentFlagIconURL"] = d.LangSwitcherCurrentFlagIconURL;
  m["LangSwitcherOptions"] = ListOf(d.LangSwitcherOptions, [](const LangSwitcherOption& o) {
    return Value::Map({{"Folder", o.folder},
                       {"Label", o.label},
                       {"FlagIconURL", o.flag_icon_url},
                       {"URL", o.url},
                       {"Active", o.active}});
  });
  return Value::Map(std::move(m));
}

}  // namespace quendal
