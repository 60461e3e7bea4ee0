/*
 * Replaces a bare 404 answer with a rendered page when the client seems to want HTML. The
 * middleware saves the headers, runs the inner handler, and only then looks at the status, so
 * handlers need not know about it. Everything it does not replace leaves as the inner handler made
 * it.
 */
#include "handlers/common/not_found.h"

#include <utility>

#include "handlers/common/page_render.h"
#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool IsWebSocketHandshake(const http::Request& r) {
  return http::EqualsIgnoreCase(text::TrimSpace(r.Header("Connection")), "Upgrade") &&
         http::EqualsIgnoreCase(text::TrimSpace(r.Header("Upgrade")), "websocket");
}

bool IsHTMLRequest(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  for (std::string_view prefix : {"/api/", "/static/", "/assets/", "/language/", "/ws/"}) {
    if (StartsWith(r.path, prefix)) return false;
  }
  const std::string accept = r.Header("Accept");
  // Clients that accept anything get the page too, while one that sends only application/json
  // keeps the inner answer.
  return accept.empty() || accept.find("text/html") != std::string::npos ||
         accept.find("*/*") != std::string::npos;
}

void RenderNotFound(Database& db, http::Response& w, const http::Request& r) {
  w.status = 404;
  const nlohmann::json data = {{"ShowAdminBack", StartsWith(r.path, "/admin")},
                               {"ShowUserBack", StartsWith(r.path, "/user")}};
  TemplateData td = BaseTemplateData(db, r, T("page_404_title"), "404", data);
  td.switcher_request = nullptr;  // outside the locale layer: links lead to "/"
  td.keywords = T("page_404_keywords");
  td.description = T("page_404_description");
  td.error_path = r.path;
  RenderHTML(w, "public/404.html", td);
}

http::Handler NotFoundMiddleware(http::Handler next, DatabaseSource database) {
  return [next = std::move(next), database = std::move(database)](http::Request& r, http::Response& w) {
    // This test comes before the call because a socket request is not to be judged by its status
    // afterwards.
    if (StartsWith(r.path, "/ws/") || IsWebSocketHandshake(r)) {
      next(r, w);
      return;
    }
    // What the outer layers have set so far; a replaced answer keeps only this.
    http::Headers outer = w.headers;
    next(r, w);
    if (w.status != 404 || w.websocket() || !IsHTMLRequest(r)) return;
    // The database is asked for only once a page is needed. The local pointer keeps the handle
    // alive while the page renders.
    const std::shared_ptr<Database> db = database();
    if (!db) return;
    // Starting from an empty response drops the inner body and headers, such as a content type
    // that would not fit the page. Cookies set by the inner layers go with them.
    w = http::Response();
    w.headers = std::move(outer);
    RenderNotFound(*db, w, r);
  };
}

}  // namespace quendal
