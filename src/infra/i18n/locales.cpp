/*
 * Loads the language packs from disk into a new locale state and answers questions about which
 * packs exist, are loaded, and how they are named and pictured. LoadLocales collects the packs
 * privately and publishes only after the fallback language is known to hold texts. Listing
 * functions look at the disk, whereas LocaleAvailable and NormalizeLoadedLocale look at the
 * published state, so the two views can differ until the next load. Loads and the test reset share
 * one mutex; readers do not take it.
 */
#include "infra/i18n/locales.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "infra/brand.h"
#include "infra/i18n/catalogue.h"
#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/pack_files.h"
#include "infra/i18n/pack_loader.h"
#include "infra/i18n/request_locale.h"
#include "platform/text/gofmt.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"

namespace quendal {
namespace fs = std::filesystem;

namespace {

// Loads are serialised, so an older load never replaces a newer one.
std::mutex& LoadMutex() {
  static std::mutex mu;
  return mu;
}

// SupportedLocales with the fallback language of the load in progress.
std::vector<std::string> SupportedLocalesWith(const std::string& fallback) {
  const std::string dir = LanguageDir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {"zh-cn"};
  std::vector<std::string> codes;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A listing error part way ends the loop but keeps the codes found so far.
    if (ec) break;
    std::error_code type_ec;
    // symlink_status does not follow links, so a symbolic link to a pack directory is not listed.
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    const std::string code = LowerTrimmedCode(it->path().filename().string());
    // The JSON test uses the lower-cased name, so on a case-sensitive file system a directory
    // "PT-BR" counts only if "pt-br" also exists with JSON in it.
    if (code.empty() || !LocaleDirHasJSON(code)) continue;
    codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end());
  // "EN" and "en" side by side both yield "en"; unique removes only neighbours, hence the sort
  // before it.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  if (codes.empty()) codes.push_back(fallback);
  return codes;
}

// Reads and decodes the packs without the catalogue lock, so lookups go on with the old state
// during a slow load. Each early return leaves that old state in force.
Status LoadLocales(std::string_view build_default) {
  std::lock_guard load_lock(LoadMutex());
  std::string fallback = NormalizeLocale(build_default);
  // A default that does not normalise keeps the fallback already in force, which is "en" before
  // the first load.
  if (fallback.empty()) fallback = FallbackLocale();

  auto catalogues = std::make_shared<LocaleCatalogues>();
  const std::string dir = LanguageDir();
  for (const std::string& code : SupportedLocalesWith(fallback)) {
    Result<LoadedPack> pack = LoadPackDir(dir + "/" + code);
    if (!pack.ok()) {
      // Lookups for other languages end at the fallback, so its failure ends the load, while a
      // broken pack of another language costs only that language.
      if (code == fallback) return pack.error();
      log::Info("i18n: skip locale " + code + ": " + pack.error().message);
      continue;
    }
    catalogues->flat.insert_or_assign(code, pack->flat);
    catalogues->pages.insert_or_assign(code, std::move(pack->pages));
  }
  const auto fb = catalogues->flat.find(fallback);
  // The fallback can be absent without a load error: "en" normalises without a pack, and the
  // listing may then hold only other codes.
  if (fb == catalogues->flat.end() || fb->second->empty()) {
    return Error{GoSprintf("i18n: fallback locale %q not loaded", fallback)};
  }

  auto state = std::make_shared<LocaleState>();
  state->catalogues = std::move(catalogues);
  state->fallback = std::move(fallback);
  PublishLocaleState(std::move(state));
  return Status::Ok();
}

bool IsRegularOrOther(const std::string& path) {
  // stat follows symbolic links, so a link to an icon file counts and a dangling link does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool HasSVGExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The extension must be four characters with its dot: "cn.svg" has size 6 and its dot at 2, and
  // 6 - 2 is 4.
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".svg";
}

}  // namespace

void to_json(nlohmann::json& j, const LocaleOption& option) {
  j = nlohmann::json{{"code", option.code}, {"labelKey", option.label_key}, {"flag", option.flag_url}};
}

Status InitLocales() { return LoadLocales(GetDefaultLocale()); }

Status InitLocalesWithBuildDefault(std::string_view build_default) { return LoadLocales(build_default); }

void ResetLocalesForTesting() {
  // Waits for a running load, which would otherwise publish its catalogues after the reset.
  std::lock_guard load_lock(LoadMutex());
  PublishLocaleState(nullptr);
  SetLanguageDir("language");
}

void ReloadLocalesIfDebug() {
  const ConfigPtr config = GetConfig();
  if (!config || !config->app.debug) return;
  if (Status st = InitLocales(); !st) log::Info("i18n: reload failed: " + st.error().message);
}

std::vector<std::string> SupportedLocales() { return SupportedLocalesWith(FallbackLocale()); }

std::vector<LocaleOption> AvailableLocaleOptions() {
  std::vector<LocaleOption> options;
  for (const std::string& code : SupportedLocales()) {
    // A pack added to the disk since the last load has no texts yet, so it is left out of the
    // menu.
    if (!LocaleAvailable(code)) continue;
    options.push_back(LocaleOption{code, LocaleLabelKey(code), LangPackFlagIconURL(code)});
  }
  return options;
}

std::vector<LanguagePackInfo> ListLanguagePackInfos(std::string_view active) {
  std::string active_code = NormalizeLocale(active);
  if (active_code.empty()) active_code = SiteDefaultLocale();
  std::vector<LanguagePackInfo> rows;
  for (const std::string& code : SupportedLocales()) {
    // The code is normalised for the comparison only: a directory "zh" keeps its own name in the
    // row but is marked when the active code is "zh-cn".
    rows.push_back(LanguagePackInfo{code, LanguagePackNativeName(code), LangPackFlagIconURL(code),
                                    NormalizeLocale(code) == active_code});
  }
  return rows;
}

bool LanguagePackExists(std::string_view code) {
  const std::string normalized = NormalizeLocale(code);
  // The second test matters for the aliases, which normalise without a look at the disk.
  return !normalized.empty() && LocaleDirHasJSON(normalized);
}

std::string LanguagePackNativeName(std::string_view code) {
  const std::string normalized = NormalizeLocale(code);
  if (normalized.empty()) return "";
  // The pack's own label only: a pack without one must not borrow the
  // fallback language's name for itself.
  const LocaleStatePtr state = CurrentLocaleState();
  if (const std::string* label = FindText(state->Flat(normalized), "lang.pack.label")) {
    const std::string_view trimmed = text::TrimSpace(*label);
    // A label equal to its own key counts as untranslated, and one made only of spaces counts as
    // absent.
    if (!trimmed.empty() && trimmed != "lang.pack.label") return std::string(trimmed);
  }
  if (normalized == "en") return "English";
  if (normalized == "zh-cn") return "简体中文";
  return normalized;
}

std::string LangPackFlagIconURL(std::string_view code) {
  std::string c = NormalizeLocale(code);
  // A directory without JSON does not normalise but may still hold an icon, so the plain code is
  // tried.
  if (c.empty()) c = LowerTrimmedCode(code);
  if (!IsLocaleCodeSafe(c)) return "";
  const std::string dir = LanguageDir() + "/" + c;
  const std::string base = "/language/" + c + "/";

  // The region is what follows the last dash: "zh-hant-tw" looks for tw.svg, then zh-hant-tw.svg.
  const std::size_t dash = c.rfind('-');
  if (dash != std::string::npos) {
    const std::string region = LowerTrimmedCode(std::string_view(c).substr(dash + 1));
    if (!region.empty() && IsRegularOrOther(dir + "/" + region + ".svg")) return base + region + ".svg";
  }
  if (IsRegularOrOther(dir + "/" + c + ".svg")) return base + c + ".svg";

  std::error_code ec;
  std::string first;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    // Directory order is unspecified, so the smallest name is kept to give the same icon on each
    // call.
    if (HasSVGExtension(name) && (first.empty() || name < first)) first = name;
  }
  if (first.empty()) return "";
  // This name comes from the disk and may hold any characters, so it is escaped; the names above
  // are built from checked codes.
  return base + http::PathEscape(first);
}

bool LocaleAvailable(std::string_view code) { return CurrentLocaleState()->Flat(code) != nullptr; }

std::string NormalizeLoadedLocale(std::string_view code) {
  std::string c = LowerTrimmedCode(code);
  // The aliases of NormalizeLocale are repeated here because calling it could read the disk; the
  // two lists must be kept in step.
  if (c == "cn" || c == "zh" || c == "zh-hans") c = "zh-cn";
  if (c == "en-gb" || c == "en-us") c = "en";
  if (!IsLocaleCodeSafe(c) || !LocaleAvailable(c)) return "";
  return c;
}

}  // namespace quendal
