#include "handlers/widget/widget_js.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "infra/db/database.h"
#include "platform/http/static_files.h"
#include "platform/text/unicode_space.h"
#include "services/sites/widget_cache.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr std::string_view kCoreName = "quendal.js";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "public, max-age=0, must-revalidate";

// Modification time of a regular file in Unix seconds; 0 when there is none.
int64_t RegularFileMTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

bool RegularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class SiteState { kServe, kGone };

// Brings the site's cache files up to date; `loader_present` tells whether
// the loader file exists (a missing one is always regenerated).
SiteState RefreshSiteCache(const std::string& key, bool loader_present) {
  const int64_t core = WidgetCoreJSVersion();
  const int64_t loader_time = loader_present ? RegularFileMTime(SiteCachePath(key, ".js")) : 0;
  const bool fresh = loader_present && (core < 1 || (loader_time > 0 && loader_time >= core));

  if (std::shared_ptr<Database> db = GetDB()) {
    auto row = db->GetRowPrepared("SELECT * FROM qd_sites WHERE site_key=? AND status=1", {key});
    if (row.ok()) {
      if (!row->has_value()) {
        // Deleted or switched off: its files must not keep it alive.
        (void)DeleteSiteWidgetCache(key);
        return SiteState::kGone;
      }
      const std::optional<DbRow> cached = LoadSiteWidgetCache(key);
      if (!cached || RowInt(*cached, "updated_at") < RowInt(**row, "updated_at") || !fresh) {
        (void)WriteSiteWidgetCache(**row);
      }
      return SiteState::kServe;
    }
    // The table cannot be read now: the cached record stands in for it.
  }
  if (!fresh) {
    if (std::optional<DbRow> cached = LoadSiteWidgetCache(key)) (void)WriteSiteWidgetCache(*cached);
  }
  return SiteState::kServe;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void HandleWidgetJS(http::Request& req, http::Response& res) {
  std::string name(text::TrimSpace(req.PathValue("file")));
  if (name.empty()) {
    constexpr std::string_view kPrefix = "/widget/";
    if (req.path.starts_with(kPrefix)) {
      const std::string rest = req.path.substr(kPrefix.size());
      name = rest.substr(rest.rfind('/') == std::string::npos ? 0 : rest.rfind('/') + 1);
    }
  }
  if (name.empty() || name == ".") return http::NotFound(res);
  if (name == kCoreName) return ServeWidgetCoreJS(req, res);
  if (name.size() > 2 && name.ends_with(".js")) {
    return ServeSiteWidgetLoaderJS(req, res, std::string_view(name).substr(0, name.size() - 3));
  }
  http::NotFound(res);
}

void ServeWidgetCoreJS(http::Request& req, http::Response& res) {
  ServeWidgetJSFile(req, res, WidgetCoreJSPath(), WidgetCoreJSVersion(), true);
}

void ServeSiteWidgetLoaderJS(http::Request& req, http::Response& res, std::string_view site_key) {
  const std::string key(text::TrimSpace(site_key));
  if (!ValidSiteKeyForCache(key)) return http::NotFound(res);
  const std::string path = SiteCachePath(key, ".js");
  if (RefreshSiteCache(key, RegularFileExists(path)) == SiteState::kGone) return http::NotFound(res);
  ServeWidgetJSFile(req, res, path, SiteWidgetCacheVersion(key), false);
}

bool EnsureSiteWidgetLoaderFresh(std::string_view site_key) {
  const std::string key(text::TrimSpace(site_key));
  if (!ValidSiteKeyForCache(key)) return false;
  return RefreshSiteCache(key, RegularFileExists(SiteCachePath(key, ".js"))) == SiteState::kServe;
}

void ServeWidgetJSFile(http::Request& req, http::Response& res, const std::string& path, int64_t version,
                       bool immutable_allowed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return http::NotFound(res);
  if (version <= 0) version = static_cast<int64_t>(st.st_mtim.tv_sec);

  const std::string cache_control(
      immutable_allowed && std::string(text::TrimSpace(req.QueryValue("v"))) == std::to_string(version) ? kImmutable
                                                                                                     : kRevalidate);
  res.headers.Set("Content-Type", "application/javascript; charset=utf-8");
  res.headers.Set("Access-Control-Allow-Origin", "*");
  res.headers.Set("ETag", "W/\"qdw-" + std::to_string(version) + "-" + std::to_string(st.st_size) + "\"");

  // The static-file answer over the file alone. It sets Last-Modified, and
  // answers If-None-Match against the ETag above before it looks at
  // If-Modified-Since, which it consults only when If-None-Match is absent:
  // a loader rewritten within the same second has a new ETag, and a date of
  // that second must not turn the answer into a 304 against it.
  http::Request file_req;
  file_req.method = req.method;
  file_req.path = "/" + BaseName(path);
  file_req.raw_path = file_req.path;
  file_req.target = file_req.path;
  file_req.headers = req.headers;
  file_req.remote_addr = req.remote_addr;
  file_req.tls = req.tls;
  file_req.cancel = req.cancel;
  http::NewNoDirListingFileServer(DirName(path))(file_req, res);

  // The file server's own cache rule knows nothing of these versions.
  if (res.status < 400) res.headers.Set("Cache-Control", cache_control);
}

Status RegisterWidgetScriptRoutes(http::Router& router) { return router.Handle("GET /widget/{file}", HandleWidgetJS); }

}  // namespace quendal
