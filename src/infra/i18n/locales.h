// Loading the language packs and listing them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quendal {

// One loaded language, for language menus.
struct LocaleOption {
  std::string code;       // JSON "code"
  std::string label_key;  // JSON "labelKey": "lang_" + code with "-" as "_"
  std::string flag_url;   // JSON "flag": the flag icon address or ""
};

// {"code":…,"flag":…,"labelKey":…}
void to_json(nlohmann::json& j, const LocaleOption& option);

// One pack on disk, for the administrator's settings page.
struct LanguagePackInfo {
  std::string code;
  std::string native_name;
  std::string flag_icon_url;
  bool active = false;
};

// (Re)loads every pack of the language directory and publishes the
// catalogues with the fallback language (the build's default language).
// A pack that fails to load is logged and skipped, except the fallback
// language's, whose error is returned; "i18n: fallback locale %q not loaded"
// when its catalogue is missing or empty. A failed load publishes nothing.
Status InitLocales();

// The reload of a page render: when app.debug is on, InitLocales, with a
// failure logged and the previous catalogues kept. Does nothing otherwise.
void ReloadLocalesIfDebug();

// The codes of the packs on disk (directory names trimmed and lower-cased
// that pass the JSON test), sorted, without duplicates. "zh-cn" alone when
// the language directory cannot be listed; the fallback language alone when
// no pack is found.
std::vector<std::string> SupportedLocales();

// One option per code of SupportedLocales whose catalogue is loaded.
std::vector<LocaleOption> AvailableLocaleOptions();

// One row per code of SupportedLocales; `active` (normalised, else the site
// default) marks its row.
std::vector<LanguagePackInfo> ListLanguagePackInfos(std::string_view active);

// The normalised code is not empty and its directory holds a JSON file.
bool LanguagePackExists(std::string_view code);

// The pack's own name: its own text of "lang.pack.label", trimmed; else
// "English" for en, "简体中文" for zh-cn, else the normalised code; "" for a
// code that does not normalise.
std::string LanguagePackNativeName(std::string_view code);

// The flag icon address of a pack ("/language/<code>/<file>.svg"): the
// region's icon (cn.svg for zh-cn), else <code>.svg, else the first SVG file
// of the pack in byte order; "" when there is none.
std::string LangPackFlagIconURL(std::string_view code);

// The code, taken as given, has a loaded flat catalogue.
bool LocaleAvailable(std::string_view code);

// NormalizeLocale(code) when that language is loaded, else "". Decided from
// the loaded catalogues alone (no disk access).
std::string NormalizeLoadedLocale(std::string_view code);

}  // namespace quendal
