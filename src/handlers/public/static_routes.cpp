/*
 * Binds the file mounts, the favicon and the robots file in turn, then ends with the sitemap
 * routes; the first binding that fails stops the run and its status is returned.
 */
#include "handlers/public/static_routes.h"

#include <memory>
#include <utility>
#include <vector>

#include "handlers/public/favicon.h"
#include "handlers/public/robots.h"
#include "handlers/public/site_pages.h"
#include "platform/http/static_files.h"

namespace quendal {

Status RegisterStaticRoutes(http::Router& router, const std::string& root, std::string fallback_favicon) {
  // An empty root leaves relative paths such as static; a root of srv gives srv/static.
  const std::string base = root.empty() ? std::string() : root + "/";
  const std::vector<std::pair<std::string, std::string>> mounts = {
      {"/static/", "static"}, {"/assets/", "template/default/assets"}, {"/language/", "language"}};
  for (const auto& [prefix, dir] : mounts) {
    http::Handler files = http::NewNoDirListingFileServer(base + dir);
    // Only the prefix without its last slash is stripped, so /static/a.css reaches the file server
    // as /a.css.
    if (Status st = router.Handle(prefix, http::StripPrefix(prefix.substr(0, prefix.size() - 1), files)); !st) {
      return st;
    }
  }
  // The handler is copied for each pattern; the copies share this one string.
  auto favicon = std::make_shared<const std::string>(std::move(fallback_favicon));
  http::Handler serve_favicon = [favicon](http::Request& req, http::Response& res) {
    ServeFavicon(req, res, *favicon);
  };
  for (const char* pattern : {"GET /favicon.ico", "HEAD /favicon.ico"}) {
    if (Status st = router.Handle(pattern, serve_favicon); !st) return st;
  }
  for (const char* pattern : {"GET /robots.txt", "HEAD /robots.txt"}) {
    if (Status st = router.Handle(pattern, ServeRobotsTxt); !st) return st;
  }
  return RegisterSitemapRoutes(router);
}

}  // namespace quendal
