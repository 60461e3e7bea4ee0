// Static files served from a directory: never a directory listing, and a
// cache lifetime for CSS and scripts that follows the version in their address.
#pragma once

#include <string>

#include "platform/http/http_types.h"

namespace quendal::http {

// A handler that serves the files under `dir` at the request path (the mount
// prefix already removed, see StripPrefix). It first sets the versioned cache
// header, then answers as a static file server: Content-Type by extension or
// sniffed from the first bytes, Last-Modified, If-Modified-Since (304),
// If-Unmodified-Since (412), one byte range (206, or 416 when it lies past
// the end), HEAD and every other method like GET. A directory, the mount
// root and a missing file all answer 404 "404 page not found"; an unreadable
// file 403, any other failure 500. The path is cleaned lexically first, so
// it never leaves `dir`; symbolic links inside `dir` are followed.
Handler NewNoDirListingFileServer(std::string dir);

// Serves the regular file at `full_path` (already resolved and checked by the
// caller) the way the file server above does: Content-Type (unless already
// set), Last-Modified, conditional requests, one byte range, HEAD. A missing
// file, a directory or anything but a regular file answers 404.
void ServeRegularFile(const Request& req, Response& res, const std::string& full_path);

// Removes `prefix` from the request's path and raw path for `next` (and puts
// them back afterwards); answers 404 when the path does not start with it.
// An empty prefix gives `next` itself.
Handler StripPrefix(std::string prefix, Handler next);

// For ".css", ".js" and ".mjs" files (extension in any case) that exist under
// `dir` at the cleaned request path: Cache-Control "public, max-age=31536000,
// immutable" when the query value `v` (trimmed) equals the file's
// modification time in Unix seconds, else "public, max-age=0,
// must-revalidate". Sets nothing for any other request.
void SetVersionedStaticCacheHeaders(Response& res, const Request& req, const std::string& dir);

}  // namespace quendal::http
