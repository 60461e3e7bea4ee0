// Finding a site for the widget: by its public key, by owner, and the host
// a cross-origin request comes from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"
#include "services/chat/chat_types.h"

namespace quendal {

// The active site of a key (trimmed; blank finds nothing): the widget cache
// record first, else the qd_sites row with that key and status 1 (every
// column), whose cache is then written; see LoadWidgetSiteRecord. Nothing
// when no active site has that key.
std::optional<SiteRecord> GetSiteByKey(std::string_view site_key);

// True when qd_sites has an active row (status 1) with that id and owner.
bool SiteOwnedByUser(int64_t site_id, int64_t user_id);

// The lower-case host (with its port when one is given) of the request's
// Origin header; when Origin is blank or does not parse as an address, of
// its Referer header; else "". An Origin that parses without a host, such
// as "null", gives "" and the Referer is not consulted.
std::string ExtractHost(const http::Request& r);

}  // namespace quendal
