// The wizard page with its texts put in, and the page that stands in for the
// wizard once the install lock exists.
//
// Thread-safety: stateless apart from the pack cache of install_lang.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http_types.h"

namespace quendal {

inline constexpr char kInstallPagePath[] = "install/index.html";

// The markers of install/index.html that FillInstallPage replaces.
inline constexpr std::string_view kMarkerBundle = "/*__KX_INSTALL_I18N__*/{}";
inline constexpr std::string_view kMarkerBundleEn = "/*__KX_INSTALL_I18N_EN__*/{}";
inline constexpr std::string_view kMarkerLangs = "/*__KX_INSTALL_LANGS__*/";
inline constexpr std::string_view kMarkerLang = "/*__KX_INSTALL_LANG__*/\"\"";

// What goes into the markers. Every text is JSON written by json::Dump, so
// "<", ">", "&", U+2028 and U+2029 are escaped and nothing placed inside the
// page's <script> can end it.
struct InstallPageTexts {
  std::string bundle_json = "{}";     // the page language's pack
  std::string bundle_en_json = "{}";  // the English pack
  std::string languages_json = "[]";  // [{"code":…,"label":…}, …]
  std::string lang;                   // the page language, written as a JSON string
};

// The page language's texts for a page: its pack (the first listed when it
// has none; "{}" when none loads, which is logged), the English pack and
// the language list.
InstallPageTexts InstallPageTextsFor(const std::string& lang);

// `page` with the first bundle marker, the first English marker and the
// first language marker replaced, and every language-list marker followed
// by its bracketed list ("[" to the nearest "]") given the list (the marker
// stays).
std::string FillInstallPage(std::string page, const InstallPageTexts& texts);

// The restart-required page's language: the cookies qd_install_lang, then
// lang, normalised, then the build's default language, then "en".
std::string ResolveRestartPromptLang(const http::Request& req);

// Answers 503 with the restart-required page (English when `lang` is "en",
// Chinese otherwise), Cache-Control no-store.
void ServeInstallRestartRequired(http::Response& res, std::string_view lang);

}  // namespace quendal
