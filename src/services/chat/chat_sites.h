// Finding a site for the widget: by its public key, by owner, and the host
// a cross-origin request comes from. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "services/chat/chat_types.h"

namespace quendal {

// The active site of a key (trimmed; blank finds nothing): the widget cache
// record when the table confirms it, else the table's active row of that key
// (every column), whose cache is then written; see LoadWidgetSiteRecord.
// Nothing when no active site has that key.
std::optional<SiteRecord> GetSiteByKey(Database& db, std::string_view site_key);

// Whether the owner has an active site of that id; a failed read is returned.
Result<bool> SiteOwnedByUser(Database& db, int64_t site_id, int64_t user_id);

// The lower-case host (with its port when one is given) of the request's
// Origin header; when Origin is blank or does not parse as an address, of
// its Referer header; else "". An Origin that parses without a host, such
// as "null", gives "" and the Referer is not consulted.
std::string ExtractHost(const http::Request& r);

}  // namespace quendal
