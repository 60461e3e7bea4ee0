/*
 * Maps a language code to a folder under language/ and serves the texts of the pack found there.
 * Codes pass through InstallLangFolder before a pack is looked up, so different spellings meet in
 * one folder name, which is also the cache key. LoadInstallBundle finds the pack, falling back to
 * the first listed language, and InstallTr and the language list read their texts through it.
 * Decoded packs sit in one process-wide cache behind a readers-writer lock, while existence tests
 * go to the disk each time.
 */
#include "services/install/install_lang.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "config/file_util.h"
#include "infra/brand.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr char kLanguageDir[] = "language";
constexpr char kPackFile[] = "install.json";
// Packs are small; a file beyond this is not a pack.
constexpr std::size_t kMaxPackBytes = 1 << 20;

// Expects a normalised folder name: "en" gives "language/en/install.json". It checks nothing
// itself, so a path meant for opening must come from a folder that passed InstallLangPackExists.
std::string PackPath(const std::string& folder) { return std::string(kLanguageDir) + "/" + folder + "/" + kPackFile; }

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct BundleCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, InstallBundle> packs;
};

BundleCache& Cache() {
  static BundleCache cache;
  return cache;
}

// All or nothing: one value that is not a string fails the whole pack, so a cached pack holds
// texts only.
Result<InstallBundle> LoadJSONMap(const std::string& path) {
  Result<std::string> raw = ReadWholeFile(path);
  if (!raw.ok()) return Error{"i18n: read " + path + ": " + raw.error().message};
  Result<nlohmann::ordered_json> doc = json::Parse(*raw, kMaxPackBytes);
  if (!doc.ok()) return Error{"i18n: json " + path + ": " + doc.error().message};
  if (!doc->is_object()) return Error{"i18n: json " + path + ": not an object of texts"};
  InstallBundle out;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) return Error{"i18n: json " + path + ": value of \"" + key + "\" is not a text"};
    out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

std::string InstallLangFolder(std::string_view code) {
  std::string c = text::AsciiLower(text::TrimSpace(code));
  if (c == "zh" || c == "zh_cn" || c == "zh-hans") return "zh-cn";
  if (c == "en-us" || c == "en-gb" || c == "en_us") return "en";
  return c;
}

bool InstallLangPackExists(std::string_view code) {
  const std::string folder = InstallLangFolder(code);
  // The code can come straight from a query or cookie. Without this test, "../x" would make
  // PackPath point outside language/.
  if (folder.empty() || folder.find('/') != std::string::npos || folder == "." || folder == "..") return false;
  return FileExists(PackPath(folder));
}

std::vector<std::string> ListInstallLanguages() {
  std::vector<std::string> codes;
  std::error_code ec;
  std::filesystem::directory_iterator it(kLanguageDir, ec);
  if (ec) return codes;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    // The pack is tested under the normalised name, not the folder's own: "zh" and "zh-cn" both
    // give "zh-cn", listed once and only if language/zh-cn/install.json exists.
    const std::string code = InstallLangFolder(entry.path().filename().string());
    if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    if (!InstallLangPackExists(code)) continue;
    codes.push_back(code);
  }
  // Directory order is unspecified; sorting makes front(), the fallback language, predictable.
  // With "zh-cn" and "en" present it is "en".
  std::sort(codes.begin(), codes.end());
  return codes;
}

Result<InstallBundle> LoadInstallBundle(std::string_view code) {
  std::string folder = InstallLangFolder(code);
  if (folder.empty() || !InstallLangPackExists(folder)) {
    const std::vector<std::string> listed = ListInstallLanguages();
    if (listed.empty()) return Error{"open " + PackPath(folder) + ": file does not exist"};
    folder = listed.front();
  }
  BundleCache& cache = Cache();
  {
    // The shared lock ends with this block: the disk is read without a lock, and a shared lock
    // still held would block the exclusive one taken below.
    std::shared_lock lock(cache.mu);
    if (auto it = cache.packs.find(folder); it != cache.packs.end()) return it->second;
  }
  Result<InstallBundle> loaded = LoadJSONMap(PackPath(folder));
  if (!loaded.ok()) return loaded;
  std::unique_lock lock(cache.mu);
  // Two threads may miss together and both load the pack; the later assignment just replaces the
  // earlier one.
  cache.packs[folder] = *loaded;
  return loaded;
}

std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback) {
  Result<InstallBundle> bundle = LoadInstallBundle(code);
  if (!bundle.ok()) return std::string(fallback);
  auto it = bundle->find(std::string(key));
  if (it == bundle->end()) return std::string(fallback);
  // A text of nothing but white space counts as missing, so the caller's fallback is shown instead
  // of a blank.
  const std::string_view value = text::TrimSpace(it->second);
  return value.empty() ? std::string(fallback) : std::string(value);
}

namespace {

std::string ResolveFromDefaults() {
  if (std::string d = InstallLangFolder(GetDefaultLocale()); InstallLangPackExists(d)) return d;
  if (std::vector<std::string> listed = ListInstallLanguages(); !listed.empty()) return listed.front();
  return std::string(kInstallFallbackLang);
}

}  // namespace

std::string ResolveInstallLang(const http::Request& req) {
  if (std::vector<std::string> q = req.Query().GetAll("lang"); !q.empty()) {
    // Only the first lang value counts; one without a pack is passed over in favour of the cookie,
    // not refused.
    if (InstallLangPackExists(q.front())) return InstallLangFolder(q.front());
  }
  if (std::optional<std::string> cookie = req.CookieValue(kInstallLangCookie); cookie && InstallLangPackExists(*cookie)) {
    return InstallLangFolder(*cookie);
  }
  return ResolveFromDefaults();
}

std::string ResolveInstallLang() { return ResolveFromDefaults(); }

void SetInstallLangCookie(http::Response& res, std::string_view code) {
  if (!InstallLangPackExists(code)) return;
  res.SetCookie(http::LaxCookie(kInstallLangCookie, InstallLangFolder(code), kInstallLangCookieMaxAge,
                                /*http_only=*/false, /*secure=*/false));
}

std::vector<InstallLanguage> InstallLanguageList() {
  std::vector<InstallLanguage> out;
  for (const std::string& code : ListInstallLanguages()) {
    std::string label = InstallTr(code, kInstallLangLabelKey, "");
    out.push_back({code, label.empty() ? code : label});
  }
  return out;
}

std::string InstallAgreementPath(std::string_view code) {
  // Normalising first makes "en-us" English too, while "en-au" stays as it is and gets the general
  // file.
  const bool english = InstallLangFolder(code) == "en";
  if (IsNorvix()) {
    if (english && FileExists("./install/product_agreement_norvix_en.md")) {
      return "./install/product_agreement_norvix_en.md";
    }
    if (FileExists("./install/product_agreement_norvix.md")) return "./install/product_agreement_norvix.md";
  }
  if (english && FileExists("./install/product_agreement_en.md")) return "./install/product_agreement_en.md";
  return "./install/product_agreement.md";
}

void ResetInstallBundleCacheForTest() {
  BundleCache& cache = Cache();
  std::unique_lock lock(cache.mu);
  cache.packs.clear();
}

}  // namespace quendal
