/*
 * Saves the administrator's settings form and gathers the values that fill it. A save runs in one
 * direction: normalise and check the input, note the logo paths in force, update the
 * configuration, clean up logo files, then store the custom HTML. The page data comes from the
 * same two stores, the configuration and the site embed store, and has a fallback for each value
 * when no configuration is loaded.
 */
#include "services/admin/admin_settings.h"

#include <optional>
#include <vector>

#include "config/config.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/i18n/request_locale.h"
#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"
#include "services/pages/site_embed_store.h"

namespace quendal {
namespace {

// Used on the way in: a posted 0 or -3 is stored as 1.
int64_t AtLeastOne(int64_t v) { return v < 1 ? 1 : v; }
// Used on the way out, where a non-positive number counts as unset: with a fallback of 5, 0 gives
// 5 and 1 stays 1.
int64_t PositiveOr(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

Status SaveAdminSettings(const AdminSettingsInput& input) {
  std::string name(text::TrimSpace(input.app_name));
  if (name.empty()) name = kDefaultAppName;
  // Limits count code points and not bytes, so a name of 64 three-byte characters (192 bytes)
  // passes. The count follows trimming, so surrounding spaces use up none of the limit.
  if (text::RuneCount(name) > kAppNameMaxRunes) return Error{std::string(kSettingsErrNameTooLong)};
  const std::string keywords(text::TrimSpace(input.app_keywords));
  if (text::RuneCount(keywords) > kAppKeywordsMaxRunes) return Error{std::string(kSettingsErrKeywordsTooLong)};
  const std::string description(text::TrimSpace(input.app_description));
  if (text::RuneCount(description) > kAppDescriptionMaxRunes) return Error{std::string(kSettingsErrDescTooLong)};
  Result<SiteEmbedTexts> embed = ValidateSiteEmbed(input.custom_meta_html, input.custom_footer_html);
  if (!embed.ok()) return embed.error();
  const std::string language = NormalizeLocale(input.language_default);
  // The code is normalised first, so the pack lookup and the stored default use the same spelling.
  if (language.empty() || !LanguagePackExists(language)) return Error{std::string(kSettingsErrLangMissing)};
  const std::vector<std::string> available = SupportedLocales();
  std::optional<LogoForm> logos;
  if (input.logo_form) {
    Result<LogoForm> parsed = ParseLogoForm(input.logo_form);
    if (!parsed.ok()) return parsed.error();
    logos = std::move(*parsed);
  }
  // These must be read before UpdateAndSave, since afterwards the live configuration names the new
  // logos and the old paths are lost. Without a live configuration both stay empty.
  std::string old_logo, old_user_logo;
  if (const ConfigPtr live = GetConfig()) {
    old_logo = std::string(text::TrimSpace(live->app.logo));
    old_user_logo = std::string(text::TrimSpace(live->app.user_logo));
  }

  // Everything is checked: now the writes.
  Status saved = UpdateAndSave([&](Config& c) {
    c.app.name = name;
    c.app.keywords = keywords;
    c.app.description = description;
    c.app.register_enabled = input.register_enabled;
    c.quota.default_max_sites = AtLeastOne(input.default_max_sites);
    c.quota.default_max_sessions_month = input.default_max_sessions_month;
    c.widget.max_init_per_minute_per_ip = AtLeastOne(input.widget_max_init_per_minute);
    c.visitor.events_retention_days = AtLeastOne(input.visitor_events_retention_days);
    c.language.default_code = language;
    c.language.enable_switch = input.language_enable_switch;
    c.language.available = available;
    // Without a posted logo form this block is skipped, and so is the cleanup below.
    if (logos) {
      AppConfig& a = c.app;
      const LogoFieldGroup& p = logos->site;
      const LogoFieldGroup& u = logos->user;
      a.logo_type = p.type;
      a.logo = p.logo;
      a.logo_icon = p.icon;
      a.logo_icon_color = p.icon_color;
      a.logo_icon_shape = p.icon_shape;
      a.logo_icon_size = p.icon_size;
      a.logo_font_size = p.font_size;
      a.logo_text_color = p.text_color;
      a.user_logo_type = u.type;
      a.user_logo = u.logo;
      a.user_logo_icon = u.icon;
      a.user_logo_icon_color = u.icon_color;
      a.user_logo_icon_shape = u.icon_shape;
      a.user_logo_icon_size = u.icon_size;
      a.user_logo_font_size = u.font_size;
      a.user_logo_text_color = u.text_color;
    }
    return Status::Ok();
  });
  // Returning here keeps the old logo files on disk, because the configuration still in force may
  // name them.
  if (!saved) return saved;
  // A logo whose type is not "image" is passed as an empty path, so its file does not count as in
  // use even if the form still carries a path.
  if (logos) {
    const bool site_image = logos->site.type == "image";
    const bool user_image = logos->user.type == "image";
    CleanupUnusedCachedLogos(old_logo, site_image ? logos->site.logo : "", site_image,
                             user_image ? logos->user.logo : "");
    CleanupUnusedCachedUserLogos(old_user_logo, user_image ? logos->user.logo : "", user_image);
  }
  // This runs last: if it fails, the caller gets the error although the configuration is already
  // saved and is not rolled back.
  return StoreSiteEmbed(*embed);
}

nlohmann::json AdminSettingsPageData() {
  const ConfigPtr config = GetConfig();
  nlohmann::json data = nlohmann::json::object();
  const std::string name = config ? std::string(text::TrimSpace(config->app.name)) : std::string();
  // With no configuration loaded, registration shows as enabled, while the language switch below
  // shows as off.
  data["RegisterEnabled"] = !config || config->app.IsRegisterEnabled();
  data["AppName"] = name.empty() ? std::string(kDefaultAppName) : name;
  data["AppKeywords"] = AppSiteKeywords();
  data["AppDescription"] = AppSiteDescription();
  data["DefaultMaxSites"] = PositiveOr(config ? config->quota.default_max_sites : 0, kDefaultMaxSites);
  data["DefaultMaxSessionsMonth"] =
      PositiveOr(config ? config->quota.default_max_sessions_month : 0, kDefaultMaxSessionsMonth);
  data["WidgetMaxInitPerMinute"] =
      PositiveOr(config ? config->widget.max_init_per_minute_per_ip : 0, kDefaultWidgetInitPerMinute);
  data["VisitorEventsRetentionDays"] =
      PositiveOr(config ? config->visitor.events_retention_days : 0, kDefaultEventsRetentionDays);
  const SiteEmbedTexts embed = GetSiteEmbed();
  data["CustomMetaHTML"] = embed.head_html;
  data["CustomFooterHTML"] = embed.footer_html;
  // A missing or unrecognised default code falls back to the site default, so the list still gets
  // a language to mark as active.
  std::string active = config ? NormalizeLocale(config->language.default_code) : std::string();
  if (active.empty()) active = SiteDefaultLocale();
  nlohmann::json packs = nlohmann::json::array();
  for (const LanguagePackInfo& p : ListLanguagePackInfos(active)) {
    packs.push_back({{"Code", p.code}, {"NativeName", p.native_name}, {"FlagIconURL", p.flag_icon_url},
                     {"Active", p.active}});
  }
  data["LanguagePacks"] = std::move(packs);
  data["LanguageEnableSwitch"] = config && config->language.enable_switch;
  return data;
}

}  // namespace quendal
