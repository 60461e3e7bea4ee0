/*
 * Answers the favicon request from the first source that works: the uploaded icon, the static
 * file, the caller's fallback bytes, then 404. A source that fails is passed over without an
 * error, and the custom icon is read and checked anew on each request.
 */
#include "handlers/public/favicon.h"

#include <sys/stat.h>

#include "config/file_util.h"
#include "config/project_root.h"
#include "platform/http/static_files.h"
#include "services/branding/favicon_files.h"

namespace quendal {
namespace {

// The icon headers, and the bytes with no modification time.
void WriteFaviconBytes(http::Response& res, std::string bytes, const std::string& mime) {
  res.headers.Set("Content-Type", mime);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Cache-Control", "public, max-age=86400");
  // `bytes` is a by-value parameter, so the uploaded icon is moved in while the shared fallback is
  // copied.
  res.body = std::move(bytes);
}

}  // namespace

const char kFallbackFaviconBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP4z8BQDwAEgAF/posBPQAAAABJRU5ErkJggg==";

void ServeFavicon(http::Request& req, http::Response& res, const std::string& fallback) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.headers.Set("Allow", "GET, HEAD");
    http::PlainError(res, "method not allowed", 405);
    return;
  }
  if (const std::string custom = FaviconAbsPath(EffectiveFaviconURL()); !custom.empty()) {
    // The content is checked as well as the path, so a file that was damaged or replaced falls
    // through to the static icon.
    if (Result<std::string> bytes = ReadWholeFile(custom); bytes.ok() && IsFaviconBytes(*bytes)) {
      return WriteFaviconBytes(res, std::move(*bytes), FaviconMIMEForPath(custom));
    }
  }
  const std::string root = ProjectRoot();
  // Without a project root the path is relative to the working directory: static/favicon.ico.
  const std::string path = (root.empty() ? std::string("static") : root + "/static") + "/favicon.ico";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    res.headers.Set("Content-Type", "image/x-icon");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Cache-Control", "public, max-age=86400");
    return http::ServeRegularFile(req, res, path);
  }
  // Written to the body as it is, so the caller must pass decoded PNG bytes, not the Base64 text
  // above.
  if (!fallback.empty()) return WriteFaviconBytes(res, fallback, "image/png");
  http::NotFound(res);
}

}  // namespace quendal
