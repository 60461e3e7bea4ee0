// The installation settings the administrator edits on one form: the site's
// name, keywords and description, registration, the defaults of new users,
// the widget's start rate, the retention of visitor events, the custom head
// and footer HTML, and the default language with its switcher.
//
// A save checks every field before it writes anything; then it writes the
// configuration (atomically, through UpdateAndSave) and then the custom
// HTML (services/pages/site_embed_store). A refusal writes nothing. A failed
// write is reported; what the page then shows is what is in force.
//
// Refusals are errors whose message is a translation key, or, for the
// custom HTML, the validator's fixed English text.
//
// Thread-safety: no lock spans a save; each store serialises its own
// writes, and of two concurrent saves the last write of each store wins.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "services/branding/logo_files.h"

namespace quendal {

inline constexpr std::size_t kAppNameMaxRunes = 64;
inline constexpr std::size_t kAppKeywordsMaxRunes = 256;
inline constexpr std::size_t kAppDescriptionMaxRunes = 512;
inline constexpr std::string_view kDefaultAppName = "Quendal";

// The defaults the form falls back to and the page shows for unset values.
inline constexpr int64_t kDefaultMaxSites = 5;
inline constexpr int64_t kDefaultMaxSessionsMonth = 5000;
inline constexpr int64_t kDefaultWidgetInitPerMinute = 30;
inline constexpr int64_t kDefaultEventsRetentionDays = 90;

inline constexpr std::string_view kSettingsErrNameTooLong = "handlers.admin.name_too_long";
inline constexpr std::string_view kSettingsErrKeywordsTooLong = "handlers.admin.keywords_too_long";
inline constexpr std::string_view kSettingsErrDescTooLong = "handlers.admin.desc_too_long";
inline constexpr std::string_view kSettingsErrLangMissing = "admin.settings.lang_missing";

// The posted form; texts as posted (the save trims what it keeps trimmed).
struct AdminSettingsInput {
  std::string app_name = {};
  std::string app_keywords = {};
  std::string app_description = {};
  bool register_enabled = false;
  int64_t default_max_sites = kDefaultMaxSites;
  int64_t default_max_sessions_month = kDefaultMaxSessionsMonth;
  int64_t widget_max_init_per_minute = kDefaultWidgetInitPerMinute;
  int64_t visitor_events_retention_days = kDefaultEventsRetentionDays;
  std::string custom_meta_html = {};
  std::string custom_footer_html = {};
  std::string language_default = {};
  bool language_enable_switch = false;
  // The sixteen logo keys of the form (services/branding/logo_files); when
  // unset, the logos are left as they are.
  FormLookup logo_form = {};
};

// Checks every field, then stores them (see above). Also refreshes the
// list of installed language packs in the configuration, and after the
// write removes the logo files the configuration no longer names.
Status SaveAdminSettings(const AdminSettingsInput& input);

// The form's values in force: RegisterEnabled, AppName, AppKeywords,
// AppDescription, DefaultMaxSites, DefaultMaxSessionsMonth,
// WidgetMaxInitPerMinute, VisitorEventsRetentionDays (each unset or
// non-positive number shown as its default), CustomMetaHTML,
// CustomFooterHTML, LanguagePacks ({Code, NativeName, FlagIconURL, Active})
// and LanguageEnableSwitch.
nlohmann::json AdminSettingsPageData();

}  // namespace quendal
