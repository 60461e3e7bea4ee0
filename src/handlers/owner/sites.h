// The site pages of the user console and their JSON APIs: the entry /user,
// the site list with its editor, the site form's two front doors (page form
// and API), deletion, a new secret, one site's payload, and the embed page
// with its API.
//
// Every handler begins with RequireLogin. A {ref} names an active site of
// the logged-in user (ParseOwnedSiteRef); any other reference answers 404
// (JSON on the APIs). API answers are reply envelopes. A read that fails
// answers 500 rather than an empty list or a 404. The route table binds the
// handlers with WithDeps.
//
// A failed page-form save redirects with err=1 and leaves the refusal's key
// (without its "handlers." prefix, never the text) in the short-lived
// cookie qd_site_err (Path /user, kSiteErrorCookieSeconds, HttpOnly,
// SameSite Lax); the site list shows the text of a known key when asked
// with err=1 and clears the cookie.
#pragma once

#include <cstddef>
#include <string_view>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// Most bytes of a request body of the site routes.
inline constexpr std::size_t kSiteFormBodyBytes = 65536;

// The cookie that carries a page-form refusal to the site list.
inline constexpr std::string_view kSiteErrorCookie = "qd_site_err";
inline constexpr int64_t kSiteErrorCookieSeconds = 60;

// GET /user and every GET under /user/ that no other route takes: 302 to
// /user/dashboard.
void HandleUserIndex(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /user/sites: the page user/sites.html (ListOwnerSites; 500 when the
// list cannot be read). Data: ActiveNav "sites", Sites
// (the safe list rows of SiteListRow, newest first), SitesJSON (the
// payloads as a JSON array), Ok (the query's ok as given), Filter (the
// query's filter when "active", "connected" or "not_connected", else
// "all"), MaxSites, Summary {total, connected_sites, not_connected_sites,
// active_sites} and Error (the text of the flashed refusal, or "").
void HandleUserSites(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /user/sites/add: 302 to /user/sites?action=add (with &err=1 passed
// on). POST: saves a new site from the page form.
void HandleUserSiteAdd(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /user/sites/{ref}/edit: 302 to /user/sites?edit=<ref> (with &err=1
// passed on). POST: saves the site from the page form. A bad reference gives
// the JSON 404 for AJAX requests, the plain one otherwise.
void HandleUserSiteEdit(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /api/user/sites (create) and POST /api/user/sites/{ref} (update):
// data {site: payload, message}; 400 with the refusal's text; 405 for any
// method but POST.
void HandleAPISiteSave(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /user/sites/{ref}/delete and POST /api/user/sites/{ref}/delete: soft
// delete; data {message}; 404 / 500 with the refusal's text; 405 for any
// method but POST.
void HandleAPISiteDelete(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /api/user/sites/{ref}/rotate-secret: data {site_ref, site_key,
// site_secret (new), message}; 500 rotate_failed; 405 for any method but
// POST.
void HandleAPISiteRotateSecret(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/user/sites/{ref}: data {site: payload with the session count};
// 404 when the site is gone meanwhile, 500 when it cannot be read.
void HandleAPISiteGet(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /user/sites/{ref}/embed: the page user/embed.html after rewriting the
// site's widget cache. Data: ActiveNav, Site {id, site_ref, name,
// site_key}, EmbedCode, SiteSecret, IdentityVerify, PreviewURL,
// IdentitySnippet, IdentityPHP, IdentityNode, Ok (the query's ok is "1").
void HandleUserSiteEmbed(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/user/sites/{ref}/embed: the same data as the page: site_ref,
// site_name, site_key, site_secret, identity_verify, embed_code,
// preview_url, identity_php, identity_node, identity_snippet; 405 for any
// method but GET.
void HandleAPISiteEmbed(http::Request& r, http::Response& w, const RequestDeps& deps);

// Binds every route above (the POST routes with a body cap of
// kSiteFormBodyBytes).
Status RegisterSiteRoutes(http::Router& router);

}  // namespace quendal
