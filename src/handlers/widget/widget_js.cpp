#include "handlers/widget/widget_js.h"

#include <sys/stat.h>

#include <memory>

#include "infra/db/database.h"
#include "platform/http/static_files.h"
#include "platform/text/unicode_space.h"
#include "services/sites/widget_cache.h"

namespace quendal {
namespace {

constexpr std::string_view kCoreName = "quendal.js";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "public, max-age=0, must-revalidate";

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

void HandleWidgetJS(http::Request& req, http::Response& res, Database* db) {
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
    return ServeSiteWidgetLoaderJS(req, res, std::string_view(name).substr(0, name.size() - 3), db);
  }
  http::NotFound(res);
}

void ServeWidgetCoreJS(http::Request& req, http::Response& res) {
  // Its version is its modification time (WidgetCoreJSVersion), which the
  // file answer reads from the one look it takes at the file.
  ServeWidgetJSFile(req, res, WidgetCoreJSPath(), 0, true);
}

void ServeSiteWidgetLoaderJS(http::Request& req, http::Response& res, std::string_view site_key, Database* db) {
  const std::string key(text::TrimSpace(site_key));
  const bool served = db != nullptr ? RefreshSiteWidgetLoader(*db, key) : RefreshSiteWidgetLoaderFromRecord(key);
  if (!served) return http::NotFound(res);
  ServeWidgetJSFile(req, res, SiteCachePath(key, ".js"), SiteWidgetCacheVersion(key), false);
}

void ServeWidgetJSFile(http::Request& req, http::Response& res, const std::string& path, int64_t version,
                       bool immutable_allowed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return http::NotFound(res);
  if (version <= 0) version = static_cast<int64_t>(st.st_mtim.tv_sec);

  const std::string cache_control(
      immutable_allowed && std::string(text::TrimSpace(req.QueryValue("v"))) == std::to_string(version) ? kImmutable
                                                                                                     : kRevalidate);
  const std::string etag = "W/\"qdw-" + std::to_string(version) + "-" + std::to_string(st.st_size) + "\"";
  res.headers.Set("Access-Control-Allow-Origin", "*");
  res.headers.Set("ETag", etag);

  // The page's own revalidation: its tag answers 304 before anything else
  // is asked, without the file being opened (as the static-file answer
  // writes it: no type, no date beside the tag).
  if (std::string_view(text::TrimSpace(req.Header("If-None-Match"))) == etag) {
    res.headers.Set("Cache-Control", cache_control);
    res.status = 304;
    res.body.clear();
    return;
  }
  res.headers.Set("Content-Type", "application/javascript; charset=utf-8");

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

Status RegisterWidgetScriptRoutes(http::Router& router) {
  // The core script is a file answer alone, fetched on page views of every
  // site: it is answered on the connection's own thread. The loaders read
  // the site's row, so they run on the handler pool.
  if (Status st = router.Handle("GET /widget/" + std::string(kCoreName), ServeWidgetCoreJS,
                                http::RouteOptions{.on_io_thread = true});
      !st) {
    return st;
  }
  // Not WithDeps: the scripts are served from the cache while there is no
  // database, instead of the 500 that WithDeps would answer.
  return router.Handle("GET /widget/{file}", [](http::Request& req, http::Response& res) {
    const std::shared_ptr<Database> db = GetDB();
    HandleWidgetJS(req, res, db.get());
  });
}

}  // namespace quendal
