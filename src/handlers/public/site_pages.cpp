/*
 * Serves the editable public pages, the DingTalk help page and the sitemap. Built-in stems get a
 * route each, custom ones share a single-segment pattern, and both end in HandlePublicSitePage,
 * which loads the texts for the current locale, sanitizes the body and derives title and
 * description from it. The sitemap lists fixed paths plus the custom stems under a base address
 * taken from the configuration or, failing that, from the request.
 */
#include "handlers/public/site_pages.h"

#include <vector>

#include "config/config.h"
#include "handlers/common/page_render.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "platform/http/url.h"
#include "platform/text/unicode_space.h"
#include "services/common/opaque_ref.h"
#include "services/pages/compliance.h"
#include "services/pages/public_html.h"
#include "services/pages/public_pages.h"

namespace quendal {
namespace {

// Counted in code points, not bytes, and including the ellipsis.
constexpr std::size_t kDescriptionMaxChars = 160;
constexpr std::string_view kDescriptionEllipsis = "...";
constexpr std::string_view kSitemapNamespace = "http://www.sitemaps.org/schemas/sitemap/0.9";

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Copies into a new string byte by byte, so the ampersands of inserted entities are not escaped a
// second time. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string XmlEscapeText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

http::Handler PageOf(std::string stem) {
  // The stem is captured by value because the handler outlives the registration loop that supplies
  // it.
  return WithDeps([stem](http::Request& r, http::Response& w, const RequestDeps& deps) {
    HandlePublicSitePage(r, w, deps, stem);
  });
}

}  // namespace

// Counts code points and remembers where to cut in the same pass. With a limit of 160 and three
// dots, `keep` is 157: a body of 160 characters is returned whole, one of 161 becomes its first
// 157 plus the dots. An empty body gives the page title.
std::string PublicPageDescription(std::string_view plain_body, std::string_view page_title) {
  std::size_t chars = 0;
  std::size_t cut = 0;  // byte offset after the kDescriptionMaxChars - 3rd code point
  const std::size_t keep = kDescriptionMaxChars - kDescriptionEllipsis.size();
  for (std::size_t i = 0; i < plain_body.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // on the start of a character and does not split one.
    if ((static_cast<unsigned char>(plain_body[i]) & 0xC0) == 0x80) continue;
    if (chars == keep) cut = i;
    ++chars;
  }
  if (chars == 0) return std::string(page_title);
  if (chars <= kDescriptionMaxChars) return std::string(plain_body);
  return std::string(plain_body.substr(0, cut)) + std::string(kDescriptionEllipsis);
}

void HandlePublicSitePage(http::Request& r, http::Response& w, const RequestDeps& deps, std::string_view stem) {
  if (r.method != "GET") return http::PlainError(w, "method not allowed", 405);
  if (!IsPublicPageOverlayStem(stem)) return http::NotFound(w);
  // Held as a non-const copy because operator[] is used on it below.
  PageTexts texts = EffectivePublicPageContent(CurrentLocale(), stem);
  const std::string title(text::TrimSpace(texts[std::string(kPageTitleKey)]));
  std::string body = SanitizePublicPageHTML(texts[std::string(kPageBodyKey)]);
  // Runs after sanitizing, so the compliance changes are made on the cleaned body and are not
  // filtered again here.
  if (stem == "privacy") body = ApplyComplianceToPrivacyBody(body);
  // An empty title falls back to the stem, so title, keywords and description have a text to use.
  const std::string page_title = title.empty() ? std::string(stem) : title;
  // Has to be computed before the body is moved into the template data, and from the final body,
  // so that it matches what the page shows.
  const std::string description = PublicPageDescription(StripHTMLToPlain(body), page_title);
  TemplateData td = BaseTemplateData(deps.db, r, page_title, "public_" + std::string(stem),
                                     {{"PageStem", std::string(stem)}, {"PageTitle", page_title}});
  td.body_html = std::move(body);
  td.keywords = page_title;
  td.description = description;
  RenderHTML(w, "public/site_page.html", td);
}

void HandlePublicCustomSitePage(http::Request& r, http::Response& w, const RequestDeps& deps) {
  std::string_view p = text::TrimSpace(r.path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Only a single known segment goes on: "/faq/" is reduced to "faq" and looked up, "/a/b" is a
  // 404. `p` is a view into r.path and stays valid for the call below.
  if (p.empty() || p.find('/') != std::string_view::npos || !IsCustomPublicPageStem(p)) return http::NotFound(w);
  HandlePublicSitePage(r, w, deps, p);
}

// The configured address wins unless it is empty or contains the loopback address; then scheme and
// host come from the request, with forwarded headers before the connection's own values. If no
// host is found either, the configured value is returned after all, possibly empty.
std::string PublicSiteBaseURL(const http::Request& r) {
  const std::string site(text::TrimSpace(SiteURL()));
  if (!site.empty() && site.find("127.0.0.1") == std::string::npos) return TrimSlashes(site);
  std::string scheme;
  // Kept in a named string because `proto` is a view into it.
  const std::string forwarded_proto = r.Header("X-Forwarded-Proto");
  const std::string_view proto = text::TrimSpace(forwarded_proto);
  if (!proto.empty()) {
    // A chain of proxies may send a list; the part before the first comma counts, so "https, http"
    // gives "https". Without a comma, find returns npos and the whole value is taken.
    scheme = std::string(text::TrimSpace(proto.substr(0, proto.find(','))));
  } else {
    scheme = r.tls ? "https" : "http";
  }
  std::string host(text::TrimSpace(r.Header("X-Forwarded-Host")));
  if (host.empty()) host = std::string(text::TrimSpace(r.Host()));
  if (!host.empty()) return scheme + "://" + host;
  return TrimSlashes(site);
}

void HandleSitemapXML(http::Request& r, http::Response& w) {
  // Trimmed once more because the host branch of PublicSiteBaseURL does not trim. Each path below
  // brings its own leading slash.
  const std::string base = TrimSlashes(PublicSiteBaseURL(r));
  std::vector<std::string> paths = {"/", "/help", "/terms", "/privacy", "/contact", "/about", "/announcements"};
  // Custom pages are loaded per request, so changes to them show up without registering routes
  // again.
  for (const SitePageCustomItem& item : LoadSitePagesCustom()) paths.push_back("/" + item.stem);
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<urlset xmlns=\"" + std::string(kSitemapNamespace) + "\">\n";
  for (const std::string& p : paths) doc += "  <url><loc>" + XmlEscapeText(base + p) + "</loc></url>\n";
  doc += "</urlset>\n";
  w.headers.Set("Content-Type", "application/xml; charset=utf-8");
  w.status = 200;
  // HEAD gets the same status and content type, but no body.
  if (r.method != "HEAD") w.body = std::move(doc);
}

void HandleHelpDingTalk(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method != "GET" && r.method != "HEAD") return http::PlainError(w, "Method Not Allowed", 405);
  std::string settings = "/user/sites";
  const std::string ref(text::TrimSpace(r.QueryValue("site_ref")));
  if (!ref.empty()) {
    // The reference goes into the link only if it decodes to a positive id; otherwise the link
    // stays on the general site list.
    Result<int64_t> id = DecodeSiteRef(ref);
    if (id.ok() && *id > 0) settings = "/user/sites/" + ref + "/notify";
  }
  TemplateData td = BaseTemplateData(deps.db, r, T("help_dingtalk_title"), "help", {{"AlertsSettingsURL", settings}});
  td.keywords = T("help_dingtalk_keywords");
  td.description = T("help_dingtalk_desc");
  RenderHTML(w, "public/help_dingtalk.html", td);
}

Status RegisterPublicSitePageRoutes(http::Router& router) {
  // Stops at the first route that cannot be bound and returns its error, leaving the later ones
  // unbound.
  for (const std::string& stem : BuiltinPublicPageStems()) {
    if (Status st = router.Handle("GET /" + stem, PageOf(stem)); !st) return st;
  }
  return router.HandleAll({
      {"GET /{stem}", WithDeps(HandlePublicCustomSitePage)},
      {"GET /help/dingtalk", WithDeps(HandleHelpDingTalk)},
  });
}

Status RegisterSitemapRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /sitemap.xml", HandleSitemapXML},
      {"HEAD /sitemap.xml", HandleSitemapXML},
  });
}

}  // namespace quendal
