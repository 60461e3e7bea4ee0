#include "handlers/owner/user_chat.h"

#include <memory>
#include <optional>
#include <string_view>

#include "handlers/common/agent_access.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/owned_refs.h"
#include "handlers/common/reply.h"
#include "infra/brand.h"
#include "infra/i18n/translate.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_types.h"
#include "services/visitors/geo_label.h"
#include "services/common/opaque_ref.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

Error VisitorNotFound() { return Error{std::string(kErrVisitorNotFound)}; }

std::string GeoLabel(const DbRow& row) {
  return FormatGeoLabelLang(GetDefaultLocale(), RowText(row, "ip_country"), RowText(row, "ip_region"),
                            RowText(row, "ip_city"), "", RowText(row, "ip_country_code"));
}

// The columns both visitor blocks read, under the names GeoLabel and
// SessionVisitorLabel expect.
constexpr std::string_view kVisitorColumns =
    "v.id AS visitor_id, v.name AS visitor_name, v.email AS email, v.phone AS phone, v.browser AS browser,"
    " v.os AS os, v.device_type AS device_type, v.ip_last AS ip_last, v.ip_country AS ip_country,"
    " v.ip_region AS ip_region, v.ip_city AS ip_city, v.ip_country_code AS ip_country_code";

void Refuse(http::Response& w, int status, const std::string& message) { JSONMsg(w, status, false, message); }

int64_t PathID(const http::Request& r) { return ParseWholeInt(r.PathValue("id")); }

}  // namespace

std::string UserSessionStatusText(int64_t status) {
  if (status == SessionStatusQueued) return T("handlers.session.status.queued");
  if (status == SessionStatusActive) return T("handlers.session.status.open");
  return T("handlers.session.status.closed");
}

Result<nlohmann::json> BuildUserSessionChatPayload(int64_t session_id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return VisitorNotFound();
  Result<std::optional<DbRow>> found = db->GetRowPrepared(
      "SELECT s.id AS id, s.status AS status, s.source_url AS source_url, s.created_at AS created_at,"
      " s.updated_at AS updated_at, " +
          std::string(kVisitorColumns) +
          ", v.referrer AS referrer, v.landing_url AS landing_url, st.name AS site_name"
          " FROM qd_sessions s"
          " JOIN qd_visitors v ON v.id = s.visitor_id"
          " JOIN qd_sites st ON st.id = s.site_id"
          " WHERE s.id = ?",
      {session_id});
  if (!found.ok() || !found->has_value()) return VisitorNotFound();
  const DbRow& row = **found;

  const int64_t id = RowInt(row, "id");
  const int64_t status = RowInt(row, "status");
  Result<std::string> ref = EncodeSessionRef(id);
  const int64_t visitor_id = RowInt(row, "visitor_id");

  nlohmann::json messages = nlohmann::json::array();
  for (const DbRow& m : LoadMessages(id, 0)) messages.push_back(MessagePayload(m));

  return nlohmann::json{
      {"session",
       {
           {"id", id},
           {"session_ref", ref.ok() ? *ref : std::string()},
           {"status", status},
           {"status_text", UserSessionStatusText(status)},
           {"site_name", RowText(row, "site_name")},
           {"source_url", RowText(row, "source_url")},
           {"referrer", RowText(row, "referrer")},
           {"created_at", RowInt(row, "created_at")},
           {"updated_at", RowInt(row, "updated_at")},
       }},
      {"visitor",
       {
           {"id", visitor_id},
           {"name", SessionVisitorLabel(row)},
           {"email", RowText(row, "email")},
           {"phone", RowText(row, "phone")},
           {"browser", RowText(row, "browser")},
           {"os", RowText(row, "os")},
           {"device_type", RowText(row, "device_type")},
           {"referrer", RowText(row, "referrer")},
           {"landing_url", RowText(row, "landing_url")},
           {"ip_masked", MaskIP(RowText(row, "ip_last"))},
           {"geo_label", GeoLabel(row)},
       }},
      {"messages", std::move(messages)},
  };
}

Result<nlohmann::json> LoadUserChatVisitor(Database& db, int64_t visitor_id) {
  Result<std::optional<DbRow>> found = db.GetRowPrepared("SELECT " + std::string(kVisitorColumns) +
                                                             ", st.name AS site_name FROM qd_visitors v"
                                                             " JOIN qd_sites st ON st.id = v.site_id"
                                                             " WHERE v.id = ?",
                                                         {visitor_id});
  if (!found.ok() || !found->has_value()) return VisitorNotFound();
  const DbRow& row = **found;
  const int64_t id = RowInt(row, "visitor_id");
  return nlohmann::json{
      {"id", id},
      {"name", SessionVisitorLabel(row)},
      {"email", RowText(row, "email")},
      {"phone", RowText(row, "phone")},
      {"site_name", RowText(row, "site_name")},
      {"browser", RowText(row, "browser")},
      {"os", RowText(row, "os")},
      {"device_type", RowText(row, "device_type")},
      {"ip_masked", MaskIP(RowText(row, "ip_last"))},
      {"geo_label", GeoLabel(row)},
  };
}

void HandleAPIUserSessionChat(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  const int64_t id = PathID(r);
  if (id <= 0 || !AgentCanAccessSession(user, id)) return Refuse(w, 403, T("handlers.err_forbidden"));
  Result<nlohmann::json> payload = BuildUserSessionChatPayload(id);
  if (!payload.ok()) return Refuse(w, 404, T("handlers.session.not_found"));
  JSONPayload(w, true, *payload);
}

void HandleAPIUserVisitorChat(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  const int64_t id = PathID(r);
  if (id <= 0 || !AgentCanAccessVisitor(user, id)) return Refuse(w, 403, T("handlers.err_forbidden"));
  std::shared_ptr<Database> db = GetDB();
  if (!db) return JSONPayload(w, false, {{"error", "db"}});
  Result<nlohmann::json> visitor = LoadUserChatVisitor(*db, id);
  if (!visitor.ok()) return Refuse(w, 404, T("handlers.visitor.not_found"));

  Result<std::optional<DbValue>> latest = db->GetOnePrepared(
      "SELECT id FROM qd_sessions WHERE visitor_id = ? ORDER BY updated_at DESC, id DESC LIMIT 1", {id});
  if (!latest.ok()) return Refuse(w, 500, T("handlers.err_load_failed"));
  if (!latest->has_value()) {
    return JSONPayload(w, true,
                       {{"session", nullptr},
                        {"no_session", true},
                        {"visitor", std::move(*visitor)},
                        {"messages", nlohmann::json::array()}});
  }
  Result<nlohmann::json> payload = BuildUserSessionChatPayload(ValueInt(**latest));
  if (!payload.ok()) return Refuse(w, 500, T("handlers.err_load_failed"));
  JSONPayload(w, true, *payload);
}

}  // namespace quendal
