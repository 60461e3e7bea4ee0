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
// CustomFooterHTML, FooterEmbedCode and BodyHTML are trusted HTML: inserted without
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
  int64_t user_id = 0;
  std::string username;
  std::string email;
  int role = 0;  // 1 administrator, 2 user
  bool is_admin = false;
};

// One link of the footer navigation.
struct FooterNavLink {
  std::string stem;
  std::string label;
  std::string url;
  bool external = false;
};

// One announcement link of the public top bar.
struct NavPublicAnnouncement {
  int64_t id = 0;
  std::string title;
  std::string nav_text_color;  // "#" and 3 or 6 hex digits, or ""
};

struct TemplateData {
  std::string title;
  std::string keywords;
  std::string description;
  std::string current_page;
  int64_t year = 0;
  std::string version;
  std::string admin_brand_title;
  std::optional<UserInfo> user;
  nlohmann::json data = nlohmann::json::object();
  std::string locale;
  std::string html_lang;
  std::vector<LocaleOption> available_locales;
  std::string site_name;
  std::string product_name;
  std::string product_code;
  std::string brand_team;
  std::string brand_url;
  std::string product_detail_url;
  std::string brand_host;
  std::string generator_meta;
  std::string copyright_meta;
  std::string error_path;
  std::string custom_head_html;    // trusted HTML
  std::string custom_footer_html;  // trusted HTML
  bool show_custom_footer_embed = false;
  std::string footer_embed_code;  // trusted HTML; never filled
  // Trusted HTML of the page's own content (an announcement's cleaned body).
  std::string body_html;
  bool footer_show_dev_version = false;
  bool show_compliance_footer = false;
  bool show_cookie_consent = false;
  std::string compliance_gdpr_link;
  std::string compliance_ccpa_link;
  std::string cookie_consent_title;
  std::string cookie_consent_body;
  std::vector<FooterNavLink> footer_nav_links;
  std::vector<NavPublicAnnouncement> nav_public_announcements;

  std::string logo_type;
  std::string logo_url;
  std::string logo_text;
  std::string logo_icon;
  std::string logo_icon_color;
  std::string logo_icon_shape;
  int64_t logo_icon_size = 0;
  int64_t logo_font_size = 0;
  std::string logo_text_color;
  bool logo_custom = false;
  std::string logo_form_type;
  std::string logo_form_image;
  std::string logo_form_text;

  std::string user_logo_type;
  std::string user_logo_url;
  std::string user_logo_text;
  std::string user_logo_icon;
  std::string user_logo_icon_color;
  std::string user_logo_icon_shape;
  int64_t user_logo_icon_size = 0;
  int64_t user_logo_font_size = 0;
  std::string user_logo_text_color;
  bool user_logo_configured = false;
  std::string user_logo_form_type;
  std::string user_logo_form_image;
  std::string user_logo_form_text;
  std::string user_logo_form_icon;
  std::string user_logo_form_icon_color;
  std::string user_logo_form_icon_shape;
  int64_t user_logo_form_icon_size = 0;
  int64_t user_logo_form_font_size = 0;
  std::string user_logo_form_text_color;

  std::string favicon_href;
  std::string favicon_type;
  std::string favicon_url;
  bool favicon_custom = false;

  bool lang_switcher_show = false;
  std::string lang_switcher_cookie_name;
  std::string lang_switcher_current;
  std::string lang_switcher_current_label;
  std::string lang_switcher_current_flag_icon_url;
  std::vector<LangSwitcherOption> lang_switcher_options;

  // Not a template field: the request the page is rendered for, which the
  // language switcher builds its links from. Null for a page rendered
  // outside the locale layer (the not-found page), whose switcher links
  // lead to "/". Must outlive the render.
  const http::Request* switcher_request = nullptr;
};

// The record as template data (see the field names above). `Data` is
// referred to, not copied: `data` must outlive every render of the result.
tmpl::Value ToTemplateValue(const TemplateData& data);

}  // namespace quendal
