/*
 * Turns a site row into two files, a JSON record and a JavaScript loader, and answers lookups by
 * key from the record as long as the table confirms it. A write runs from the row through
 * WidgetConfigJSON and ParseAllowedDomains to the record, then through BuildSiteWidgetLoaderJS and
 * BuildWidgetBootstrapJS to the loader. Freshness is judged in two ways: the record by its
 * updated_at against the table, the loader by its modification time against the core script. The
 * state shared between calls is on disk and no lock guards it. A key has to pass
 * ValidSiteKeyForCache before a path is built from it, since SiteCachePath only trims.
 */
#include "services/sites/widget_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "config/config.h"
#include "config/file_util.h"
#include "config/project_root.h"
#include "infra/brand.h"
#include "infra/db/database.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "infra/db/row_reader.h"
#include "services/sites/script_loader.h"
#include "services/sites/site_store.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

constexpr mode_t kRecordMode = 0600;  // holds the AI key of the site's settings
constexpr mode_t kLoaderMode = 0644;
// StaticAssetVersion drops the first character of this path, so the leading slash has to stay.
constexpr std::string_view kNotifyScriptPath = "/static/js/qd-message-notify.js";
constexpr std::string_view kNotifyScriptName = "qd-message-notify.js";

// `rel` under the project root, or relative to the working directory.
std::string UnderRoot(std::string_view rel) {
  std::string root = ProjectRoot();
  if (root.empty()) return std::string(rel);
  if (root.back() != '/') root.push_back('/');
  return root + std::string(rel);
}

// Modification time in Unix seconds of a file that is not a directory; 0
// when it cannot be inspected.
int64_t FileMTime(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link counts with the time of its target. The 0 doubles as
  // "no such file", which is why callers test for a value above 0.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::string TrimmedKey(std::string_view key) { return std::string(text::TrimSpace(key)); }

// The version of a file under static/ by its web path: the modification
// time of ./static/... or of the same under the project root, else the
// program's version.
std::string StaticAssetVersion(std::string_view web_path) {
  const std::string rel(web_path.substr(1));  // "static/js/..."
  // The copy under the working directory wins over the one under the project root. With no root
  // known both candidates name the same file.
  for (const std::string& candidate : {"./" + rel, UnderRoot(rel)}) {
    if (const int64_t t = FileMTime(candidate); t > 0) return std::to_string(t);
  }
  const std::string version = AppVersion();
  return version.empty() ? "1" : version;
}

// A JSON number as a whole number (floats truncated); 0 for anything else.
int64_t JsonInt64(const nlohmann::json& v) {
  // Has to come before the is_number_integer test, which is true for unsigned numbers as well: a
  // value above the int64_t maximum would reach the signed read there instead of being capped
  // here.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // The constant is 2^63 as a double, one above the largest int64_t. Converting a double outside
    // the range is undefined behaviour, so such values, infinities included, are capped before the
    // cast; NaN compares false with both limits and is therefore handled first.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// The record file as it is written and read back.
struct CacheRecord {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string site_key;
  std::string name;
  std::string allowed_domains;
  // An object or null once ReadJsonFields has succeeded; LoadSiteWidgetCache hands null on as
  // empty text.
  nlohmann::json widget_config;
  int64_t updated_at = 0;
  int64_t status = 0;
};

void ReadJsonFields(json::ObjectReader& r, CacheRecord& rec) {
  r.Field("id", rec.id);
  r.Field("user_id", rec.user_id);
  r.Field("site_key", rec.site_key);
  r.Field("name", rec.name);
  r.Field("allowed_domains", rec.allowed_domains);
  r.Field("widget_config", rec.widget_config);
  r.Field("updated_at", rec.updated_at);
  r.Field("status", rec.status);
  // Null passes as "no settings". A string, number or array fails the reader, and ReadCacheRecord
  // then drops the whole record.
  if (!rec.widget_config.is_null() && !rec.widget_config.is_object()) r.Fail("widget_config: want an object");
}

// Missing, broken and inactive records all give the same empty result, so callers need no separate
// handling for a damaged file. The key must already be trimmed and valid.
std::optional<CacheRecord> ReadCacheRecord(const std::string& key) {
  std::optional<std::string> bytes = ReadFileIfPresent(SiteCachePath(key, ".json"));
  if (!bytes) return std::nullopt;
  json::ObjectReader reader;
  if (Status st = json::ParseObject(*bytes, std::numeric_limits<std::size_t>::max(), reader); !st) {
    return std::nullopt;
  }
  CacheRecord rec;
  ReadJsonFields(reader, rec);
  if (!reader.ok() || rec.site_key.empty() || rec.status != kSiteStatusActive) return std::nullopt;
  return rec;
}

// Removes one file; a missing file counts as removed.
Status RemoveIfPresent(const std::string& path) {
  // Counting ENOENT as success lets a delete be repeated, or finished after only one of the two
  // files was removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Status::Ok();
  return Error{"remove " + path + ": " + std::strerror(errno)};
}

}  // namespace

// ---- Names and places ----

bool ValidSiteKeyForCache(std::string_view site_key) {
  const std::string_view key = text::TrimSpace(site_key);
  // The length is taken after trimming: " abcd1234 " passes with 8 bytes, "abc1234" fails with 7.
  if (key.size() < 8 || key.size() > 80) return false;
  for (const char c : key) {
    // With "/" and "." left out, a key can neither lead out of the cache directory nor bring an
    // extension of its own.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string WidgetCacheDir() { return UnderRoot("cache/widget"); }

Status EnsureWidgetCacheDir() { return MakeDirs(WidgetCacheDir(), 0755); }

std::string SiteCachePath(std::string_view site_key, std::string_view extension) {
  return WidgetCacheDir() + "/" + TrimmedKey(site_key) + std::string(extension);
}

std::string WidgetCoreJSPath() { return UnderRoot("static/widget/quendal.js"); }

int64_t WidgetCoreJSVersion() { return FileMTime(WidgetCoreJSPath()); }

int64_t SiteWidgetCacheVersion(std::string_view site_key) {
  if (!ValidSiteKeyForCache(site_key)) return 0;
  if (const int64_t t = FileMTime(SiteCachePath(site_key, ".js")); t > 0) return t;
  // Reached when the loader file is missing, for instance after WriteSiteWidgetCache wrote the
  // record but failed on the loader. The record alone then supplies the version.
  if (std::optional<DbRow> row = LoadSiteWidgetCache(site_key)) {
    const int64_t updated = RowInt(*row, "updated_at");
    if (updated > 0) return updated;
  }
  return 0;
}

// ---- What the widget is told ----

nlohmann::json WidgetBrandSettings() {
  const std::string team = GetBrandTeam();
  return {
      {"product_code", GetProductCode()},
      {"product_name", GetProductName()},
      {"brand_team", team},
      {"brand_url", GetOfficialLinkURL()},
      {"copyright", "\u00a9 2020-2026 Powered by " + team},
  };
}

nlohmann::json WidgetAssetVersions() {
  nlohmann::json out = nlohmann::json::object();
  const std::string version = StaticAssetVersion(kNotifyScriptPath);
  if (!version.empty()) {
    out[std::string(kNotifyScriptName)] = version;
    out[std::string(kNotifyScriptPath)] = version;
  }
  return out;
}

std::string BuildWidgetBootstrapJS(nlohmann::json settings, std::string_view api_base) {
  const std::string base = http::TrimBaseURL(api_base);
  // Looking up or assigning by key needs an object; assigning by key on an array or a string would
  // throw.
  if (!settings.is_object()) settings = nlohmann::json::object();
  // Only absent keys are filled, so the values that BuildSiteWidgetLoaderJS has already set stay
  // as they are.
  if (!settings.contains("assetVersions")) settings["assetVersions"] = WidgetAssetVersions();
  if (!settings.contains("brand")) settings["brand"] = WidgetBrandSettings();

  int64_t version = WidgetCoreJSVersion();
  // The version in the address makes browsers fetch the core script again after it changes. While
  // its file time is unknown, a configVersion of 1700000000 gives "?v=1700000000"; without that
  // key the address ends in "?v=0".
  if (version <= 0) {
    auto it = settings.find("configVersion");
    version = it == settings.end() ? 0 : JsonInt64(*it);
  }
  const std::string core_url = base + "/widget/quendal.js?v=" + std::to_string(version);

  // json::Dump writes "<", ">", "&", U+2028 and U+2029 as \u escapes, so the
  // settings are safe both as script text and inside it; the loader's call
  // writes the address as safely.
  std::string js;
  // The whole script sits in a function that is called at once, which keeps q out of the page's
  // global names.
  js += "(function(w,d){\n";
  js += ScriptLoaderFunctionJS({.marker_attribute = kWidgetCoreMarkerAttribute}) + "\n";
  // Object.assign changes the page's existing object in place: keys the page set itself survive
  // unless the settings hold the same key, in which case the value from here wins.
  js += "var q=Object.assign(w.QuendalSettings||{}," + json::Dump(settings) + ");\n";
  js += "w.QuendalSettings=q;\n";
  // A failed ping must not stop the widget: try covers a browser without fetch, and the catch on
  // the promise covers a failed request. keepalive lets the request outlive a page that is being
  // left, and "omit" sends no cookies with it.
  js += "if(q.apiBase&&q.siteKey){try{w.fetch(q.apiBase+\"/api/widget/ping\",{method:\"POST\",";
  js += "headers:{\"Content-Type\":\"application/json\"},";
  js += "body:JSON.stringify({site_key:q.siteKey,page_url:String(w.location.href)}),";
  js += "keepalive:true,credentials:\"omit\"}).catch(function(){})}catch(e){}}\n";
  // The load comes last, so QuendalSettings is already in place when the core script runs.
  js += ScriptLoaderCallJS(core_url, kWidgetCoreLoadTimeoutMs) + "\n";
  js += "})(window,document);\n";
  return js;
}

std::string BuildSiteWidgetLoaderJS(std::string_view site_key, std::string_view site_url,
                                    const nlohmann::json& widget_config, const std::vector<std::string>& allowed_domains,
                                    int64_t updated_at) {
  const std::string base = http::TrimBaseURL(site_url);
  nlohmann::json published = widget_config.is_object() ? widget_config : WidgetConfigJSON("");
  // Only the copy loses the key; the record that WriteSiteWidgetCache writes from the same config
  // keeps it. Erasing an absent key does nothing.
  published.erase("ai_api_key");

  nlohmann::json settings = {
      {"siteKey", std::string(site_key)},
      {"apiBase", base},
      {"widgetConfig", std::move(published)},
      {"allowedDomains", allowed_domains.empty() ? nlohmann::json::array() : nlohmann::json(allowed_domains)},
      {"assetVersions", WidgetAssetVersions()},
      {"brand", WidgetBrandSettings()},
  };
  if (updated_at > 0) settings["configVersion"] = updated_at;
  return "/* Quendal Widget Loader */\n" + BuildWidgetBootstrapJS(std::move(settings), base);
}

// ---- The cache files ----

Status WriteSiteWidgetCache(const DbRow& row) {
  const std::string key = TrimmedKey(RowText(row, "site_key"));
  // Checked before the directory is made or a path is built, so a refused key leaves the disk
  // untouched.
  if (!ValidSiteKeyForCache(key)) return Error{"invalid site_key"};
  if (Status st = EnsureWidgetCacheDir(); !st) return st;

  const nlohmann::json config = WidgetConfigJSON(RowText(row, "widget_config"));
  const std::string allowed_text = RowText(row, "allowed_domains");
  const std::vector<std::string> domains = ParseAllowedDomains(allowed_text);
  const int64_t updated_at = RowInt(row, "updated_at");

  // The ordered type keeps the fields in the order they are added, where nlohmann::json would sort
  // them by name.
  nlohmann::ordered_json record;
  record["id"] = RowInt(row, "id");
  record["user_id"] = RowInt(row, "user_id");
  record["site_key"] = key;
  record["name"] = RowText(row, "name");
  record["allowed_domains"] = allowed_text;
  record["widget_config"] = nlohmann::ordered_json(config);
  record["updated_at"] = updated_at;
  // Not read from the row: the caller must pass the row of an active site, because the record will
  // claim that status and ReadCacheRecord accepts no other.
  record["status"] = kSiteStatusActive;
  if (Status st = WriteFileAtomic(SiteCachePath(key, ".json"), json::DumpIndentedOrdered(record), kRecordMode); !st) {
    return st;
  }

  // The trimmed key goes into the script, not the row's text, so the siteKey in the page matches
  // the file name.
  const std::string loader = BuildSiteWidgetLoaderJS(key, SiteURL(), config, domains, updated_at);
  return WriteFileAtomic(SiteCachePath(key, ".js"), loader, kLoaderMode);
}

std::optional<DbRow> LoadSiteWidgetCache(std::string_view site_key) {
  const std::string key = TrimmedKey(site_key);
  if (!ValidSiteKeyForCache(key)) return std::nullopt;
  std::optional<CacheRecord> rec = ReadCacheRecord(key);
  if (!rec) return std::nullopt;
  DbRow row;
  row["id"] = rec->id;
  row["user_id"] = rec->user_id;
  row["updated_at"] = rec->updated_at;
  row["status"] = rec->status;
  row["site_key"] = rec->site_key;
  row["name"] = rec->name;
  row["allowed_domains"] = rec->allowed_domains;
  // Turned back into text because a table row holds this column as text; readers can then pass
  // either kind of row to WidgetConfigJSON, which reads the empty string as the defaults.
  row["widget_config"] = rec->widget_config.is_object() ? json::Dump(rec->widget_config) : std::string();
  // Tells this row, which has only the columns set here, from a full table row.
  // WriteSiteWidgetCache ignores the extra entry, so the row can be written back.
  row["_from_widget_cache"] = true;
  return row;
}

Status DeleteSiteWidgetCache(std::string_view site_key) {
  const std::string key = TrimmedKey(site_key);
  if (!ValidSiteKeyForCache(key)) return Status::Ok();
  Status result;
  // A failure on the record does not stop the attempt on the loader. Each failure is logged, and
  // the first one is returned.
  for (const char* ext : {".json", ".js"}) {
    if (Status st = RemoveIfPresent(SiteCachePath(key, ext)); !st) {
      log::Info("[widget cache] site=" + key + " err=" + st.error().message);
      if (result.ok()) result = st;
    }
  }
  return result;
}

// ---- For the widget API and the site pages ----

std::optional<DbRow> LoadWidgetSiteRecord(Database& db, std::string_view site_key) {
  const std::string key = TrimmedKey(site_key);
  if (!ValidSiteKeyForCache(key)) return std::nullopt;
  std::optional<DbRow> cached = LoadSiteWidgetCache(key);

  if (cached) {
    // One indexed read confirms the record: the site is still active and the
    // record is not behind the table.
    Result<std::optional<int64_t>> current = LoadActiveSiteUpdatedAt(db, key);
    // With the table unreadable the record answers unconfirmed, so a site switched off meanwhile
    // is still served until a read succeeds.
    if (!current.ok()) return cached;
    if (!current->has_value()) {
      (void)DeleteSiteWidgetCache(key);
      return std::nullopt;
    }
    // A record at 100 answers for a table value of 100; a table value of 120 falls through to the
    // full read below.
    if (**current <= RowInt(*cached, "updated_at")) return cached;
  }

  Result<std::optional<DbRow>> row = LoadActiveSiteByKey(db, key);
  // By now cached is either empty or known to be behind; an outdated record is still preferred to
  // no answer.
  if (!row.ok()) return cached;
  if (!row->has_value()) {
    // A cached record can get here if the site was switched off between the two reads.
    if (cached) (void)DeleteSiteWidgetCache(key);
    return std::nullopt;
  }
  (void)WriteSiteWidgetCache(**row);
  // The row answers whether or not the cache write worked. The move has to follow that write,
  // which still needs the row's contents.
  return std::move(*row);
}

namespace {

// A loader is current when it is a regular file not older than the core
// script (any loader is, while the core script is unreadable).
bool LoaderCurrent(const std::string& key) {
  struct stat st {};
  const std::string path = SiteCachePath(key, ".js");
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t loader_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  const int64_t core = WidgetCoreJSVersion();
  // Times are whole seconds and a tie counts as current: with the core script at 500 a loader from
  // 500 stays and one from 499 is rewritten.
  return core < 1 || (loader_time > 0 && loader_time >= core);
}

// Rewrites the loader from the cached record when it is not current.
void RefreshLoaderFromRecord(const std::string& key) {
  if (LoaderCurrent(key)) return;
  // Without a usable record the old loader, if there is one, stays in place. Writing gives the
  // loader a new modification time, which makes it current again.
  if (std::optional<DbRow> cached = LoadSiteWidgetCache(key)) (void)WriteSiteWidgetCache(*cached);
}

}  // namespace

bool RefreshSiteWidgetLoader(Database& db, std::string_view site_key) {
  const std::string key = TrimmedKey(site_key);
  if (!ValidSiteKeyForCache(key)) return false;
  const bool current = LoaderCurrent(key);
  Result<std::optional<DbRow>> row = LoadActiveSiteByKey(db, key);
  if (!row.ok()) {
    // The table cannot be read now: the cached record stands in for it.
    RefreshLoaderFromRecord(key);
    return true;
  }
  if (!row->has_value()) {
    // Deleted or switched off: its files must not keep it alive.
    (void)DeleteSiteWidgetCache(key);
    return false;
  }
  const std::optional<DbRow> cached = LoadSiteWidgetCache(key);
  // A missing record is reason enough even beside a current loader, since LoadWidgetSiteRecord
  // depends on the record.
  if (!cached || RowInt(*cached, "updated_at") < RowInt(**row, "updated_at") || !current) {
    (void)WriteSiteWidgetCache(**row);
  }
  return true;
}

bool RefreshSiteWidgetLoaderFromRecord(std::string_view site_key) {
  const std::string key = TrimmedKey(site_key);
  if (!ValidSiteKeyForCache(key)) return false;
  RefreshLoaderFromRecord(key);
  return true;
}

void SyncSiteWidgetCache(const DbRow& row) {
  if (Status st = WriteSiteWidgetCache(row); !st) {
    log::Info("[widget cache] site=" + RowText(row, "site_key") + " err=" + st.error().message);
  }
}

}  // namespace quendal
