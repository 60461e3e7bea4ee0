/*
 * Binds the public pages and renders the home page. "/" also catches unmatched paths, hence the
 * exact path check in HandleHome.
 */
#include "handlers/public/page_routes.h"

#include "handlers/common/page_render.h"
#include "handlers/public/site_pages.h"
#include "infra/i18n/translate.h"

namespace quendal {

void HandleHome(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.path != "/") {
    http::NotFound(w);
    return;
  }
  TemplateData td = BaseTemplateData(deps.db, r, Tp("public/home", "home.page_title"), "home");
  RenderHTML(w, "public/home.html", td);
}

Status RegisterPageRoutes(http::Router& router) {
  // If these routes cannot be bound, the error is returned and "/" stays unbound.
  if (Status st = RegisterPublicSitePageRoutes(router); !st) return st;
  return router.Handle("/", WithDeps(HandleHome));
}

}  // namespace quendal
