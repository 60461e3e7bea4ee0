// The public site pages: the built-in pages (/help, /terms, /privacy,
// /contact, /about), the custom pages at "/{stem}", the crawler sitemap and
// the DingTalk alert help page. Texts come from services/pages/public_pages.
#pragma once

#include <string>
#include <string_view>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// One public page by stem: GET only (HEAD too answers 405), the plain 404
// for a stem that is no page, else public/site_page.html.
void HandlePublicSitePage(http::Request& r, http::Response& w, const RequestDeps& deps, std::string_view stem);
// "GET /{stem}": a custom page, else the plain 404.
void HandlePublicCustomSitePage(http::Request& r, http::Response& w, const RequestDeps& deps);
// GET and HEAD /sitemap.xml (HEAD answers the headers only).
void HandleSitemapXML(http::Request& r, http::Response& w);
// GET and HEAD /help/dingtalk.
void HandleHelpDingTalk(http::Request& r, http::Response& w, const RequestDeps& deps);

// The sitemap's base address: the configured site address unless it is the
// loopback fallback, else the forwarded or own scheme and host.
std::string PublicSiteBaseURL(const http::Request& r);
// The page description: at most 160 code points of the plain body (157 and
// "..." when longer); the page title when the body has no text.
std::string PublicPageDescription(std::string_view plain_body, std::string_view page_title);

// Binds the built-in page routes, "GET /{stem}" and "GET /help/dingtalk".
Status RegisterPublicSitePageRoutes(http::Router& router);
// Binds "GET /sitemap.xml" and "HEAD /sitemap.xml" (both run modes).
Status RegisterSitemapRoutes(http::Router& router);

}  // namespace quendal
