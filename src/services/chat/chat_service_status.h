// What the widget shows about the service: whether somebody is there to
// answer, and the state and text of the visitor's session.
//
// Thread-safety: every function may run on any thread at once; the
// database and hub are the caller's. A session that cannot be read counts
// as no session of the site.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "services/chat/chat_types.h"

namespace quendal {

struct WidgetServicePayload {
  bool online = false;          // an agent who can answer is connected
  int64_t session_id = 0;       // as asked
  int64_t session_status = -1;  // -1: no such session of this site
  int64_t agent_id = 0;
  std::string service_state;  // "online", "offline", "queued" or "active"
  std::string status_text;
  std::string offline_message;
  int64_t unread_visitor = 0;

  // {agent_id, offline_message, online, service_state, session_id,
  // session_status, status_text, unread_visitor}
  nlohmann::json ToJSON() const;
};

// True when the site's owner (user_id above 0) has an agent console
// connected.
bool IsSiteAgentOnline(const Hub& hub, const SiteRecord& site);

// status, agent_id and unread_visitor of the session with that id and site,
// whatever its status.
struct OpenSessionMeta {
  int64_t status = 0;
  int64_t agent_id = 0;
  int64_t unread_visitor = 0;
};
// Nothing when there is no such row or it cannot be read.
std::optional<OpenSessionMeta> LoadOpenSessionMeta(Database& db, int64_t site_id, int64_t session_id);

// The service as the widget of that site and session sees it: an active
// session with an agent is "active"; a queued one "queued" while somebody
// (the owner, or its agent) is connected, else "offline" with the offline
// message; otherwise, and for no or a closed session, "online" or
// "offline". Texts in the widget's language (WidgetStatusMessage).
WidgetServicePayload BuildWidgetServicePayload(Database& db, const Hub& hub, const SiteRecord& site,
                                               int64_t session_id);

// BuildWidgetServicePayload with the session's row already read (nothing:
// no such session of this site).
WidgetServicePayload WidgetServicePayloadFor(const Hub& hub, const SiteRecord& site, int64_t session_id,
                                             const std::optional<OpenSessionMeta>& meta);

// "service.status" with that payload to the session's room (ids above 0).
void BroadcastWidgetServiceStatus(Database& db, Hub& hub, const SiteRecord& site, int64_t session_id);
// The same for a payload already built (to payload.session_id's room).
void BroadcastWidgetServicePayload(Hub& hub, const WidgetServicePayload& payload);

// The service status to every open session of every site of that owner
// (user ids of at least 1) that somebody watches; called when an agent
// console connects or goes. A failed read sends nothing.
void PushSiteSessionsServiceStatus(Database& db, Hub& hub, int64_t user_id);

}  // namespace quendal
