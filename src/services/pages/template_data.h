// The page record handed to every page template, and its form as template
// data.
//
// Templates read the fields by the names below (TemplateData's member names);
// list items are maps with the member names of their records:
//   User                    UserID Username Email Role IsAdmin (null when anonymous)
//   AvailableLocales        Code LabelKey Flag
//   FooterNavLinks          Stem Label URL External
//   NavPublicAnnouncements  ID Title NavTextColor
//   LangSwitcherOptions     Folder Label FlagIconURL URL Active
// Data is the handler's own map (a JSON object). CustomHeadHTML,
// CustomFooterHTML and FooterEmbedCode are trusted HTML: inserted without
// escaping; every other text is escaped where it is inserted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/i18n/lang_switcher.h"
#include "infra/i18n/locales.h"
#include "platform/http/http_types.h"
#include "platform/template/value.h"

namespace quendal {

// The logged-in user as pages see it.
struct UserInfo {
  int64_t UserID = 0;
  std::string Username;
  std::string Email;
  int Role = 0;  // 1 administrator, 2 user
  bool IsAdmin = false;
};

// One link of the footer navigation.
struct FooterNavLink {
  std::string Stem;
  std::string Label;
  std::string URL;
  bool External = false;
};

// One announcement link of the public top bar.
struct NavPublicAnnouncement {
  int64_t ID = 0;
  std::string Title;
  std::string NavTextColor;  // "#" and 3 or 6 hex digits, or ""
};

struct TemplateData {
  std::string Title;
  std::string Keywords;
  std::string Description;
  std::string CurrentPage;
  int64_t Year = 0;
  std::string Version;
  std::string AdminBrandTitle;
  std::optional<UserInfo> User;
  nlohmann::json Data = nlohmann::json::object();
  std::string Locale;
  std::string HTMLLang;
  std::vector<LocaleOption> AvailableLocales;
  std::string SiteName;
  std::string ProductName;
  std::string ProductCode;
  std::string BrandTeam;
  std::string BrandURL;
  std::string ProductDetailURL;
  std::string BrandHost;
  std::string GeneratorMeta;
  std::string CopyrightMeta;
  std::string ErrorPath;
  std::string CustomHeadHTML;    // trusted HTML
  std::string CustomFooterHTML;  // trusted HTML
  bool ShowCustomFooterEmbed = false;
  std::string FooterEmbedCode;  // trusted HTML; never filled
  bool FooterShowDevVersion = false;
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
  std::vector<FooterNavLink> FooterNavLinks;
  std::vector<NavPublicAnnouncement> NavPublicAnnouncements;

  std::string LogoType;
  std::string LogoURL;
  std::string LogoText;
  std::string LogoIcon;
  std::string LogoIconColor;
  std::string LogoIconShape;
  int64_t LogoIconSize = 0;
  int64_t LogoFontSize = 0;
  std::string LogoTextColor;
  bool LogoCustom = false;
  std::string LogoFormType;
  std::string LogoFormImage;
  std::string LogoFormText;

  std::string UserLogoType;
  std::string UserLogoURL;
  std::string UserLogoText;
  std::string UserLogoIcon;
  std::string UserLogoIconColor;
  std::string UserLogoIconShape;
  int64_t UserLogoIconSize = 0;
  int64_t UserLogoFontSize = 0;
  std::string UserLogoTextColor;
  bool UserLogoConfigured = false;
  std::string UserLogoFormType;
  std::string UserLogoFormImage;
  std::string UserLogoFormText;
  std::string UserLogoFormIcon;
  std::string UserLogoFormIconColor;
  std::string UserLogoFormIconShape;
  int64_t UserLogoFormIconSize = 0;
  int64_t UserLogoFormFontSize = 0;
  std::string UserLogoFormTextColor;

  std::string FaviconHref;
  std::string FaviconType;
  std::string FaviconURL;
  bool FaviconCustom = false;

  bool LangSwitcherShow = false;
  std::string LangSwitcherCookieName;
  std::string LangSwitcherCurrent;
  std::string LangSwitcherCurrentLabel;
  std::string LangSwitcherCurrentFlagIconURL;
  std::vector<LangSwitcherOption> LangSwitcherOptions;

  // Not a template field: the request the page is rendered for, which the
  // language switcher builds its links from. Null for a page rendered
  // outside the locale layer (the not-found page), whose switcher links
  // lead to "/". Must outlive the render.
  const http::Request* SwitcherRequest = nullptr;
};

// The record as template data (see the field names above). `Data` is
// referred to, not copied: `data` must outlive every render of the result.
tmpl::Value ToTemplateValue(const TemplateData& data);

}  // namespace quendal
