#include "handlers/public/favicon.h"

#include <sys/stat.h>

#include "config/file_util.h"
#include "config/project_root.h"

namespace quendal {

const char kFallbackFaviconBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP4z8BQDwAEgAF/posBPQAAAABJRU5ErkJggg==";

void ServeFavicon(http::Request& req, http::Response& res, const std::string& fallback) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.headers.Set("Allow", "GET, HEAD");
    http::PlainError(res, "method not allowed", 405);
    return;
  }
  const std::string root = ProjectRoot();
  const std::string path = (root.empty() ? std::string("static") : root + "/static") + "/favicon.ico";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (Result<std::string> bytes = ReadWholeFile(path); bytes.ok()) {
      res.headers.Set("Content-Type", "image/x-icon");
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.headers.Set("Cache-Control", "public, max-age=86400");
      res.body = std::move(*bytes);
      return;
    }
  }
  if (!fallback.empty()) {
    res.headers.Set("Content-Type", "image/png");
    res.body = fallback;
    return;
  }
  http::NotFound(res);
}

}  // namespace quendal
