// The widget's side of the chat, shared by its HTTP calls, its uploads and
// its socket: the origin check of a site, the visitor's identity against
// the site's secret, the session a visitor's message goes to, and the
// widget's sign of life on the site.
//
// Thread-safety: every function may run on any thread at once; the
// database and hub are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "services/chat/chat_types.h"
#include "services/visitors/visitor_identity.h"

namespace quendal {

// The least time between two records of the widget's sign of life.
inline constexpr int64_t kWidgetSeenIntervalSeconds = 300;

// The domain check of a widget request for `site`: true without an Origin
// header or when the site lists no domains; otherwise the origin's host
// (ExtractHost) must be allowed by HostAllowed. An origin that yields no
// host (such as "null": sandboxed frames, files) is refused. The visitor
// socket's handshake applies it too.
bool WidgetOriginAllowed(const http::Request& r, const SiteRecord& site);

// The session a visitor's message goes to, and whether it was made for it.
struct VisitorChatSession {
  int64_t id = 0;
  bool is_new = false;
};
// The visitor's open session of the site, else a new queued one with
// `source_url` and `referrer`, created at `now`; then every connection of
// the visitor joins it (JoinVisitorSession), so a session closed meanwhile
// is never written to from another tab. Errors: the lookup's (no session is
// created beside one that could not be seen) or the insert's.
Result<VisitorChatSession> OpenVisitorChatSession(Database& db, Hub& hub, int64_t site_id, int64_t visitor_id,
                                                  std::string_view source_url, std::string_view referrer,
                                                  int64_t now);

// widget_last_seen_at = `now` for an active site whose value is 0 or older
// than kWidgetSeenIntervalSeconds; nothing for ids below 1. Best effort:
// the result is not looked at.
void RecordWidgetSeen(Database& db, int64_t site_id, int64_t now);

// The site's secret: the record's site_secret when not blank, else (site id
// above 0) the active row's in qd_sites, trimmed; else "" (also when the
// row cannot be read, which leaves an identity unverified).
std::string LoadSiteSecret(Database& db, int64_t site_id, const SiteRecord& site);

// Applies the site's identity mode and secret to a cleaned identity
// (ApplyIdentityVerification): sets its verified flag, or refuses it with
// "identity_name_required", "identity_hash_invalid" or
// "identity_hash_required".
Status VerifyWidgetVisitorIdentity(Database& db, const SiteRecord& site, VisitorIdentity* identity,
                                   std::string_view hash);

}  // namespace quendal
