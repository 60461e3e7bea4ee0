// GET /widget/{file}: the core widget script "quendal.js" and each site's
// loader "<site key>.js", with validators for the way pages load them.
//
// Both answers carry Content-Type "application/javascript; charset=utf-8",
// Access-Control-Allow-Origin "*", a weak ETag W/"qdw-<version>-<size>" and
// Last-Modified. The core script asked for with ?v= its version is cached for
// a year ("public, max-age=31536000, immutable"); everything else is always
// revalidated ("public, max-age=0, must-revalidate"). If-None-Match decides
// a revalidation whenever the request carries it; If-Modified-Since only
// counts without it. Every refusal is the plain 404 "404 page not found".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// The handler of GET /widget/{file}: "quendal.js" is the core script, any
// other name "<key>.js" a site's loader; anything else answers 404.
void HandleWidgetJS(http::Request& req, http::Response& res);

// The core script, with the year-long caching allowed.
void ServeWidgetCoreJS(http::Request& req, http::Response& res);

// A site's loader: brought up to date first (EnsureSiteWidgetLoaderFresh),
// and generated from the site's row when its file is missing. A key that may
// not name a cache file, an unknown or inactive site: 404.
void ServeSiteWidgetLoaderJS(http::Request& req, http::Response& res, std::string_view site_key);

// Rewrites the site's cache files when the loader file is missing or older
// than the core script, or the record is missing or behind the table (read
// as "SELECT * FROM qd_sites WHERE site_key=? AND status=1"); without a
// database, from the cached record. A site that the table no longer holds as
// active has its cache files removed, and false is returned; write failures
// are ignored (the old file is served) and give true.
bool EnsureSiteWidgetLoaderFresh(std::string_view site_key);

// The file answer of both scripts: validators and caching as above (a
// `version` of 0 or below becomes the file's modification time), then the
// static-file answer with ranges, HEAD and conditional requests. A missing
// file answers 404.
void ServeWidgetJSFile(http::Request& req, http::Response& res, const std::string& path, int64_t version,
                       bool immutable_allowed);

// Binds GET /widget/{file} (GET also answers HEAD).
Status RegisterWidgetScriptRoutes(http::Router& router);

}  // namespace quendal
