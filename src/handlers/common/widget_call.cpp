/*
 * Opens a widget call in steps that write their own refusals: a caller that gets nothing, false or
 * 0 back has to stop, and only a false from SetWidgetCORS leaves the answer still to be written.
 * OpenWidgetSite finds the site before the domain check, which needs its record, and
 * KnownWidgetVisitor then looks for a visitor within one site.
 */
#include "handlers/common/widget_call.h"

#include <string>

#include "handlers/common/reply.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_sites.h"
#include "services/chat/widget_chat.h"
#include "services/visitors/chat_visitors.h"

namespace quendal {
namespace {

void SetCORSHeaders(http::Response& w, const std::string& origin) {
  w.headers.Set("Access-Control-Allow-Origin", origin);
  w.headers.Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.headers.Set("Access-Control-Allow-Headers", "Content-Type");
  // The allowed origin changes with the caller, so a cache must keep the answers to different
  // origins apart.
  w.headers.Set("Vary", "Origin");
}

}  // namespace

bool SetWidgetCORS(http::Response& w, const http::Request& r, const SiteRecord& site) {
  if (!WidgetOriginAllowed(r, site)) return false;
  const std::string origin = r.Header("Origin");
  // A request that passed the check without an Origin leaves no value to echo.
  if (!text::IsBlank(origin)) SetCORSHeaders(w, origin);
  return true;
}

std::optional<SiteRecord> OpenWidgetSite(Database& db, http::Response& w, const http::Request& r,
                                         std::string_view site_key) {
  std::optional<SiteRecord> site = GetSiteByKey(db, site_key);
  if (!site) {
    JSONMsg(w, 404, false, "site not found");
    return std::nullopt;
  }
  if (!SetWidgetCORS(w, r, *site)) {
    JSONMsg(w, 403, false, "domain not allowed");
    return std::nullopt;
  }
  return site;
}

int64_t KnownWidgetVisitor(Database& db, http::Response& w, int64_t site_id, std::string_view visitor_token) {
  const Result<std::optional<int64_t>> visitor = FindVisitorByToken(db, site_id, visitor_token);
  if (!visitor.ok()) {
    log::Info("widget: visitor lookup: " + visitor.error().message);
    JSONMsg(w, 500, false, "visitor error");
    return 0;
  }
  if (!visitor->has_value()) {
    JSONMsg(w, 404, false, kErrVisitorNotFound);
    return 0;
  }
  // The first * opens the Result, the second the optional; both were checked above.
  return **visitor;
}

void HandleWidgetCORSOptions(http::Response& w, const http::Request& r) {
  const std::string origin = r.Header("Origin");
  if (!text::IsBlank(origin)) SetCORSHeaders(w, origin);
  w.status = 204;
  w.body.clear();
}

}  // namespace quendal
