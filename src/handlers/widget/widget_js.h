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
// The loader bytes are those the widget cache wrote (BuildSiteWidgetLoaderJS),
// never generated here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// The handler of GET /widget/{file}: "quendal.js" is the core script, any
// other name "<key>.js" a site's loader; anything else answers 404. `db` is
// the process's database, null while it has none: the loaders are then
// served from their cache files alone.
void HandleWidgetJS(http::Request& req, http::Response& res, Database* db);

// The core script, with the year-long caching allowed.
void ServeWidgetCoreJS(http::Request& req, http::Response& res);

// A site's loader: brought up to date first (RefreshSiteWidgetLoader, or
// RefreshSiteWidgetLoaderFromRecord without a database), and generated from
// the site's row or record when its file is missing. A key that may not name
// a cache file, an unknown or inactive site: 404.
void ServeSiteWidgetLoaderJS(http::Request& req, http::Response& res, std::string_view site_key, Database* db);

// The file answer of both scripts: validators and caching as above (a
// `version` of 0 or below becomes the file's modification time); a trimmed
// If-None-Match equal to the tag answers 304 at once, without the file being
// opened; else the static-file answer with ranges, HEAD and conditional
// requests. A missing file answers 404.
void ServeWidgetJSFile(http::Request& req, http::Response& res, const std::string& path, int64_t version,
                       bool immutable_allowed);

// Binds GET /widget/{file}, and the core script's own address, whose
// answers are made on the connection's I/O thread (GET also answers HEAD).
Status RegisterWidgetScriptRoutes(http::Router& router);

}  // namespace quendal
