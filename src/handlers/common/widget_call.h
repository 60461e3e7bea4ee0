// The steps every widget request shares, over JSON or a form: the site by
// its key with the cross-origin headers, the preflight, and the visitor by
// its token. Shared by the widget API and the widget's upload.
//
// Answers to a refused call (unknown site, foreign origin) carry no
// cross-origin headers, so the widget cannot read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "services/chat/chat_types.h"

namespace quendal {

// The domain check and cross-origin headers of a widget call for `site`
// (WidgetOriginAllowed). Allowed: when the request has an Origin,
// Access-Control-Allow-Origin (the Origin as received),
// Access-Control-Allow-Methods "POST, OPTIONS", Access-Control-Allow-Headers
// "Content-Type" and Vary "Origin" are set; true is returned. Refused:
// nothing is set and false is returned.
bool SetWidgetCORS(http::Response& w, const http::Request& r, const SiteRecord& site);

// The site of a widget call by its key, with the cross-origin headers set
// (SetWidgetCORS). Otherwise nothing comes back and the refusal is written:
// 404 "site not found" for an unknown key or an inactive site, 403 "domain
// not allowed".
std::optional<SiteRecord> OpenWidgetSite(Database& db, http::Response& w, const http::Request& r,
                                         std::string_view site_key);

// The site's visitor with exactly that token; 0, with 404 "visitor not
// found" written, when there is none, and 0 with 500 "visitor error" when
// the lookup fails (the widget answers the 404 by dropping its token and
// starting over as a new visitor, which a passing failure must not cause).
int64_t KnownWidgetVisitor(Database& db, http::Response& w, int64_t site_id, std::string_view visitor_token);

// The preflight answer: 204 without a body, with the four headers above
// when the request has an Origin (whatever the site).
void HandleWidgetCORSOptions(http::Response& w, const http::Request& r);

}  // namespace quendal
