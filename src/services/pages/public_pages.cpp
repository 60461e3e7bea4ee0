/*
 * Keeps the public information pages: their texts per language, the list of custom pages and the
 * footer navigation. Texts are read from disk on each call, a packaged language file first and
 * then an overlay file on top of it. The custom list and the navigation are loaded once into
 * process-wide caches; a change is written to the file first and to the cache after that.
 * Navigation is rebuilt against the stems that exist, so a custom page must be in the custom list
 * before its navigation entry is saved. Where both are needed, op_mu is taken before save_mu.
 */
#include "services/pages/public_pages.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sys/stat.h>
#include <system_error>

#include "config/file_util.h"
#include "config/project_root.h"
#include "config/url_parts.h"
#include "infra/i18n/catalogue.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/translate.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/pages/page_decorations.h"
#include "services/pages/public_html.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr std::string_view kOverlayDir = "cache/public_pages";
constexpr std::string_view kCustomFile = "cache/site_pages_custom.json";
constexpr std::string_view kNavFile = "cache/site_pages_nav.json";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// The first custom page's sort sits after the built-in pages' default sorts.
constexpr int64_t kSortStep = 10;

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `n` code points of `s`.
std::string FirstCodePoints(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where code point n + 1 starts, so no sequence is split: "aéb" with n = 2
      // stops at "b", byte 3, and returns "aé".
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

// With no project root the path stays relative and so resolves against the working directory.
std::string UnderRoot(std::string_view relative) {
  const std::string root = ProjectRoot();
  return root.empty() ? std::string(relative) : root + "/" + std::string(relative);
}

// Every file is always guarded by the same lock of a fixed set, chosen by
// its path: writers of one file are serialised, the set stays bounded.
std::mutex& FileLock(const std::string& path) {
  // Two different paths can hash to the same mutex, and std::mutex is not recursive, so a thread
  // must not hold the locks of two files at once.
  static std::array<std::mutex, 32> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

// The state-file form: two-space indentation, no final newline.
std::string StateFileBytes(const nlohmann::json& value) {
  std::string out = json::DumpIndented(value);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
// Keeps the keys in the order they were added, while StateFileBytes takes plain json, which sorts
// them.
std::string StateFileBytesOrdered(const nlohmann::ordered_json& value) {
  std::string out = json::DumpIndentedOrdered(value);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Creates the parent folder first, since a locale's overlay folder may not exist before its first
// save. Callers hold the FileLock of the path.
Status WriteStateFile(const std::string& path, const std::string& bytes) {
  if (Status st = MakeDirs(fs::path(path).parent_path().string(), kDirMode); !st) return st;
  return WriteFileAtomic(path, bytes, kFileMode);
}

// A file that is absent, unparsable or carries a refused mark gives the same nullopt, so callers
// cannot tell these apart and fall back to their defaults.
std::optional<nlohmann::ordered_json> ReadJSONFile(const std::string& path, bool skip_bom) {
  std::optional<std::string> bytes = ReadFileIfPresent(path);
  if (!bytes) return std::nullopt;
  // Only a view into bytes, which has to stay alive until the parse is done.
  std::string_view body = *bytes;
  if (body.starts_with(kBOM)) {
    // Packaged files must be plain JSON; the state files may carry a mark.
    if (!skip_bom) return std::nullopt;
    body.remove_prefix(kBOM.size());
  }
  Result<nlohmann::ordered_json> parsed = json::Parse(body);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// A JSON object of texts as a map; anything else is empty.
PageTexts TextMapOf(const std::optional<nlohmann::ordered_json>& doc) {
  PageTexts out;
  if (!doc || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    // One value that is not a text discards the whole map, including the entries already copied.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

// Compares exactly; callers trim the stem first.
bool IsBuiltinStem(std::string_view stem) {
  const auto& b = BuiltinPublicPageStems();
  return std::find(b.begin(), b.end(), stem) != b.end();
}

// try_emplace leaves existing values alone, so this only adds empty texts for keys that are absent
// and callers find both keys.
void AddMissingKeys(PageTexts& m) {
  m.try_emplace(std::string(kPageTitleKey));
  m.try_emplace(std::string(kPageBodyKey));
}

// ---- custom pages ----

const std::vector<std::string>& ReservedStems() {
  // The five built-in stems are in this list too, which keeps a custom page from taking one of
  // their names and makes the built-in and custom stems disjoint.
  static const std::vector<std::string> stems = {
      "admin",       "api",        "login",       "register", "logout", "install", "static",   "template", "assets",
      "cache",       "data",       "language",    "filestore", "announcements", "search", "user", "users", "share",
      "oauth",       "captcha",    "agent",       "sites",    "canned", "workspace", "favicon.ico", "robots.txt",
      "sitemap.xml", "widget",     "sdk",         "health",   "status", "help",    "terms",    "privacy",  "contact",
      "about"};
  return stems;
}

std::string NormalizeCustomStem(std::string_view stem) { return text::AsciiLower(text::TrimSpace(stem)); }

// load_mu admits one loader, loaded tells later callers that items is filled, and mu guards items
// itself. op_mu is held across reading the list, changing it and persisting it; without it two
// creates could start from the same list and one page would be lost.
struct CustomCache {
  std::mutex load_mu;
  std::atomic<bool> loaded{false};
  std::shared_mutex mu;
  std::vector<SitePageCustomItem> items;
  // Orders whole create and delete operations against each other.
  std::mutex op_mu;
};
CustomCache& Custom() {
  static CustomCache* cache = new CustomCache();  // never destroyed: used until exit
  return *cache;
}

// Tolerant entry by entry: a bad entry is skipped and the rest are kept, while a missing or
// misshapen file gives an empty list.
std::vector<SitePageCustomItem> LoadCustomFromDisk() {
  std::vector<SitePageCustomItem> out;
  std::optional<nlohmann::ordered_json> doc = ReadJSONFile(UnderRoot(kCustomFile), true);
  if (!doc || !doc->is_object() || !doc->contains("items") || !(*doc)["items"].is_array()) return out;
  for (const auto& it : (*doc)["items"]) {
    if (!it.is_object()) continue;
    SitePageCustomItem item;
    if (it.contains("stem") && it["stem"].is_string()) item.stem = NormalizeCustomStem(it["stem"].get<std::string>());
    // An entry without a stem text has an empty stem and is dropped here as well.
    if (!ValidateCustomPublicPageStem(item.stem)) continue;
    // The first of several entries with the same stem wins.
    if (std::any_of(out.begin(), out.end(), [&](const SitePageCustomItem& o) { return o.stem == item.stem; })) continue;
    if (it.contains("label") && it["label"].is_string()) item.label = Trimmed(it["label"].get<std::string>());
    // An overlong label from the file is shortened so that its page is kept;
    // CreateCustomPublicPage refuses one instead.
    if (CodePoints(item.label) > kPageLabelMaxChars) item.label = FirstCodePoints(item.label, kPageLabelMaxChars);
    if (it.contains("sort") && it["sort"].is_number_integer()) item.sort = it["sort"].get<int64_t>();
    out.push_back(std::move(item));
  }
  // Pages with equal sorts go by stem, which makes the order independent of their order in the
  // file.
  std::stable_sort(out.begin(), out.end(), [](const SitePageCustomItem& a, const SitePageCustomItem& b) {
    return a.sort != b.sort ? a.sort < b.sort : a.stem < b.stem;
  });
  return out;
}

// Concurrent first users wait for the one load.
void EnsureCustomLoaded() {
  CustomCache& c = Custom();
  if (c.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard load(c.load_mu);
  // Checked again because another thread may have finished the load while this one waited for
  // load_mu.
  if (c.loaded.load(std::memory_order_acquire)) return;
  std::vector<SitePageCustomItem> items = LoadCustomFromDisk();
  std::unique_lock lock(c.mu);
  c.items = std::move(items);
  // The release store pairs with the acquire loads above: whoever sees true also sees the filled
  // list.
  c.loaded.store(true, std::memory_order_release);
}

// Callers hold op_mu and have already loaded the list, so a first load cannot overwrite the cache
// afterwards. A failed write returns before the cache is touched, leaving it as it was.
Status PersistCustom(const std::vector<SitePageCustomItem>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SitePageCustomItem& i : items) {
    nlohmann::ordered_json o;
    o["stem"] = i.stem;
    o["label"] = i.label;
    o["sort"] = i.sort;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["items"] = std::move(list);
  const std::string path = UnderRoot(kCustomFile);
  {
    // This scope ends before mu is taken, so readers of the list do not wait for the disk.
    std::lock_guard file_lock(FileLock(path));
    if (Status st = WriteStateFile(path, StateFileBytesOrdered(doc)); !st) return st;
  }
  std::unique_lock lock(Custom().mu);
  Custom().items = items;
  return Status::Ok();
}

// ---- navigation ----

struct NavCache {
  std::mutex load_mu;
  std::atomic<bool> loaded{false};
  std::shared_mutex mu;
  std::vector<SitePageNavItem> items;
  // Orders whole saves, so the file and the cache always agree.
  std::mutex save_mu;
};
NavCache& Nav() {
  static NavCache* cache = new NavCache();  // never destroyed: used until exit
  return *cache;
}

// One enabled entry per existing page, with sorts by position: 10 to 50 for the five built-in
// pages, 60 for the first custom page.
std::vector<SitePageNavItem> DefaultNavItems() {
  std::vector<SitePageNavItem> out;
  const std::vector<std::string> stems = AllEditablePublicPageStems();
  for (std::size_t i = 0; i < stems.size(); ++i) {
    out.push_back({.stem = stems[i],
                   .enabled = true,
                   .label = IsBuiltinStem(stems[i]) ? std::string() : CustomPublicPageLabel(stems[i]),
                   .url = PublicPagePathForStem(stems[i]),
                   .sort = kSortStep * static_cast<int64_t>(i + 1)});
  }
  return out;
}

// Turns any given list into one entry for each existing page. Entries for unknown stems are
// dropped, which also clears out deleted custom pages, and pages without an entry get their
// default. An overlong label or a refused address fails the whole list.
Result<std::vector<SitePageNavItem>> NormalizeNavItems(const std::vector<SitePageNavItem>& items) {
  std::map<std::string, SitePageNavItem, std::less<>> recorded;
  for (const SitePageNavItem& given : items) {
    SitePageNavItem item = given;
    item.stem = Trimmed(item.stem);
    if (!IsPublicPageOverlayStem(item.stem)) continue;
    item.label = Trimmed(item.label);
    if (CodePoints(item.label) > kPageLabelMaxChars) return Error{"label too long"};
    Result<std::string> url = NormalizeSitePageNavURL(item.url, item.stem);
    if (!url.ok()) return url.error();
    item.url = *url;
    // For a repeated stem the last entry replaces the earlier ones.
    recorded[item.stem] = std::move(item);
  }
  std::vector<SitePageNavItem> out;
  const std::vector<std::string> stems = AllEditablePublicPageStems();
  const std::vector<SitePageNavItem> defaults = DefaultNavItems();
  for (std::size_t i = 0; i < stems.size(); ++i) {
    auto it = recorded.find(stems[i]);
    if (it == recorded.end()) {
      auto d = std::find_if(defaults.begin(), defaults.end(), [&](const SitePageNavItem& x) { return x.stem == stems[i]; });
      if (d != defaults.end()) out.push_back(*d);
      continue;
    }
    SitePageNavItem item = it->second;
    // A sort of 0 means "not set" and becomes the default for the page's position: "privacy" is
    // third, so it gets 30. A page therefore cannot be stored with sort 0.
    if (item.sort == 0) item.sort = kSortStep * static_cast<int64_t>(i + 1);
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(), [](const SitePageNavItem& a, const SitePageNavItem& b) {
    return a.sort != b.sort ? a.sort < b.sort : a.stem < b.stem;
  });
  return out;
}

// All or nothing, unlike the custom list: one entry that is not an object, or one that
// NormalizeNavItems refuses, puts the whole navigation back to the defaults.
std::vector<SitePageNavItem> LoadNavFromDisk() {
  std::optional<nlohmann::ordered_json> doc = ReadJSONFile(UnderRoot(kNavFile), true);
  if (!doc || !doc->is_object() || !doc->contains("items") || !(*doc)["items"].is_array()) return DefaultNavItems();
  std::vector<SitePageNavItem> items;
  for (const auto& it : (*doc)["items"]) {
    if (!it.is_object()) return DefaultNavItems();
    SitePageNavItem item;
    // An entry that lacks a boolean "enabled" counts as hidden, whereas a page with no entry at
    // all is enabled by default.
    item.enabled = false;
    if (it.contains("stem") && it["stem"].is_string()) item.stem = it["stem"].get<std::string>();
    if (it.contains("enabled") && it["enabled"].is_boolean()) item.enabled = it["enabled"].get<bool>();
    if (it.contains("label") && it["label"].is_string()) item.label = it["label"].get<std::string>();
    if (it.contains("url") && it["url"].is_string()) item.url = it["url"].get<std::string>();
    if (it.contains("sort") && it["sort"].is_number_integer()) item.sort = it["sort"].get<int64_t>();
    items.push_back(std::move(item));
  }
  Result<std::vector<SitePageNavItem>> normalized = NormalizeNavItems(items);
  return normalized.ok() ? std::move(*normalized) : DefaultNavItems();
}

// The navigation's first load reads the custom list first; the custom list
// never needs the navigation, so the two loads cannot wait on each other.
void EnsureNavLoaded() {
  EnsureCustomLoaded();
  NavCache& n = Nav();
  if (n.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard load(n.load_mu);
  if (n.loaded.load(std::memory_order_acquire)) return;
  std::vector<SitePageNavItem> items = LoadNavFromDisk();
  std::unique_lock lock(n.mu);
  n.items = std::move(items);
  n.loaded.store(true, std::memory_order_release);
}

const RE2& CustomStemPattern() {
  // One letter plus 1 to 31 further characters, so a stem has 2 to 32: "a" fails and "a1" passes.
  static const RE2 re("^[a-z][a-z0-9-]{1,31}$");
  return re;
}

}  // namespace

const std::vector<std::string>& BuiltinPublicPageStems() {
  // The order matters: it sets the default sorts and the place of these pages ahead of the custom
  // ones.
  static const std::vector<std::string> stems = {"help", "terms", "privacy", "contact", "about"};
  return stems;
}

bool IsPublicPageOverlayStem(std::string_view stem) {
  const std::string_view s = text::TrimSpace(stem);
  return IsBuiltinStem(s) || IsCustomPublicPageStem(s);
}

// An unknown stem leads to the start page "/", so the result can be used as a link in every case.
std::string PublicPagePathForStem(std::string_view stem) {
  const std::string s = Trimmed(stem);
  if (IsBuiltinStem(s)) return "/" + s;
  if (IsPublicPageOverlayStem(s)) return "/" + s;
  return "/";
}

// Relative to the project root, such as cache/public_pages/<locale>/help.json; callers add the
// root with UnderRoot. The stem is only trimmed here, so saving and deleting check it beforehand.
std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem) {
  return std::string(kOverlayDir) + "/" + NormalizeLocale(locale) + "/" + Trimmed(stem) + ".json";
}

PageTexts LoadPublicPageLanguageFile(std::string_view locale, std::string_view stem) {
  const std::string loc = NormalizeLocale(locale);
  const std::string s = Trimmed(stem);
  if (loc.empty() || s.empty()) return {};
  return TextMapOf(ReadJSONFile(LanguageDir() + "/" + loc + "/public/" + s + ".json", false));
}

PageTexts ReadPublicPageOverlayFile(std::string_view locale, std::string_view stem) {
  const std::string loc = NormalizeLocale(locale);
  const std::string s = Trimmed(stem);
  if (loc.empty() || s.empty()) return {};
  return TextMapOf(ReadJSONFile(UnderRoot(PublicPageOverlayPath(loc, s)), true));
}

// Builds the texts in layers, where a later layer overwrites the keys it has: the packaged file,
// then the overlay. An overlay's empty title therefore hides the packaged one.
PageTexts EffectivePublicPageContent(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return {};
  PageTexts out;
  auto copy_in = [&out](const PageTexts& m) {
    for (const auto& [k, v] : m) out[k] = v;
  };
  copy_in(LoadPublicPageLanguageFile(locale, stem));
  copy_in(ReadPublicPageOverlayFile(locale, stem));
  AddMissingKeys(out);
  const std::string fallback = FallbackLocale();
  // The fallback language steps in only when title and body are both blank. A page with a body but
  // no title keeps its own body and shows no fallback title, so languages are not mixed within one
  // page.
  if (text::IsBlank(out[std::string(kPageTitleKey)]) && text::IsBlank(out[std::string(kPageBodyKey)]) &&
      NormalizeLocale(locale) != fallback) {
    copy_in(LoadPublicPageLanguageFile(fallback, stem));
    copy_in(ReadPublicPageOverlayFile(fallback, stem));
    AddMissingKeys(out);
  }
  return out;
}

// Tells whether an overlay file exists, without reading it; an overlay with blank texts still
// counts, and a directory of that name does not.
bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem) || NormalizeLocale(locale).empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(UnderRoot(PublicPageOverlayPath(locale, stem)), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Checks everything before touching the disk, so a refused save leaves the previous overlay in
// place. A key missing from values is saved as an empty text.
Status SavePublicPageOverlay(std::string_view locale, std::string_view stem, const PageTexts& values) {
  if (!IsPublicPageOverlayStem(stem)) return Error{"invalid public page stem"};
  if (NormalizeLocale(locale).empty()) return Error{"invalid language folder"};
  auto value_of = [&values](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : Trimmed(it->second);
  };
  const std::string title = value_of(kPageTitleKey);
  if (CodePoints(title) > kPageTitleMaxChars) return Error{"title too long"};
  const std::string body = SanitizePublicPageHTML(value_of(kPageBodyKey));
  // Measured after cleaning and in bytes, while the title limit counts code points.
  if (body.size() > kPageBodyMaxBytes) return Error{"body too long"};
  const nlohmann::json doc = {{std::string(kPageTitleKey), title}, {std::string(kPageBodyKey), body}};
  const std::string path = UnderRoot(PublicPageOverlayPath(locale, stem));
  // The same lock DeletePublicPageOverlay takes for this path, so a save and a delete of one
  // overlay do not overlap.
  std::lock_guard lock(FileLock(path));
  return WriteStateFile(path, StateFileBytes(doc));
}

Status DeletePublicPageOverlay(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return Error{"invalid public page stem"};
  const std::string path = UnderRoot(PublicPageOverlayPath(locale, stem));
  std::lock_guard lock(FileLock(path));
  // A file that is already gone counts as deleted, so repeating the call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error{"remove " + path + ": " + std::error_code(errno, std::generic_category()).message()};
  }
  return Status::Ok();
}

// First drops everything from "<" to the next ">", then collapses white space: "<p>One</p>, a line
// break and "<p>Two</p>" become "One Two". A tag leaves no blank of its own.
std::string StripHTMLToPlain(std::string_view html) {
  const std::string_view t = text::TrimSpace(html);
  std::string kept;
  bool skipping = false;
  for (char c : t) {
    if (c == '<') {
      skipping = true;
    } else if (c == '>') {
      skipping = false;
    } else if (!skipping) {
      kept.push_back(c);
    }
  }
  // Collapse runs of white space (ASCII and the Unicode spaces) to one blank.
  std::string out;
  std::size_t i = 0;
  bool pending_blank = false;
  while (i < kept.size()) {
    std::size_t n = text::Utf8SequenceAt(kept, i);
    // A length of 0 would stop the loop from advancing, so such a byte is taken as a piece of one.
    if (n == 0) n = 1;
    const std::string_view piece(kept.data() + i, n);
    if (text::TrimSpace(piece).empty()) {
      pending_blank = true;
    } else {
      // The blank is written only when another piece follows and something precedes it, so the
      // result has none at either end.
      if (pending_blank && !out.empty()) out.push_back(' ');
      pending_blank = false;
      out.append(piece);
    }
    i += n;
  }
  return out;
}

// Judges the trimmed, lowercased stem, so " FAQ " passes as "faq"; callers must store that form,
// not the text they were given.
Status ValidateCustomPublicPageStem(std::string_view stem) {
  const std::string s = NormalizeCustomStem(stem);
  if (s.empty()) return Error{"page stem is required"};
  if (CodePoints(s) > kCustomStemMaxChars) return Error{"page stem too long"};
  if (!RE2::FullMatch(s, CustomStemPattern())) {
    return Error{"page stem must be lowercase letters, digits, hyphen; start with a letter"};
  }
  const auto& reserved = ReservedStems();
  if (std::find(reserved.begin(), reserved.end(), s) != reserved.end()) return Error{"page stem is reserved"};
  return Status::Ok();
}

// Returns a copy taken under the shared lock, so callers can change it or iterate over it while
// others save.
std::vector<SitePageCustomItem> LoadSitePagesCustom() {
  EnsureCustomLoaded();
  std::shared_lock lock(Custom().mu);
  return Custom().items;
}

bool IsCustomPublicPageStem(std::string_view stem) {
  const std::string s = NormalizeCustomStem(stem);
  if (s.empty()) return false;
  EnsureCustomLoaded();
  std::shared_lock lock(Custom().mu);
  return std::any_of(Custom().items.begin(), Custom().items.end(),
                     [&](const SitePageCustomItem& i) { return i.stem == s; });
}

// Falls back to the stem when the page has no label; an empty result means there is no such custom
// page.
std::string CustomPublicPageLabel(std::string_view stem) {
  const std::string s = NormalizeCustomStem(stem);
  for (const SitePageCustomItem& i : LoadSitePagesCustom()) {
    if (i.stem == s) return i.label.empty() ? s : Trimmed(i.label);
  }
  return std::string();
}

std::vector<std::string> AllEditablePublicPageStems() {
  std::vector<std::string> out = BuiltinPublicPageStems();
  for (const SitePageCustomItem& i : LoadSitePagesCustom()) out.push_back(i.stem);
  return out;
}

// Adds the page to the custom list, then to the navigation, and writes a first overlay last. A
// failure in that last step is returned although the page is already listed.
Status CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view content_language) {
  const std::string s = NormalizeCustomStem(stem);
  if (Status st = ValidateCustomPublicPageStem(s); !st) return st;
  std::string l = Trimmed(label);
  if (l.empty()) l = s;
  if (CodePoints(l) > kPageLabelMaxChars) return Error{"label too long"};
  {
    std::lock_guard op(Custom().op_mu);
    std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
    if (items.size() >= kCustomPagesMax) return Error{"custom page limit reached"};
    if (std::any_of(items.begin(), items.end(), [&](const SitePageCustomItem& i) { return i.stem == s; })) {
      return Error{"page stem already exists"};
    }
    // Starts from the last built-in default, 5 * 10 = 50, so the first custom page gets 60; if the
    // highest existing sort is 80, the next page gets 90.
    int64_t sort = kSortStep * static_cast<int64_t>(BuiltinPublicPageStems().size());
    for (const SitePageCustomItem& i : items) sort = std::max(sort, i.sort);
    sort += kSortStep;
    items.push_back({.stem = s, .label = l, .sort = sort});
    // Has to come before the navigation save, where NormalizeNavItems drops stems that are not yet
    // in the custom list.
    if (Status st = PersistCustom(items); !st) return st;
    std::vector<SitePageNavItem> nav = LoadSitePagesNav();
    nav.push_back({.stem = s, .enabled = true, .label = l, .url = "/" + s, .sort = sort});
    (void)SaveSitePagesNav(nav);
  }
  std::string lang = NormalizeLocale(content_language);
  if (lang.empty()) lang = FallbackLocale();
  // The label becomes the first title, and the near-empty body gives the page content to edit in
  // the chosen language, or in the fallback language when none is given.
  return SavePublicPageOverlay(lang, s, {{std::string(kPageTitleKey), l}, {std::string(kPageBodyKey), "<p></p>"}});
}

Status DeleteCustomPublicPage(std::string_view stem) {
  const std::string s = NormalizeCustomStem(stem);
  std::lock_guard op(Custom().op_mu);
  // Checked under op_mu, so of two simultaneous deletes the second finds the page gone and gets
  // this error.
  if (!IsCustomPublicPageStem(s)) return Error{"not a custom page"};
  std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
  std::erase_if(items, [&](const SitePageCustomItem& i) { return i.stem == s; });
  if (Status st = PersistCustom(items); !st) return st;
  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  std::erase_if(nav, [&](const SitePageNavItem& i) { return Trimmed(i.stem) == s; });
  (void)SaveSitePagesNav(nav);
  std::error_code ec;
  // Visits each language folder, since a page can have an overlay in several. A leftover file
  // would show its old text again if a page with the same stem were created later.
  for (fs::directory_iterator it(UnderRoot(kOverlayDir), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string path = (it->path() / (s + ".json")).string();
    // Released at the end of each round, so no two file locks are held together.
    std::lock_guard lock(FileLock(path));
    ::unlink(path.c_str());
  }
  return Status::Ok();
}

std::vector<SitePageNavItem> LoadSitePagesNav() {
  EnsureNavLoaded();
  std::shared_lock lock(Nav().mu);
  return Nav().items;
}

Status SaveSitePagesNav(const std::vector<SitePageNavItem>& items) {
  // Loading first matters: a first load running alongside could read the old file and then put it
  // into the cache over the list saved here.
  EnsureNavLoaded();
  std::lock_guard save(Nav().save_mu);
  // Done under save_mu and before any writing, so a refused list changes neither the file nor the
  // cache.
  Result<std::vector<SitePageNavItem>> normalized = NormalizeNavItems(items);
  if (!normalized.ok()) return normalized.error();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SitePageNavItem& i : *normalized) {
    nlohmann::ordered_json o;
    o["stem"] = i.stem;
    o["enabled"] = i.enabled;
    o["label"] = i.label;
    o["url"] = i.url;
    o["sort"] = i.sort;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["items"] = std::move(list);
  const std::string path = UnderRoot(kNavFile);
  {
    std::lock_guard file_lock(FileLock(path));
    if (Status st = WriteStateFile(path, StateFileBytesOrdered(doc)); !st) return st;
  }
  std::unique_lock lock(Nav().mu);
  Nav().items = std::move(*normalized);
  return Status::Ok();
}

// The stem is used only for an empty address, which becomes the page's own path. Accepted
// addresses come back trimmed but otherwise as written, including their case.
Result<std::string> NormalizeSitePageNavURL(std::string_view url, std::string_view stem) {
  const std::string u = Trimmed(url);
  if (u.empty()) return PublicPagePathForStem(stem);
  const std::string lower = text::AsciiLower(u);
  for (std::string_view bad : {"javascript:", "data:", "vbscript:"}) {
    if (lower.starts_with(bad)) return Error{"unsafe url scheme"};
  }
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    std::optional<UrlParts> parts = ParseUrl(u);
    if (!parts || parts->host.empty()) return Error{"invalid external url"};
    return u;
  }
  if (u.starts_with("/")) {
    // Refuses two dots in any position, so "/docs/a..b" fails as well as "/../a".
    if (u.find("..") != std::string::npos) return Error{"url path traversal denied"};
    if (u.find_first_of(" \t\r\n<>\"'") != std::string::npos) return Error{"invalid url characters"};
    return u;
  }
  return Error{"url must start with / or http(s)://"};
}

// Tries the custom page's label, then the translation of a key such as "footer_link_help", and
// finally the stem itself, so a known page does not end up without a label.
std::string DefaultFooterLabel(std::string_view stem) {
  const std::string s = Trimmed(stem);
  if (!IsBuiltinStem(s)) {
    std::string label = CustomPublicPageLabel(s);
    if (!label.empty()) return label;
  }
  const std::string key = "footer_link_" + s;
  const std::string t = Trimmed(T(key));
  // A result equal to the key is treated as having no translation.
  if (!t.empty() && t != key) return t;
  return s;
}

std::vector<FooterNavLink> ResolveFooterNavLinks() {
  std::vector<FooterNavLink> out;
  for (const SitePageNavItem& i : LoadSitePagesNav()) {
    if (!i.enabled) continue;
    FooterNavLink link;
    link.stem = i.stem;
    link.label = Trimmed(i.label);
    if (link.label.empty()) link.label = DefaultFooterLabel(i.stem);
    link.url = Trimmed(i.url);
    if (link.url.empty()) link.url = PublicPagePathForStem(i.stem);
    const std::string lower = text::AsciiLower(link.url);
    link.external = lower.starts_with("http://") || lower.starts_with("https://");
    out.push_back(std::move(link));
  }
  return out;
}

// Empties both caches so that the next use reads the files again; the files themselves stay. Takes
// load_mu before mu, the same order as the loaders.
void ResetSitePagesCacheForTesting() {
  for (auto* c : {&Custom()}) {
    std::lock_guard load(c->load_mu);
    std::unique_lock lock(c->mu);
    c->items.clear();
    c->loaded.store(false);
  }
  NavCache& n = Nav();
  std::lock_guard load(n.load_mu);
  std::unique_lock lock(n.mu);
  n.items.clear();
  n.loaded.store(false);
}

}  // namespace quendal
