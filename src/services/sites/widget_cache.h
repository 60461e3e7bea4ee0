// The per-site widget cache under cache/widget: for every active site a
// record file "<site key>.json" (the site's widget columns, so the widget API
// can find a site by its key) and a generated loader "<site key>.js" (the
// script the embed code fetches; it publishes the site's settings to the page
// and loads the core widget script).
//
// Both files are written under a temporary name and renamed into place, so a
// reader sees a whole file, old or new; two writers of one site may race and
// the later rename wins. The record holds the site's whole widget settings,
// the AI key among them, so it is readable by the owner only (0600); the
// loader holds nothing secret (0644).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "platform/result.h"

namespace quendal {

// ---- Names and places ----

// True when the trimmed key may name cache files: 8 to 80 bytes, each an
// ASCII letter, digit, "_" or "-". Every function here refuses other keys.
bool ValidSiteKeyForCache(std::string_view site_key);

// cache/widget under the project root (relative to the working directory
// while no root is known).
std::string WidgetCacheDir();
// Creates the cache directory with its parents (0755).
Status EnsureWidgetCacheDir();
// The site's cache file: the trimmed key followed by `extension` (".json" or
// ".js") in the cache directory. The key must have passed ValidSiteKeyForCache.
std::string SiteCachePath(std::string_view site_key, std::string_view extension);

// static/widget/quendal.js under the project root (or the working directory).
std::string WidgetCoreJSPath();
// The core script's modification time in Unix seconds; 0 when unreadable.
int64_t WidgetCoreJSVersion();
// The site's loader version: the loader file's modification time, else the
// cached record's updated_at when above 0, else 0.
int64_t SiteWidgetCacheVersion(std::string_view site_key);

// ---- What the widget is told ----

// Time limit, in milliseconds, of the loader's load of the core script.
inline constexpr int kWidgetCoreLoadTimeoutMs = 10000;
// The attribute (valued "1") that marks the core script's element, so a page
// can tell the widget's own script element apart.
inline constexpr std::string_view kWidgetCoreMarkerAttribute = "data-qd-widget-core";

// product_code, product_name, brand_team, brand_url (the official link) and
// copyright (the footer's one-line notice), from the brand of this build.
nlohmann::json WidgetBrandSettings();

// The version of /static/js/qd-message-notify.js, under its base name and
// under its full path.
nlohmann::json WidgetAssetVersions();

// The loader script around any settings object: merges `settings` (with
// assetVersions and brand added when missing) into the page's QuendalSettings,
// pings <api base>/api/widget/ping and loads <api base>/widget/quendal.js?v=
// the core version (the settings' configVersion while the core script is
// unreadable) through the script loader (script_loader.h) within
// kWidgetCoreLoadTimeoutMs, its element marked with
// kWidgetCoreMarkerAttribute. Texts in the settings are escaped so that no stored value can
// end the script.
std::string BuildWidgetBootstrapJS(nlohmann::json settings, std::string_view api_base);

// The loader of one site: "/* Quendal Widget Loader */" and the bootstrap of
// its settings (siteKey, apiBase, widgetConfig without ai_api_key,
// allowedDomains, and configVersion when updated_at is above 0).
std::string BuildSiteWidgetLoaderJS(std::string_view site_key, std::string_view site_url,
                                    const nlohmann::json& widget_config, const std::vector<std::string>& allowed_domains,
                                    int64_t updated_at);

// ---- The cache files ----

// Writes the record (0600) and then the loader (0644) of the row's site.
// Errors: "invalid site_key" (nothing written), or the directory or file
// error. A failed loader write leaves the new record beside the old loader.
Status WriteSiteWidgetCache(const DbRow& row);

// The site row held by the record file: id, user_id, updated_at and status
// as integers, site_key, name, allowed_domains and widget_config (the JSON
// object as text) as texts, and _from_widget_cache true. Nothing for an
// invalid key, a missing or undecodable record, an empty site_key or a status
// other than kSiteStatusActive.
std::optional<DbRow> LoadSiteWidgetCache(std::string_view site_key);

// Removes both files of the site. A missing file is no failure; any other
// failure is logged and returned (the widget API would otherwise keep
// serving the site).
Status DeleteSiteWidgetCache(std::string_view site_key);

// ---- For the widget API and the site pages ----

// The active site of a key, as the widget API needs it: the cache record when
// the table confirms that the site is still active and not newer than the
// record; the table's row (all columns, written to the cache for the next
// call) when the record is missing, unreadable or behind. A record whose site
// is no longer active in the table is removed. When the table cannot be read
// the record alone answers. Nothing for an invalid or unknown key or an
// inactive site.
std::optional<DbRow> LoadWidgetSiteRecord(Database& db, std::string_view site_key);

// Brings the site's cache files up to date before its loader is served: they
// are rewritten from the table's row when the loader file is missing or
// older than the core script, or the record is missing or behind the table.
// A site that the table no longer holds as active has its files removed and
// gives false; so does a key that may not name a cache file. When the table
// cannot be read the cached record stands in for the row. Write failures are
// ignored (the old file is served) and give true.
bool RefreshSiteWidgetLoader(Database& db, std::string_view site_key);
// The same while the process has no database: the loader is rewritten from
// the cached record when it is missing or older than the core script. False
// only for a key that may not name a cache file.
bool RefreshSiteWidgetLoaderFromRecord(std::string_view site_key);

// The site pages' writer, after a save, a secret rotation or the opening of
// the embed page: rewrites the row's cache files; a failure is logged as
// "[widget cache] site=<key> err=<error>" and not returned.
void SyncSiteWidgetCache(const DbRow& row);

}  // namespace quendal
