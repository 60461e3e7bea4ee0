#include "handlers/agent/agent_api.h"

#include <memory>
#include <optional>

#include "handlers/common/agent_access.h"
#include "handlers/common/reply.h"
#include "services/chat/session_rows.h"
#include "handlers/widget/widget_api.h"
#include "infra/brand.h"
#include "infra/i18n/translate.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_types.h"
#include "services/visitors/geo_label.h"
#include "services/pages/template_functions.h"
#include "services/common/utf8_runes.h"
#include "services/visitors/visitor_chat_stats.h"
#include "services/visitors/visitor_events.h"
#include "services/visitors/visitor_lead.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr int64_t kVisitorTrailEvents = 10;
constexpr std::size_t kVisitorTokenShortChars = 8;

// The session list query up to its WHERE clause.
constexpr std::string_view kListSelect =
    "SELECT s.*, v.name AS visitor_name, v.ip_last AS ip_last, v.browser AS browser,"
    " v.lead_level AS lead_level, v.tags_json AS tags_json, st.name AS site_name"
    " FROM qd_sessions s"
    " LEFT JOIN qd_visitors v ON v.id = s.visitor_id"
    " LEFT JOIN qd_sites st ON st.id = s.site_id";

std::vector<DbRow> ListRows(Database* db, const std::string& sql, const DbArgs& args) {
  if (db == nullptr) return {};
  Result<std::vector<DbRow>> rows = db->GetAllPrepared(sql, args);
  if (!rows.ok()) return {};
  return std::move(*rows);
}

int64_t PathID(const http::Request& r) { return ParseWholeInt(r.PathValue("id")); }

void Refuse(http::Response& w, int status, std::string_view message) { JSONMsg(w, status, false, message); }

// The guard of every one-session call: login and the access rule. Gives the
// session id when the call goes on; otherwise the answer has been written.
std::optional<int64_t> OpenSessionCall(http::Request& r, http::Response& w, SessionUser& user) {
  if (!RequireLogin(w, r, user)) return std::nullopt;
  const int64_t session_id = PathID(r);
  if (!AgentCanAccessSession(user, session_id)) {
    Refuse(w, 403, T("handlers.err_forbidden"));
    return std::nullopt;
  }
  return session_id;
}

struct SendBody {
  std::string content;
};

void ReadJsonFields(json::ObjectReader& r, SendBody& b) { r.Field("content", b.content); }

int64_t CountOf(Database* db, std::string_view sql, const DbArgs& args) {
  if (db == nullptr) return 0;
  Result<std::optional<DbValue>> n = db->GetOnePrepared(sql, args);
  return n.ok() ? ValueInt(*n) : 0;
}

nlohmann::json VisitorTrail(Database* db, int64_t visitor_id) {
  nlohmann::json trail = nlohmann::json::array();
  VisitorEventQuery query;
  query.visitor_id = visitor_id;
  query.limit = kVisitorTrailEvents;
  Result<std::vector<DbRow>> events = QueryVisitorEvents(db, query);
  if (!events.ok()) return trail;
  for (const DbRow& e : *events) {
    trail.push_back({{"event_type", RowText(e, "event_type")},
                     {"url", RowText(e, "url")},
                     {"title", RowText(e, "title")},
                     {"created_at", RowInt(e, "created_at")}});
  }
  return trail;
}

// The visitor panel of one joined session row.
nlohmann::json VisitorPanel(Database* db, const DbRow& row) {
  const int64_t session_id = RowInt(row, "session_id");
  const int64_t visitor_id = RowInt(row, "visitor_id");
  const VisitorChatStats stats = LoadVisitorChatStats(visitor_id);
  const std::string locale = GetDefaultLocale();
  const std::string country = RowText(row, "ip_country"), region = RowText(row, "ip_region"),
                    city = RowText(row, "ip_city"), code = RowText(row, "ip_country_code");

  std::string referrer = RowText(row, "session_referrer");
  if (text::IsBlank(referrer)) referrer = RowText(row, "visitor_referrer");
  if (text::IsBlank(referrer)) referrer.clear();
  const int64_t first_seen_at = RowInt(row, "first_seen_at");

  nlohmann::json panel = {
      {"session_id", session_id},
      {"session_status", RowInt(row, "session_status")},
      {"session_created_at", RowInt(row, "session_created_at")},
      {"last_message_at", RowInt(row, "last_message_at")},
      {"source_url", RowText(row, "source_url")},
      {"landing_url", RowText(row, "landing_url")},
      {"site_name", RowText(row, "site_name")},
      {"referrer", referrer},
      {"visitor_id", visitor_id},
      {"visitor_token_short", std::string(text::RunePrefix(RowText(row, "visitor_token"), kVisitorTokenShortChars))},
      {"external_user_id", RowText(row, "external_user_id")},
      {"email", RowText(row, "email")},
      {"phone", RowText(row, "phone")},
      {"identity_verified", RowInt(row, "identity_verified") != 0},
      {"name", VisitorSessionLabel(session_id, text::TrimSpace(RowText(row, "name")))},
      {"ip", MaskIP(RowText(row, "ip_last"))},
      {"ip_first", MaskIP(RowText(row, "ip_first"))},
      {"ip_country", country},
      {"ip_region", region},
      {"ip_city", city},
      {"ip_country_code", code},
      {"geo_label", FormatGeoLabelLang(locale, country, region, city, "", code)},
      {"geo_short", FormatGeoShortLang(locale, country, region, city, "", code)},
      {"ua", VisitorPanelUA(RowText(row, "ua_raw"))},
      {"browser", RowText(row, "browser")},
      {"os", RowText(row, "os")},
      {"device_type", RowText(row, "device_type")},
      {"device_label", DeviceTypeLabel(RowText(row, "device_type"))},
      {"utm_source", RowText(row, "utm_source")},
      {"utm_medium", RowText(row, "utm_medium")},
      {"utm_campaign", RowText(row, "utm_campaign")},
      {"visit_count", RowInt(row, "visit_count")},
      {"first_seen_at", first_seen_at},
      {"last_seen_at", RowInt(row, "last_seen_at")},
      {"first_consult_at", stats.first_session_time > 0 ? stats.first_session_time : first_seen_at},
      {"sessions_today", stats.sessions_today},
      {"total_sessions", stats.total_sessions},
      {"consecutive_days", stats.consecutive_days},
      {"visitor_msg_count", CountOf(db, "SELECT COUNT(*) FROM qd_messages WHERE session_id = ? AND sender_type = ?",
                                    {session_id, SenderVisitor})},
      {"total_msg_count", CountOf(db,
                                  "SELECT COUNT(*) FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id"
                                  " WHERE s.visitor_id = ?",
                                  {visitor_id})},
      {"trail", VisitorTrail(db, visitor_id)},
      {"lead_levels", nlohmann::json(VisitorLeadLevelsJSON())},
      {"preset_tags", VisitorLeadPresetTags()},
  };
  panel.update(VisitorLeadPayloadFromRow(row));
  return panel;
}

}  // namespace

std::vector<DbRow> AgentQueuedRows(Database* db, const SessionUser& user) {
  std::string sql(kListSelect);
  DbArgs args;
  sql += " WHERE s.status = ?";
  args.push_back(SessionStatusQueued);
  if (user.Role != kRoleAdministrator) {
    sql += " AND st.user_id = ?";
    args.push_back(user.ID);
  }
  sql += " ORDER BY s.created_at ASC, s.id ASC LIMIT " + std::to_string(kAgentListRows);
  return ListRows(db, sql, args);
}

std::vector<DbRow> AgentMineRows(Database* db, const SessionUser& user) {
  std::string sql(kListSelect);
  sql += " WHERE s.status = ? AND s.agent_id = ? ORDER BY s.updated_at DESC, s.id DESC LIMIT " +
         std::to_string(kAgentListRows);
  return ListRows(db, sql, {SessionStatusActive, user.ID});
}

std::string AgentListTimeText(int64_t unix_seconds) {
  if (unix_seconds <= 0) return "";
  // FormatUnixMinute's "-" stands for a time it cannot convert.
  std::string text = FormatUnixMinute(unix_seconds);
  return text == "-" ? std::string() : text;
}

nlohmann::json AgentSessionListItems(const std::vector<DbRow>& rows) {
  nlohmann::json items = nlohmann::json::array();
  for (const DbRow& row : rows) {
    const int64_t id = RowInt(row, "id");
    const int64_t created_at = RowInt(row, "created_at");
    nlohmann::json item = {
        {"id", id},
        {"visitor_name", VisitorSessionLabel(id, RowText(row, "visitor_name"))},
        {"site_name", RowText(row, "site_name")},
        {"browser", RowText(row, "browser")},
        {"created_at", created_at},
        {"created_at_text", AgentListTimeText(created_at)},
        {"unread_agent", RowInt(row, "unread_agent")},
    };
    AppendVisitorLeadToItem(item, row);
    items.push_back(std::move(item));
  }
  return items;
}

std::string VisitorPanelUA(std::string_view ua_raw) {
  const std::string_view ua = text::TrimSpace(ua_raw);
  if (ua.size() <= kVisitorPanelUABytes) return std::string(ua);
  // Whole characters only: stop before the first one that would end past
  // the limit (a malformed byte counts as a character of its own).
  std::size_t end = 0;
  while (end < ua.size()) {
    const std::size_t width = text::RuneWidthAt(ua, end);
    if (end + width > kVisitorPanelUABytes) break;
    end += width;
  }
  return std::string(ua.substr(0, end)) + "…";
}

void HandleAPIAgentSessionLists(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  std::shared_ptr<Database> db = GetDB();
  JSONPayload(w, true,
              {{"queued", AgentSessionListItems(AgentQueuedRows(db.get(), user))},
               {"mine", AgentSessionListItems(AgentMineRows(db.get(), user))}});
}

void HandleAPIAgentAccept(http::Request& r, http::Response& w) {
  SessionUser user;
  const std::optional<int64_t> session_id = OpenSessionCall(r, w, user);
  if (!session_id) return;
  if (Status st = AcceptSession(*session_id, user.ID); !st.ok()) {
    Refuse(w, 400, T("handlers.agent.takeover_failed"));
    return;
  }
  JSONPayload(w, true, {{"session_id", *session_id}});
}

void HandleAPIAgentMessages(http::Request& r, http::Response& w) {
  SessionUser user;
  const std::optional<int64_t> session_id = OpenSessionCall(r, w, user);
  if (!session_id) return;
  const int64_t since_id = ParseWholeInt(r.QueryValue("since_id"));
  nlohmann::json messages = nlohmann::json::array();
  for (const DbRow& row : LoadMessages(*session_id, since_id)) messages.push_back(MessagePayload(row));
  MarkAgentSessionRead(*session_id);
  JSONPayload(w, true, {{"messages", std::move(messages)}});
}

void HandleAPIAgentSend(http::Request& r, http::Response& w) {
  SessionUser user;
  if (!RequireLogin(w, r, user)) return;
  const int64_t session_id = PathID(r);
  // The access rule and the session's state in one read; the rest of the
  // send rule is applied once the body is known to be good.
  const AgentSendCheck check = CheckAgentSend(user, session_id);
  if (check.access == AgentSendAccess::kForbidden) return Refuse(w, 403, T("handlers.err_forbidden"));

  // The body is read up to the cap; a longer one is cut there and then
  // fails to parse.
  const std::string_view body = std::string_view(r.body).substr(0, kAgentSendBodyBytes);
  json::ObjectReader reader;
  SendBody send;
  if (Status st = json::ParseObject(body, kAgentSendBodyBytes, reader); !st.ok()) {
    Refuse(w, 400, "invalid");
    return;
  }
  ReadJsonFields(reader, send);
  if (!reader.ok()) {
    Refuse(w, 400, "invalid");
    return;
  }

  switch (FinishAgentSend(user, session_id, check)) {
    case AgentSendAccess::kAllowed:
      break;
    case AgentSendAccess::kForbidden:
      return Refuse(w, 403, T("handlers.err_forbidden"));
    case AgentSendAccess::kNotFound:
      return Refuse(w, 404, "not found");
    case AgentSendAccess::kNotYours:
      return Refuse(w, 403, T("handlers.upload.not_yours"));
  }

  Result<int64_t> stored = InsertMessageTyped(session_id, SenderAgent, user.ID, kMsgTypeText, send.content);
  if (IsEmptyPlainTextErr(stored)) return Refuse(w, 400, kWidgetPlainTextOnly);
  if (!stored.ok()) return Refuse(w, 500, "message error");
  const std::optional<DbRow> row = LoadMessageRow(*stored);
  if (!row) return Refuse(w, 500, "message error");
  nlohmann::json payload = MessagePayload(*row);
  BroadcastNewMessage(session_id, payload, false, AgentSessionOwner(user, session_id));
  JSONPayload(w, true, {{"message", std::move(payload)}});
}

void HandleAPIAgentVisitor(http::Request& r, http::Response& w) {
  SessionUser user;
  const std::optional<int64_t> session_id = OpenSessionCall(r, w, user);
  if (!session_id) return;
  std::shared_ptr<Database> db = GetDB();
  if (!db) return Refuse(w, 404, "not found");
  Result<std::optional<DbRow>> row = db->GetRowPrepared(
      "SELECT s.id AS session_id, s.status AS session_status, s.created_at AS session_created_at,"
      " s.last_message_at AS last_message_at, s.source_url AS source_url, s.referrer AS session_referrer,"
      " v.id AS visitor_id, v.referrer AS visitor_referrer, v.landing_url AS landing_url,"
      " v.visitor_token AS visitor_token, v.external_user_id AS external_user_id, v.email AS email,"
      " v.phone AS phone, v.identity_verified AS identity_verified, v.name AS name, v.ip_last AS ip_last,"
      " v.ip_first AS ip_first, v.ip_country AS ip_country, v.ip_region AS ip_region, v.ip_city AS ip_city,"
      " v.ip_country_code AS ip_country_code, v.ua_raw AS ua_raw, v.browser AS browser, v.os AS os,"
      " v.device_type AS device_type, v.utm_source AS utm_source, v.utm_medium AS utm_medium,"
      " v.utm_campaign AS utm_campaign, v.visit_count AS visit_count, v.first_seen_at AS first_seen_at,"
      " v.last_seen_at AS last_seen_at, v.lead_level AS lead_level, v.tags_json AS tags_json,"
      " v.agent_notes AS agent_notes, v.lead_updated_at AS lead_updated_at, st.name AS site_name"
      " FROM qd_sessions s"
      " JOIN qd_visitors v ON v.id = s.visitor_id"
      " JOIN qd_sites st ON st.id = s.site_id"
      " WHERE s.id = ?",
      {*session_id});
  if (!row.ok() || !row->has_value()) return Refuse(w, 404, "not found");
  JSONPayload(w, true, VisitorPanel(db.get(), **row));
}

}  // namespace quendal
