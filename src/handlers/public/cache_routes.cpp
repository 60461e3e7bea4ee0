/*
 * Serves logo images by name from the cache path and answers 403 for the rest of that path.
 */
#include "handlers/public/cache_routes.h"

#include <string>

#include "platform/http/static_files.h"
#include "services/branding/logo_files.h"

namespace quendal {

void ServeSiteLogo(http::Request& r, http::Response& w) {
  const std::string_view path = r.path;
  // substr clamps its length, so a path shorter than the prefix merely compares unequal. An empty
  // result, from a wrong prefix or an unaccepted name, means 404.
  const std::string file =
      path.substr(0, kLogoWebPrefix.size()) == kLogoWebPrefix ? LogoFileForName(path.substr(kLogoWebPrefix.size())) : "";
  if (file.empty()) return http::NotFound(w);
  http::ServeRegularFile(r, w, file);
}

void HandleDenyCacheDirect(http::Request&, http::Response& w) { http::PlainError(w, "Forbidden", 403); }

Status RegisterCacheRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /cache/logo/", ServeSiteLogo},
      {"/cache/", HandleDenyCacheDirect},
  });
}

}  // namespace quendal
