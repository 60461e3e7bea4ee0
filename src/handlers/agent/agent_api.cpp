/*
 * Serves the agent console's JSON calls by turning database rows into JSON and refusals into a
 * status with a message. Calls on one session pass through OpenSessionCall, which settles login
 * and access before the handler goes on; sending makes these checks itself, because it needs the
 * session's state from the same read. The builders take DbRow values by column name, so they
 * depend on the names the chat queries select. Database and hub arrive through RequestDeps, and
 * the handlers keep no state of their own between requests.
 */
#include "handlers/agent/agent_api.h"

#include <ctime>
#include <optional>

#include "handlers/common/agent_access.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "services/chat/session_rows.h"
#include "infra/brand.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_access.h"
#include "services/chat/session_store.h"
#include "services/common/utf8_runes.h"
#include "services/pages/template_functions.h"
#include "services/sites/widget_config.h"
#include "services/visitors/geo_label.h"
#include "services/visitors/visitor_lead.h"

namespace quendal {
namespace {

// Counted in characters by RunePrefix, not in bytes; the panel carries this prefix and never the
// full token.
constexpr std::size_t kVisitorTokenShortChars = 8;

// A malformed id is not refused here: it goes on as 0 and meets the same checks as the id of a
// session that does not exist.
int64_t PathID(const http::Request& r) { return ParseWholeInt(r.PathValue("id")); }

// Returns nothing, so that a void handler can refuse and leave in one statement.
void Refuse(http::Response& w, int status, std::string_view message) { JSONMsg(w, status, false, message); }

// The guard of every one-session call: login and the access rule. Gives the
// session id when the call goes on; otherwise the answer has been written.
std::optional<int64_t> OpenSessionCall(http::Request& r, http::Response& w, Database& db, SessionUser& user) {
  // RequireLogin has written its own answer when it fails, so nothing may be added to the
  // response. On success it has filled `user`, which the access rule below needs.
  if (!RequireLogin(db, w, r, user)) return std::nullopt;
  const int64_t session_id = PathID(r);
  if (!CanAccessSession(db, ChatActorOf(user), session_id)) {
    Refuse(w, 403, T("handlers.err_forbidden"));
    return std::nullopt;
  }
  return session_id;
}

// Content that is empty or only markup passes the parsing and is turned away later, when
// InsertMessageTyped reports it.
struct SendBody {
  std::string content;
};

// A field that cannot be read is remembered in the reader, not returned, so the caller must ask
// reader.ok() before using the body.
void ReadJsonFields(json::ObjectReader& r, SendBody& b) { r.Field("content", b.content); }

// Keeps the order of the rows. Starting from an explicit array makes a visitor without events come
// out as [] and not as null.
nlohmann::json VisitorTrail(const std::vector<DbRow>& events) {
  nlohmann::json trail = nlohmann::json::array();
  for (const DbRow& e : events) {
    trail.push_back({{"event_type", RowText(e, "event_type")},
                     {"url", RowText(e, "url")},
                     {"title", RowText(e, "title")},
                     {"created_at", RowInt(e, "created_at")}});
  }
  return trail;
}

// The visitor panel of one joined session row.
nlohmann::json VisitorPanel(const VisitorPanelData& data) {
  // Session and visitor columns share this one row, which is why the two referrers carry a prefix
  // in their names.
  const DbRow& row = data.row;
  const VisitorChatStats& stats = data.stats;
  const int64_t session_id = RowInt(row, "session_id");
  const int64_t visitor_id = RowInt(row, "visitor_id");
  // Both geo labels follow the default locale, not a language taken from the request or the agent.
  const std::string locale = GetDefaultLocale();
  const std::string country = RowText(row, "ip_country"), region = RowText(row, "ip_region"),
                    city = RowText(row, "ip_city"), code = RowText(row, "ip_country_code");

  // The session's own referrer wins and the visitor's is the fallback. Text of nothing but white
  // space counts as missing: with "  " in the session and "news" in the visitor the panel shows
  // "news", and with both blank it shows exactly "".
  std::string referrer = RowText(row, "session_referrer");
  if (text::IsBlank(referrer)) referrer = RowText(row, "visitor_referrer");
  if (text::IsBlank(referrer)) referrer.clear();
  const int64_t first_seen_at = RowInt(row, "first_seen_at");

  // Addresses leave only through MaskIP. first_consult_at falls back when no session time is
  // known: first_session_time 0 and first_seen_at 1700000000 give 1700000000.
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
      {"visitor_msg_count", data.visitor_messages},
      {"total_msg_count", data.total_messages},
      {"trail", VisitorTrail(data.trail)},
      {"lead_levels", nlohmann::json(VisitorLeadLevelsJSON())},
      {"preset_tags", VisitorLeadPresetTags()},
  };
  // Merged last, so a lead key with the same name as a key above replaces that value.
  panel.update(VisitorLeadPayloadFromRow(row));
  return panel;
}

}  // namespace

std::string AgentListTimeText(int64_t unix_seconds) {
  // Zero and negative values stop here, so an unset time cannot show up as a date around 1970.
  if (unix_seconds <= 0) return "";
  // FormatUnixMinute's "-" stands for a time it cannot convert.
  std::string text = FormatUnixMinute(unix_seconds);
  // Both ways of having no time end in the same empty text, which leaves the caller a single case
  // to handle.
  return text == "-" ? std::string() : text;
}

// Items keep the order of the rows, so the sorting is decided by the query alone.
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
    // Adds its keys to the item in place, so it has to run before the item is moved into the
    // array.
    AppendVisitorLeadToItem(item, row);
    items.push_back(std::move(item));
  }
  return items;
}

std::string VisitorPanelUA(std::string_view ua_raw) {
  // Trimmed before measuring, so that surrounding white space neither uses up the limit nor causes
  // a cut.
  const std::string_view ua = text::TrimSpace(ua_raw);
  // Exactly 256 bytes pass unchanged; 257 ASCII bytes become the first 256 and the ellipsis.
  if (ua.size() <= kVisitorPanelUABytes) return std::string(ua);
  // Whole characters only: stop before the first one that would end past
  // the limit (a malformed byte counts as a character of its own).
  std::size_t end = 0;
  while (end < ua.size()) {
    const std::size_t width = text::RuneWidthAt(ua, end);
    // With 255 ASCII bytes followed by a three-byte character, 255 + 3 = 258 is past 256, so the
    // cut stays at 255 and the character is dropped whole.
    if (end + width > kVisitorPanelUABytes) break;
    end += width;
  }
  // The ellipsis comes on top of the limit: its three UTF-8 bytes make the longest result 259
  // bytes.
  return std::string(ua.substr(0, end)) + "…";
}

void HandleAPIAgentSessionLists(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  // The queue depends on what this actor may take, while the second list depends on the user id
  // alone.
  Result<std::vector<DbRow>> queued = ListQueuedSessions(deps.db, ChatActorOf(user));
  if (!queued.ok()) return WriteLoadFailed(w, "agent api: queued sessions", queued.error());
  Result<std::vector<DbRow>> mine = ListAgentActiveSessions(deps.db, user.id);
  // Either list failing fails the whole call, so the console never takes a partial answer for an
  // empty list. The page, in contrast, shows a failed list as empty.
  if (!mine.ok()) return WriteLoadFailed(w, "agent api: active sessions", mine.error());
  JSONPayload(w, true, {{"queued", AgentSessionListItems(*queued)}, {"mine", AgentSessionListItems(*mine)}});
}

void HandleAPIAgentAccept(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  const std::optional<int64_t> session_id = OpenSessionCall(r, w, deps.db, user);
  if (!session_id) return;
  // The session is taken for the logged-in user, never for an id sent by the client. The client
  // gets one message whatever the cause of the failure.
  if (Status st = AcceptSession(deps.db, deps.hub, *session_id, user.id, ChatNow()); !st.ok()) {
    Refuse(w, 400, T("handlers.agent.takeover_failed"));
    return;
  }
  JSONPayload(w, true, {{"session_id", *session_id}});
}

void HandleAPIAgentMessages(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  const std::optional<int64_t> session_id = OpenSessionCall(r, w, deps.db, user);
  if (!session_id) return;
  // With since_id=40 only messages after id 40 are loaded; without it the reading starts at the
  // beginning.
  const int64_t since_id = ParseWholeInt(r.QueryValue("since_id"));
  Result<std::vector<DbRow>> rows = LoadMessages(deps.db, *session_id, since_id);
  if (!rows.ok()) return WriteLoadFailed(w, "agent api: messages", rows.error());
  nlohmann::json messages = nlohmann::json::array();
  for (const DbRow& row : *rows) messages.push_back(MessagePayload(row));
  // This GET changes state. It comes after the load has succeeded, so a failed read leaves the
  // unread count as it was.
  MarkAgentSessionRead(deps.db, *session_id);
  JSONPayload(w, true, {{"messages", std::move(messages)}});
}

void HandleAPIAgentSend(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  const ChatActor actor = ChatActorOf(user);
  const int64_t session_id = PathID(r);
  // The access rule and the session's state in one read; the rest of the
  // send rule is applied once the body is known to be good.
  const AgentSendCheck check = CheckAgentSend(deps.db, actor, session_id);
  // Only the access refusal is answered this early. An agent with access who sends a bad body
  // therefore gets 400 even if the session belongs to someone else.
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

  // One clock reading serves both the taking of a queued session and the message, so their times
  // agree.
  const int64_t now = ChatNow();
  // May take a queued session, so it must stay behind the body checks: a request with an invalid
  // body must not change who owns the session.
  switch (FinishAgentSend(deps.db, deps.hub, actor, session_id, check, now)) {
    case AgentSendAccess::kAllowed:
      break;
    case AgentSendAccess::kForbidden:
      return Refuse(w, 403, T("handlers.err_forbidden"));
    case AgentSendAccess::kNotFound:
      return Refuse(w, 404, "not found");
    case AgentSendAccess::kNotYours:
      return Refuse(w, 403, T("handlers.upload.not_yours"));
  }

  Result<int64_t> stored =
      InsertMessageTyped(deps.db, session_id, SenderAgent, user.id, kMsgTypeText, send.content, now);
  // Has to be tested before the general failure below, or a message of markup only would be
  // answered with 500 instead of 400.
  if (IsEmptyPlainTextErr(stored)) return Refuse(w, 400, kPlainTextOnlyNotice);
  if (!stored.ok()) return Refuse(w, 500, "message error");
  // Read back from the database so that the payload is built from a stored row, just as
  // HandleAPIAgentMessages builds its own.
  const std::optional<DbRow> row = LoadMessageRow(deps.db, *stored);
  if (!row) return Refuse(w, 500, "message error");
  nlohmann::json payload = MessagePayload(*row);
  // Publishes while the payload is still whole; the answer below moves it away.
  BroadcastNewMessage(deps.hub, session_id, payload, false, AgentSessionOwner(deps.db, actor, session_id));
  JSONPayload(w, true, {{"message", std::move(payload)}});
}

void HandleAPIAgentVisitor(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  const std::optional<int64_t> session_id = OpenSessionCall(r, w, deps.db, user);
  if (!session_id) return;
  Result<std::optional<VisitorPanelData>> panel = LoadVisitorPanel(deps.db, *session_id, std::time(nullptr));
  if (!panel.ok()) return WriteLoadFailed(w, "agent api: visitor panel", panel.error());
  // Two layers keep the cases apart: the Result tells a failed read (500), the optional inside it
  // a panel that does not exist (404).
  if (!panel->has_value()) return Refuse(w, 404, "not found");
  JSONPayload(w, true, VisitorPanel(**panel));
}

}  // namespace quendal
