/*
 * Connects a widget request to its site and session. The site record supplies the allowed domains,
 * the secret and the identity mode, while the database and hub hold the session and the
 * connections joined to it. The functions keep no state of their own.
 */
#include "services/chat/widget_chat.h"

#include <vector>

#include "infra/db/row_reader.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_sites.h"
#include "services/sites/site_store.h"
#include "services/sites/widget_config.h"

namespace quendal {

bool WidgetOriginAllowed(const http::Request& r, const SiteRecord& site) {
  if (text::IsBlank(r.Header("Origin"))) return true;
  const std::vector<std::string> allowed = ParseAllowedDomains(RowText(site, "allowed_domains"));
  if (allowed.empty()) return true;
  // Reached only with an Origin header and a non-empty domain list, so a host that cannot be
  // extracted counts as a refusal here.
  const std::string host = ExtractHost(r);
  return !host.empty() && HostAllowed(host, allowed);
}

Result<VisitorChatSession> OpenVisitorChatSession(Database& db, Hub& hub, int64_t site_id, int64_t visitor_id,
                                                  std::string_view source_url, std::string_view referrer,
                                                  int64_t now) {
  Result<std::optional<int64_t>> open = GetOpenSession(db, site_id, visitor_id);
  if (!open.ok()) return open.error();
  // 0 stands for "no open session", which is why only ids from 1 up count as found or created.
  VisitorChatSession session{open->value_or(0), false};
  if (session.id <= 0) {
    Result<int64_t> created = CreateSession(db, site_id, visitor_id, source_url, referrer, now);
    if (!created.ok()) return created.error();
    if (*created < 1) return Error{"session insert gave no id"};
    session = {*created, true};
  }
  // Runs for a found session as well as a new one, and only once its id is known to be positive.
  hub.JoinVisitorSession(site_id, visitor_id, session.id);
  return session;
}

void RecordWidgetSeen(Database& db, int64_t site_id, int64_t now) {
  if (site_id < 1) return;
  (void)StampActiveSiteWidgetSeen(db, site_id, now, kWidgetSeenIntervalSeconds);
}

std::string LoadSiteSecret(Database& db, int64_t site_id, const SiteRecord& site) {
  // A secret in the record at hand wins and spares the query. Trimming makes one of blanks alone
  // count as missing.
  const std::string own(text::TrimSpace(RowText(site, "site_secret")));
  if (!own.empty()) return own;
  if (site_id <= 0) return "";
  Result<std::optional<std::string>> stored = LoadActiveSiteSecret(db, site_id);
  if (!stored.ok() || !stored->has_value()) return "";
  return std::string(text::TrimSpace(**stored));
}

Status VerifyWidgetVisitorIdentity(Database& db, const SiteRecord& site, VisitorIdentity* identity,
                                   std::string_view hash) {
  const std::string mode = IdentityVerifyModeFromWidgetConfig(WidgetConfigJSON(RowText(site, "widget_config")));
  // An empty key is passed on as it is; ApplyIdentityVerification decides what it means under the
  // site's mode.
  const std::string key = LoadSiteSecret(db, RowInt(site, "id"), site);
  return ApplyIdentityVerification(identity, key, hash, mode);
}

}  // namespace quendal
