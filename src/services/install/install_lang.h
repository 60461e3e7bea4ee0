// The setup wizard's own language packs: language/<code>/install.json, one
// flat JSON object of texts per language, separate from the server's packs
// (install mode loads none of those). Also the choice of the agreement file
// that the wizard's terms step shows.
//
// Paths are relative to the working directory (the project root).
// Thread-safety: every function may be called from any thread; decoded packs
// are cached for the life of the process under a readers-writer lock, so a
// changed pack file is seen only after a restart.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal {

inline constexpr std::string_view kInstallLangCookie = "kx_install_lang";
inline constexpr int64_t kInstallLangCookieMaxAge = 31536000;
// The language a page falls back to when nothing else names one with a pack.
inline constexpr std::string_view kInstallFallbackLang = "zh-cn";
// The key of a language's own name in its pack.
inline constexpr std::string_view kInstallLangLabelKey = "lang.label";

using InstallBundle = std::map<std::string, std::string>;

// Lower-cased and trimmed; "zh", "zh_cn", "zh-hans" give "zh-cn"; "en-us",
// "en-gb", "en_us" give "en"; any other code stays as lower-cased.
std::string InstallLangFolder(std::string_view code);

// True when the normalised code is non-empty, holds no "/", is neither "."
// nor "..", and language/<code>/install.json exists.
bool InstallLangPackExists(std::string_view code);

// The codes whose folder holds a pack, sorted by byte value; a folder counts
// under its normalised name only. Empty when language/ cannot be listed.
std::vector<std::string> ListInstallLanguages();

// The decoded pack of `code`; a code without a pack gets the first listed
// language's. Errors: "i18n: read <path>: …", "i18n: json <path>: …", or a
// "does not exist" error when there is no pack at all. Failures are not cached.
Result<InstallBundle> LoadInstallBundle(std::string_view code);

// The trimmed text of `key` in the pack of `code`, else `fallback`.
std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback);

// The wizard's language of a request, the first with a pack of: the query's
// lang, the cookie kx_install_lang, the build's default language, the first
// listed language; else kInstallFallbackLang.
std::string ResolveInstallLang(const http::Request& req);
// As above without a request (from the build's default on).
std::string ResolveInstallLang();

// Sets kx_install_lang (path "/", a year, SameSite Lax, readable by scripts)
// when the code has a pack; does nothing otherwise.
void SetInstallLangCookie(http::Response& res, std::string_view code);

// The code and label ("lang.label" of its pack, else the code) of every
// listed language, in list order.
struct InstallLanguage {
  std::string code;
  std::string label;
};
std::vector<InstallLanguage> InstallLanguageList();

// The agreement file for a language (existence tested at each call): in the
// second brand "./install/product_agreement_norvix_en.md" for English, then
// "./install/product_agreement_norvix.md"; then for English
// "./install/product_agreement_en.md"; otherwise "./install/product_agreement.md".
std::string InstallAgreementPath(std::string_view code);

// Drops the cached packs (for tests that change pack files).
void ResetInstallBundleCacheForTest();

}  // namespace quendal
