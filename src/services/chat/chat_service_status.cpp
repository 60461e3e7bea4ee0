#include "services/chat/chat_service_status.h"

#include "infra/ws/ws_envelope.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {

nlohmann::json WidgetServicePayload::ToJSON() const {
  return nlohmann::json{
      {"online", online},
      {"session_id", session_id},
      {"session_status", session_status},
      {"agent_id", agent_id},
      {"service_state", service_state},
      {"status_text", status_text},
      {"offline_message", offline_message},
      {"unread_visitor", unread_visitor},
  };
}

bool IsSiteAgentOnline(const Hub& hub, const SiteRecord& site) {
  const int64_t owner = RowInt(site, "user_id");
  return owner > 0 && hub.IsAgentOnline(owner);
}

std::optional<OpenSessionMeta> LoadOpenSessionMeta(Database& db, int64_t site_id, int64_t session_id) {
  auto row = db.GetRowPrepared("SELECT status, agent_id, unread_visitor FROM qd_sessions WHERE id = ? AND site_id = ?",
                               {session_id, site_id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return OpenSessionMeta{RowInt(**row, "status"), RowInt(**row, "agent_id"), RowInt(**row, "unread_visitor")};
}

WidgetServicePayload BuildWidgetServicePayload(Database& db, const Hub& hub, const SiteRecord& site,
                                               int64_t session_id) {
  return WidgetServicePayloadFor(
      hub, site, session_id, session_id > 0 ? LoadOpenSessionMeta(db, RowInt(site, "id"), session_id) : std::nullopt);
}

WidgetServicePayload WidgetServicePayloadFor(const Hub& hub, const SiteRecord& site, int64_t session_id,
                                             const std::optional<OpenSessionMeta>& meta) {
  const nlohmann::json config = WidgetConfigJSON(RowText(site, "widget_config"));
  const std::string offline = PickWidgetLocalizedText(config, "offline_message");

  WidgetServicePayload p;
  p.online = IsSiteAgentOnline(hub, site);
  p.session_id = session_id;
  p.offline_message = offline;

  if (session_id > 0) {
    if (meta) {
      p.session_status = meta->status;
      p.agent_id = meta->agent_id;
      p.unread_visitor = meta->unread_visitor;
      if (meta->agent_id > 0 && hub.IsAgentOnline(meta->agent_id)) p.online = true;
      if (meta->status == SessionStatusActive && meta->agent_id > 0) {
        p.service_state = "active";
        p.status_text = WidgetStatusMessage(config, "active");
      } else if (meta->status == SessionStatusQueued || meta->status == SessionStatusActive) {
        if (p.online) {
          p.service_state = "queued";
          p.status_text = WidgetStatusMessage(config, "queued");
        } else {
          p.service_state = "offline";
          p.status_text = offline;
        }
      }
    }
  }
  if (p.status_text.empty()) {
    if (p.online) {
      p.service_state = "online";
      p.status_text = WidgetStatusMessage(config, "online");
    } else {
      p.service_state = "offline";
      p.status_text = offline;
    }
  }
  return p;
}

void BroadcastWidgetServiceStatus(Database& db, Hub& hub, const SiteRecord& site, int64_t session_id) {
  if (session_id <= 0) return;
  BroadcastWidgetServicePayload(hub, BuildWidgetServicePayload(db, hub, site, session_id));
}

void BroadcastWidgetServicePayload(Hub& hub, const WidgetServicePayload& payload) {
  if (payload.session_id <= 0) return;
  hub.BroadcastSession(payload.session_id, WSEnvelope("service.status", payload.ToJSON()));
}

void PushSiteSessionsServiceStatus(Database& db, Hub& hub, int64_t user_id) {
  if (user_id < 1) return;
  // One read for all of them: the session's own fields come with it, and a
  // session that nobody is watching (no connection in its room) is skipped.
  auto rows = db.GetAllPrepared(
      "SELECT s.id AS session_id, s.status AS status, s.agent_id AS agent_id, s.unread_visitor AS unread_visitor,"
      " st.id AS site_id, st.user_id AS user_id, st.widget_config AS widget_config"
      " FROM qd_sessions s JOIN qd_sites st ON st.id = s.site_id"
      " WHERE st.user_id = ? AND s.status IN (?, ?)",
      {user_id, SessionStatusQueued, SessionStatusActive});
  if (!rows.ok()) return;
  for (const DbRow& row : *rows) {
    const int64_t session_id = RowInt(row, "session_id");
    if (session_id <= 0 || hub.RoomSize(session_id) == 0) continue;
    SiteRecord site{{"id", row.count("site_id") ? row.at("site_id") : DbValue{}},
                    {"user_id", row.count("user_id") ? row.at("user_id") : DbValue{}},
                    {"widget_config", row.count("widget_config") ? row.at("widget_config") : DbValue{}}};
    const OpenSessionMeta meta{RowInt(row, "status"), RowInt(row, "agent_id"), RowInt(row, "unread_visitor")};
    BroadcastWidgetServicePayload(hub, WidgetServicePayloadFor(hub, site, session_id, meta));
  }
}

}  // namespace quendal
