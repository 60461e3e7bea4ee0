/*
 * Serves the owner's site console as HTML pages and as a JSON API over the same store calls.
 * Handlers first resolve the login, and those bound to one site then resolve its reference, before
 * they read or change anything. Page-form and API saves meet in SaveFromForm, where site id 0
 * means a new site. A failed page save travels through two redirects: the refusal's key goes into
 * a cookie, err=1 goes into the URL, and HandleUserSites turns the pair back into text.
 * RegisterSiteRoutes ties the handlers to their paths.
 */
#include "handlers/owner/sites.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/common/auth_session.h"
#include "handlers/common/owned_refs.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_types.h"
#include "services/common/opaque_ref.h"
#include "services/sites/site_embed.h"
#include "services/sites/site_payload.h"
#include "services/sites/site_records.h"
#include "services/sites/site_store.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr std::string_view kMethodNotAllowed = "method not allowed";
constexpr std::string_view kKeyPrefix = "handlers.";

// The refusals a page-form save can flash to the site list, as the cookie
// holds them (the key without "handlers.").
constexpr std::array<std::string_view, 10> kFlashableRefusals = {
    kSiteErrBadRequest,      kSiteErrNameRequired,    kSiteErrTitleTooLong, kSiteErrSendTooLong,
    kSiteErrLauncherTooLong, kSiteErrLauncherInvalid, kSiteErrNotFound,     kSiteErrLimit,
    kSiteErrSaveFailed,      kSiteErrCreateFailed,
};

// Strips the prefix when it is there and returns any other text unchanged, so
// "handlers.sites.deleted" becomes "sites.deleted". The result is a view into the argument, so the
// key's storage must outlive it.
std::string_view FlashValue(std::string_view key) {
  return key.substr(0, kKeyPrefix.size()) == kKeyPrefix ? key.substr(kKeyPrefix.size()) : key;
}

// The key a flash cookie value stands for, when it is one of the known ones.
std::optional<std::string_view> FlashedKey(std::string_view value) {
  // Each known key is shortened the same way as when the cookie was written, so both sides compare
  // in one form. The cookie comes from the browser and can hold anything; it can only select a key
  // from the list, and its own text never reaches the page. A new refusal that a page save can
  // return must be added to the list, or the site list shows no message for it.
  for (std::string_view key : kFlashableRefusals) {
    if (FlashValue(key) == value) return key;
  }
  return std::nullopt;
}

// Both sets and clears the flash cookie: a save passes the key with kSiteErrorCookieSeconds, while
// the site list passes an empty value with max_age 0. Browsers identify a cookie by name, domain
// and path, so using one function for both keeps the clearing call aimed at the same cookie.
void SetFlashCookie(http::Response& w, const http::Request& r, std::string_view value, int64_t max_age) {
  http::Cookie c = http::LaxCookie(kSiteErrorCookie, value, max_age, true, CookieSecure(r));
  // Covers /user/sites, where the cookie is read, and keeps it off requests under /api.
  c.path = "/user";
  w.SetCookie(c);
}

// HEAD counts as GET, so a HEAD request that reaches a handler is not refused with 405.
bool IsGet(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

bool WantsErr(const http::Request& r) { return r.QueryValue("err") == "1"; }

// The canonical reference of a resolved site; the path's own when none can
// be made.
std::string SiteRefOf(const OwnedRef& site, const http::Request& r) {
  // A failed or empty encoding falls back to the trimmed path text, which is what the site was
  // resolved from. Callers can therefore build redirect URLs without handling an error of their
  // own.
  Result<std::string> ref = EncodeSiteRef(site.id);
  if (ref.ok() && !ref->empty()) return *ref;
  return std::string(text::TrimSpace(r.PathValue("ref")));
}

// The shared save of page form and API. A site_id of 0 creates a site and any other id updates
// that one. A form that does not parse returns its error before PersistSite is called, so nothing
// is stored; either error's message is a translation key that callers pass to T or FlashValue.
Result<nlohmann::ordered_json> SaveFromForm(Database& db, const http::Request& r, int64_t user_id, int64_t site_id) {
  Result<SiteFormInput> input = ParseSiteForm(r);
  if (!input.ok()) return input.error();
  return PersistSite(db, user_id, site_id, *input, ChatNow());
}

// The page form's save and answer. `ref` is the edited site's reference
// ("" for a new site).
void SaveSiteForm(Database& db, http::Request& r, http::Response& w, const SessionUser& user, int64_t site_id,
                  const std::string& ref) {
  const bool ajax = IsAjaxRequest(r);
  Result<nlohmann::ordered_json> saved = SaveFromForm(db, r, user.id, site_id);
  // Script callers get JSON and no redirect. Parse and store failures both answer 400 here, and
  // the message of a successful save stays empty.
  if (ajax) {
    if (!saved.ok()) return JSONMsg(w, 400, false, T(saved.error().message));
    const nlohmann::ordered_json data = {{"site", *saved}, {"message", ""}};
    return JSONPayload(w, true, data);
  }
  if (!saved.ok()) {
    // Only the key is stored, so the text is translated when the list is shown. The redirect leads
    // to the add or edit route, whose GET branch forwards err=1 to /user/sites. For a new site the
    // chain is /user/sites/add?err=1, then /user/sites?action=add&err=1.
    SetFlashCookie(w, r, FlashValue(saved.error().message), kSiteErrorCookieSeconds);
    return http::Redirect(r, w, site_id == 0 ? "/user/sites/add?err=1" : "/user/sites/" + ref + "/edit?err=1", 302);
  }
  // An edit returns to the list, while a new site goes on to its embed page. There ok=1 sets the
  // page's Ok flag.
  if (site_id != 0) return http::Redirect(r, w, "/user/sites", 302);
  // Without a site_ref in the payload there is no embed URL to build, so the list is the fallback.
  const std::string new_ref = saved->value("site_ref", std::string());
  http::Redirect(r, w, new_ref.empty() ? "/user/sites" : "/user/sites/" + new_ref + "/embed?ok=1", 302);
}

// The login and the active site of a POST route of the JSON API, or the
// refusal already written (401, 405, 404).
bool ResolvePostedSite(Database& db, http::Request& r, http::Response& w, SessionUser& user, OwnedRef& site) {
  // The order matters: the login fills `user`, which the ownership check needs, and the method is
  // tested before the site is looked up. A GET with an unknown reference therefore answers 405,
  // not 404. On false the caller must return without writing anything more.
  if (!RequireLogin(db, w, r, user)) return false;
  if (r.method != "POST") {
    JSONMsg(w, 405, false, kMethodNotAllowed);
    return false;
  }
  return ParseOwnedSiteRef(db, w, r, &user, true, site);
}

// A failed change of a site: 404 when it is no longer there, else 500.
void WriteChangeRefusal(http::Response& w, const Error& error) {
  // The comparison works on the untranslated key, so it must come before T turns the message into
  // display text.
  JSONMsg(w, error.message == kSiteErrNotFound ? 404 : 500, false, T(error.message));
}

// Limits the query value to the three known filters. The match is exact after trimming: " active "
// gives "active", while "Active" or a missing value gives "all".
std::string Filter(const http::Request& r) {
  const std::string value(text::TrimSpace(r.QueryValue("filter")));
  return value == "active" || value == "connected" || value == "not_connected" ? value : "all";
}

}  // namespace

void HandleUserIndex(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  http::Redirect(r, w, "/user/dashboard", 302);
}

void HandleUserSites(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  // The listing brings the rows, the JSON payloads and the counts in one result. If it fails, the
  // detail goes to the log and the browser sees only the general system error.
  Result<OwnerSiteListing> listing = ListOwnerSites(deps.db, user.id, ChatNow());
  if (!listing.ok()) {
    log::Info("[sites] list user=" + std::to_string(user.id) + ": " + listing.error().message);
    return http::PlainError(w, T("handlers.err_system"), 500);
  }

  std::string error;
  // The cookie is looked at only when the URL carries err=1, so a plain visit to the list neither
  // shows nor clears a pending refusal. Once a known key has been shown the cookie is cleared, so
  // a reload does not repeat the message. An unknown value shows nothing and is left to expire.
  if (WantsErr(r)) {
    if (std::optional<std::string> flashed = r.CookieValue(kSiteErrorCookie)) {
      if (std::optional<std::string_view> key = FlashedKey(*flashed)) {
        error = T(*key);
        SetFlashCookie(w, r, "", 0);
      }
    }
  }

  // Only `sites` and `payloads` are moved out of the listing; the counts read further down are
  // separate members and stay valid. The not-connected figure is derived: a total of 5 with 2
  // connected gives 3.
  nlohmann::json data = {
      {"ActiveNav", "sites"},
      {"Sites", std::move(listing->sites)},
      {"SitesJSON", std::move(listing->payloads)},
      {"Ok", r.QueryValue("ok")},
      {"Filter", Filter(r)},
      {"MaxSites", listing->max_sites},
      {"Summary",
       {{"total", listing->total},
        {"connected_sites", listing->connected},
        {"not_connected_sites", listing->total - listing->connected},
        {"active_sites", listing->active}}},
      {"Error", error},
  };
  TemplateData td = BaseTemplateData(deps.db, r, user, T("handlers.page.user_sites"), "user", std::move(data));
  RenderHTML(w, "user/sites.html", td);
}

void HandleUserSiteAdd(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  // There is no separate add page: the form belongs to the site list, so any method but POST is
  // sent there with action=add.
  if (r.method != "POST") {
    return http::Redirect(r, w, WantsErr(r) ? "/user/sites?action=add&err=1" : "/user/sites?action=add", 302);
  }
  // Id 0 with an empty reference marks a new site for SaveSiteForm.
  SaveSiteForm(deps.db, r, w, user, 0, "");
}

void HandleUserSiteEdit(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef site;
  // The AJAX flag picks the form of the refusal, JSON for scripts and plain for page loads, so it
  // is decided before the reference is resolved.
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, IsAjaxRequest(r), site)) return;
  // Taken once, so the redirect to the editor and the one after a failed save use the same
  // reference.
  const std::string ref = SiteRefOf(site, r);
  if (r.method != "POST") {
    return http::Redirect(r, w, "/user/sites?edit=" + ref + (WantsErr(r) ? "&err=1" : ""), 302);
  }
  SaveSiteForm(deps.db, r, w, user, site.id, ref);
}

void HandleAPISiteSave(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  if (r.method != "POST") return JSONMsg(w, 405, false, kMethodNotAllowed);
  // Stays 0 on the route without {ref}, where the path value is empty, and so makes this a create.
  // With a reference, the site must resolve for this user before its id is used.
  int64_t site_id = 0;
  if (!text::TrimSpace(r.PathValue("ref")).empty()) {
    OwnedRef site;
    if (!ParseOwnedSiteRef(deps.db, w, r, &user, true, site)) return;
    site_id = site.id;
  }
  Result<nlohmann::ordered_json> saved = SaveFromForm(deps.db, r, user.id, site_id);
  if (!saved.ok()) return JSONMsg(w, 400, false, T(saved.error().message));
  // The id from before the save tells create from update, as the payload describes a stored site
  // in both cases.
  const nlohmann::ordered_json data = {
      {"site", *saved}, {"message", T(site_id == 0 ? "handlers.sites.created" : "handlers.sites.updated")}};
  JSONPayload(w, true, data);
}

void HandleAPISiteDelete(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  OwnedRef site;
  if (!ResolvePostedSite(deps.db, r, w, user, site)) return;
  // The user id goes along with the site id although ownership was already checked. If the site
  // vanished in between, WriteChangeRefusal answers 404.
  Status st = DeleteSite(deps.db, user.id, site.id, ChatNow());
  if (!st.ok()) return WriteChangeRefusal(w, st.error());
  JSONPayload(w, true, {{"message", T("handlers.sites.deleted")}});
}

void HandleAPISiteRotateSecret(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  OwnedRef site;
  if (!ResolvePostedSite(deps.db, r, w, user, site)) return;
  // The new secret exists only in this result, since site.row was read before the rotation. That
  // is why the answer takes the key from the row and the secret from here.
  Result<std::string> secret = RotateSiteSecret(deps.db, user.id, site.id, ChatNow());
  if (!secret.ok()) return WriteChangeRefusal(w, secret.error());
  JSONPayload(w, true,
              {{"site_ref", SiteRefOf(site, r)},
               {"site_key", RowText(site.row, "site_key")},
               {"site_secret", *secret},
               {"message", T("handlers.sites.rotated")}});
}

void HandleAPISiteGet(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef site;
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, true, site)) return;
  // A second read, because the payload needs the session count. The site can disappear after
  // ParseOwnedSiteRef found it, so an empty result is a normal 404, while a failed read is logged
  // and answers 500.
  Result<std::optional<DbRow>> row = LoadOwnedSiteWithSessionCount(deps.db, user.id, site.id);
  if (!row.ok()) {
    log::Info("[sites] get user=" + std::to_string(user.id) + ": " + row.error().message);
    return JSONMsg(w, 500, false, T("handlers.err_system"));
  }
  if (!row->has_value()) return JSONMsg(w, 404, false, T("handlers.sites.not_found"));
  // `row` is a Result around an optional, so the double dereference reaches the DbRow; both layers
  // were checked above.
  const nlohmann::ordered_json data = {{"site", *SiteRowToPayload(**row, RowInt(**row, "session_count"))}};
  JSONPayload(w, true, data);
}

void HandleUserSiteEmbed(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef site;
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, false, site)) return;
  // Works from the row already resolved; without a row in return there is nothing to embed and the
  // page answers 404.
  const std::optional<DbRow> row = EmbedSiteRow(deps.db, user.id, site.id, site.row);
  if (!row) return http::NotFound(w);
  const SiteEmbedData e = BuildSiteEmbedData(*row);
  // Same embed data as HandleAPISiteEmbed, under the template's own names. A field added to one
  // answer usually has to be added to the other as well.
  nlohmann::json data = {
      {"ActiveNav", "sites"},
      {"Site", {{"id", site.id}, {"site_ref", e.site_ref}, {"name", e.site_name}, {"site_key", e.site_key}}},
      {"EmbedCode", e.embed_code},
      {"SiteSecret", e.site_secret},
      {"IdentityVerify", e.identity_verify},
      {"PreviewURL", e.preview_url},
      {"IdentitySnippet", e.identity_snippet},
      {"IdentityPHP", e.identity_php},
      {"IdentityNode", e.identity_node},
      {"Ok", text::TrimSpace(r.QueryValue("ok")) == "1"},
  };
  TemplateData td = BaseTemplateData(deps.db, r, user, T("user.embed.title"), "user", std::move(data));
  RenderHTML(w, "user/embed.html", td);
}

void HandleAPISiteEmbed(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  // Tested before the reference, so a wrong method answers 405 whatever site is named.
  if (!IsGet(r)) return JSONMsg(w, 405, false, kMethodNotAllowed);
  OwnedRef site;
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, true, site)) return;
  const std::optional<DbRow> row = EmbedSiteRow(deps.db, user.id, site.id, site.row);
  if (!row) return JSONMsg(w, 404, false, T("handlers.sites.not_found"));
  const SiteEmbedData e = BuildSiteEmbedData(*row);
  JSONPayload(w, true,
              {{"site_ref", e.site_ref},
               {"site_name", e.site_name},
               {"site_key", e.site_key},
               {"site_secret", e.site_secret},
               {"identity_verify", e.identity_verify},
               {"embed_code", e.embed_code},
               {"preview_url", e.preview_url},
               {"identity_php", e.identity_php},
               {"identity_node", e.identity_node},
               {"identity_snippet", e.identity_snippet}});
}

// The deletion handler is bound under both /user and /api, so the page path also answers JSON. The
// save handler serves two API paths and tells them apart by whether {ref} is present. Each POST
// route carries the body cap, and the router's Status goes back to the caller, who must check it.
Status RegisterSiteRoutes(http::Router& router) {
  const http::RouteOptions form{.max_body_bytes = kSiteFormBodyBytes};
  return router.HandleAll({
      {"GET /user", WithDeps(HandleUserIndex)},
      {"GET /user/", WithDeps(HandleUserIndex)},
      {"GET /user/sites", WithDeps(HandleUserSites)},
      {"GET /user/sites/add", WithDeps(HandleUserSiteAdd)},
      {"POST /user/sites/add", WithDeps(HandleUserSiteAdd), form},
      {"GET /user/sites/{ref}/edit", WithDeps(HandleUserSiteEdit)},
      {"POST /user/sites/{ref}/edit", WithDeps(HandleUserSiteEdit), form},
      {"POST /user/sites/{ref}/delete", WithDeps(HandleAPISiteDelete), form},
      {"GET /user/sites/{ref}/embed", WithDeps(HandleUserSiteEmbed)},
      {"GET /api/user/sites/{ref}", WithDeps(HandleAPISiteGet)},
      {"POST /api/user/sites", WithDeps(HandleAPISiteSave), form},
      {"POST /api/user/sites/{ref}", WithDeps(HandleAPISiteSave), form},
      {"POST /api/user/sites/{ref}/delete", WithDeps(HandleAPISiteDelete), form},
      {"GET /api/user/sites/{ref}/embed", WithDeps(HandleAPISiteEmbed)},
      {"POST /api/user/sites/{ref}/rotate-secret", WithDeps(HandleAPISiteRotateSecret), form},
  });
}

}  // namespace quendal
