/*
 * Answers questions about a widget's site by passing them to the site store and widget cache, and
 * works out which host a request comes from. ExtractHost tries its two headers in turn through
 * HeaderHost.
 */
#include "services/chat/chat_sites.h"

#include <cctype>

#include "config/url_parts.h"
#include "infra/db/database.h"
#include "platform/text/unicode_space.h"
#include "services/sites/site_store.h"
#include "services/sites/widget_cache.h"

namespace quendal {
namespace {

// The host of one header value, when the value is not blank and parses.
std::optional<std::string> HeaderHost(std::string_view value) {
  const std::string_view trimmed = text::TrimSpace(value);
  if (trimmed.empty()) return std::nullopt;
  const std::optional<UrlParts> url = ParseUrl(trimmed);
  if (!url) return std::nullopt;
  // A parsed address without a host still returns a value, the empty string, so ExtractHost stops
  // at that header.
  std::string host = url->host;
  // tolower is undefined for negative values, so each byte is made unsigned first.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace

std::optional<SiteRecord> GetSiteByKey(Database& db, std::string_view site_key) {
  const std::string key(text::TrimSpace(site_key));
  if (key.empty()) return std::nullopt;
  return LoadWidgetSiteRecord(db, key);
}

Result<bool> SiteOwnedByUser(Database& db, int64_t site_id, int64_t user_id) {
  Result<std::optional<DbRow>> site = LoadOwnedActiveSite(db, user_id, site_id);
  if (!site.ok()) return site.error();
  return site->has_value();
}

std::string ExtractHost(const http::Request& r) {
  if (std::optional<std::string> host = HeaderHost(r.Header("Origin"))) return *host;
  if (std::optional<std::string> host = HeaderHost(r.Header("Referer"))) return *host;
  return "";
}

}  // namespace quendal
