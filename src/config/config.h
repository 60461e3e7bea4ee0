// The process-wide configuration: the live record, its file, and the values
// derived from it.
//
// A live record is never changed: readers take it with GetConfig() and may
// keep it as long as they like; every change builds a new record, replaces
// the live one with it and writes it to disk. Saves are serialised, so the
// file on disk always matches a record that was (or is) live.
//
// The im_notify section is kept in cache/im_notify.json (relative to the
// working directory, which is the project root after start-up); the
// configuration file holds it with zero values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config_model.h"
#include "config/product_code.h"
#include "platform/result.h"

namespace quendal {

using ConfigPtr = std::shared_ptr<const Config>;

// A change to apply to a copy of the live record; an error refuses it.
using ConfigChange = std::function<Status(Config&)>;

// Reads `path`, fills the load defaults, takes the im_notify section from its
// side file and fills blank IP-database paths. On success the record becomes
// live and `path` the configuration path; when IP-database paths had to be
// filled in, the file is rewritten (a failed rewrite is logged, not returned).
// A missing or unreadable file, a directory, invalid JSON or a value of the
// wrong type is returned as an error; nothing is published or written then.
Result<ConfigPtr> LoadConfig(const std::string& path);

// The live record, or nullptr before the first successful load.
ConfigPtr GetConfig();

// The path of the last successful LoadConfig; empty before.
std::string ConfigFilePath();

// Applies `change` to a full copy of the live record, makes the copy live and
// writes both files. Without a change it only rewrites the files. Errors:
// "config not loaded", the change's own error (nothing changes, nothing is
// written), or a write error: then the change stays live and both files stay
// whole as they were (each is replaced atomically). The change runs with
// saves locked: it must not call UpdateAndSave or SaveConfig itself.
Status UpdateAndSave(const ConfigChange& change = nullptr);

// Writes a whole record to `path` (when not blank; else to the configuration
// path) and makes a copy of it live. The remembered configuration path stays.
// Errors: "config nil", "config path unset", or a write error (then nothing
// is published).
Status SaveConfig(std::string_view path, const Config* record);

// The trimmed `relative` joined onto the directory of the configuration file
// ("config.json" in the working directory while no path is known). Blank
// gives ""; the trimmed input when no absolute path can be formed.
std::string ResolveUnderConfigDir(std::string_view relative);

// Fills a blank v4_xdb_path or v6_xdb_path with its default; true when it
// filled one (false for nullptr). Only for records that are not live.
bool EnsureIPGeoDefaults(Config* record);

// Saves default IP-database paths when the live record or the file lacks
// either; logs the outcome. Does nothing without a live record.
void PersistIPGeoDefaultsIfNeeded();

// ---- Values derived from the live record ----

// The trimmed admin.site_url as written (a trailing "/" kept), else
// "http://127.0.0.1:" and the port (8020 when 0 or below, or without a record).
std::string SiteURL();
std::string SiteURLFor(const Config* config);

// The trimmed language.default; empty without a record.
std::string LanguageDefault();

// The trimmed app.name, unless it is blank or a stock product name of either
// brand (letter case ignored): then BrandLogoText().
std::string AppSiteName();
std::string AppSiteNameFor(const Config* config);

// The trimmed app.keywords / app.description, else the stock texts.
std::string AppSiteKeywords();
std::string AppSiteDescription();

}  // namespace quendal
