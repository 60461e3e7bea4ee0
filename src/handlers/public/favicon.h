// /favicon.ico: the administrator's uploaded icon when it is still a valid
// icon file, else static/favicon.ico of the project root when present, else
// the built-in fallback image.
#pragma once

#include <string>

#include "platform/http/http_types.h"

namespace quendal {

// Base64 of a one-pixel PNG (RGBA 255, 0, 0, 127), the fallback favicon.
extern const char kFallbackFaviconBase64[];

// GET and HEAD: the uploaded icon (by its extension's type, no
// Last-Modified), else static/favicon.ico under the project root when it is
// a file (Last-Modified, conditional and range requests), else `fallback` as
// image/png when not empty, else 404. Other methods: 405.
void ServeFavicon(http::Request& req, http::Response& res, const std::string& fallback);

}  // namespace quendal
