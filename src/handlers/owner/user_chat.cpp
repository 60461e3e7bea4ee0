/*
 * Delivers a chat, with its session, visitor and messages, as JSON to a logged-in user. Both
 * handlers check the login and then access to the id in the path before they load anything. The
 * visitor route looks up the visitor's latest session and answers with the same payload as the
 * session route, or with a reduced one when there is no session. The loaders check no access
 * themselves, so a new caller has to do that first.
 */
#include "handlers/owner/user_chat.h"

#include <optional>
#include <string_view>

#include "handlers/common/agent_access.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/owned_refs.h"
#include "handlers/common/reply.h"
#include "infra/brand.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_access.h"
#include "services/chat/session_store.h"
#include "services/common/opaque_ref.h"
#include "services/sites/widget_config.h"
#include "services/visitors/chat_visitors.h"
#include "services/visitors/geo_label.h"

namespace quendal {
namespace {

// Uses the default locale, not one taken from the request. The row must carry the ip_ columns for
// country, region, city and country code.
std::string GeoLabel(const DbRow& row) {
  return FormatGeoLabelLang(GetDefaultLocale(), RowText(row, "ip_country"), RowText(row, "ip_region"),
                            RowText(row, "ip_city"), "", RowText(row, "ip_country_code"));
}

void Refuse(http::Response& w, int status, const std::string& message) { JSONMsg(w, status, false, message); }

// Callers refuse results of 0 or less, so only positive ids reach the access checks.
int64_t PathID(const http::Request& r) { return ParseWholeInt(r.PathValue("id")); }

}  // namespace

// Only queued and active are told apart; any other number, including one this code does not know,
// reads as closed.
std::string UserSessionStatusText(int64_t status) {
  if (status == SessionStatusQueued) return T("handlers.session.status.queued");
  if (status == SessionStatusActive) return T("handlers.session.status.open");
  return T("handlers.session.status.closed");
}

// Has three outcomes that callers must keep apart: an error when a read fails, an empty optional
// when the session does not exist, and otherwise the payload. Testing ok() alone is not enough
// before dereferencing.
Result<std::optional<nlohmann::json>> BuildUserSessionChatPayload(Database& db, int64_t session_id) {
  Result<std::optional<DbRow>> found = LoadSessionChatRow(db, session_id);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return std::optional<nlohmann::json>();
  // Refers into `found`, which must stay alive and unchanged until the payload is built.
  const DbRow& row = **found;

  const int64_t id = RowInt(row, "id");
  const int64_t status = RowInt(row, "status");
  // A reference that cannot be encoded becomes an empty string in the payload instead of failing
  // the whole chat.
  Result<std::string> ref = EncodeSessionRef(id);
  const int64_t visitor_id = RowInt(row, "visitor_id");

  // Unlike the reference, messages are essential: a failed read returns the error, so a broken
  // load never looks like an empty conversation.
  Result<std::vector<DbRow>> rows = LoadMessages(db, id, 0);
  if (!rows.ok()) return rows.error();
  nlohmann::json messages = nlohmann::json::array();
  for (const DbRow& m : *rows) messages.push_back(MessagePayload(m));

  // Session and visitor parts come from the one joined row, which is why both show the same
  // referrer. The address leaves only in masked form, through MaskIP.
  return std::optional<nlohmann::json>(nlohmann::json{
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
  });
}

// Follows the same three outcomes as BuildUserSessionChatPayload. Its fields match that payload's
// visitor part, except that it adds site_name and has no referrer or landing_url, so clients
// cannot count on those two when there is no session.
Result<std::optional<nlohmann::json>> LoadUserChatVisitor(Database& db, int64_t visitor_id) {
  Result<std::optional<DbRow>> found = LoadVisitorChatRow(db, visitor_id);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return std::optional<nlohmann::json>();
  const DbRow& row = **found;
  const int64_t id = RowInt(row, "visitor_id");
  return std::optional<nlohmann::json>(nlohmann::json{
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
  });
}

void HandleAPIUserSessionChat(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  const int64_t id = PathID(r);
  // The id test comes first, so a zero or negative id is refused without a lookup. Such an id and
  // a denied one get the same 403.
  if (id <= 0 || !CanAccessSession(deps.db, ChatActorOf(user), id)) return Refuse(w, 403, T("handlers.err_forbidden"));
  Result<std::optional<nlohmann::json>> payload = BuildUserSessionChatPayload(deps.db, id);
  if (!payload.ok()) return WriteLoadFailed(w, "user chat: session " + std::to_string(id), payload.error());
  // Reached when access was granted but the session row is not found by the load.
  if (!payload->has_value()) return Refuse(w, 404, T("handlers.session.not_found"));
  JSONPayload(w, true, **payload);
}

void HandleAPIUserVisitorChat(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  const int64_t id = PathID(r);
  if (id <= 0 || !CanAccessVisitor(deps.db, ChatActorOf(user), id)) return Refuse(w, 403, T("handlers.err_forbidden"));
  // Loaded before the sessions because the answer without a session needs it. When a session
  // exists, the visitor part comes from the session payload and this one serves only as the
  // existence check.
  Result<std::optional<nlohmann::json>> visitor = LoadUserChatVisitor(deps.db, id);
  if (!visitor.ok()) return WriteLoadFailed(w, "user chat: visitor " + std::to_string(id), visitor.error());
  if (!visitor->has_value()) return Refuse(w, 404, T("handlers.visitor.not_found"));

  Result<std::optional<int64_t>> latest = LatestVisitorSessionID(deps.db, id);
  if (!latest.ok()) return WriteLoadFailed(w, "user chat: latest session of visitor " + std::to_string(id), latest.error());
  // A visitor who never chatted is a success, not a 404. Session is null, messages is an empty
  // array and no_session is true; that flag appears only in this answer, so clients should test
  // for its presence.
  if (!latest->has_value()) {
    return JSONPayload(w, true,
                       {{"session", nullptr},
                        {"no_session", true},
                        {"visitor", std::move(**visitor)},
                        {"messages", nlohmann::json::array()}});
  }
  Result<std::optional<nlohmann::json>> payload = BuildUserSessionChatPayload(deps.db, **latest);
  if (!payload.ok()) return WriteLoadFailed(w, "user chat: session " + std::to_string(**latest), payload.error());
  // The id was found a moment earlier, so a missing row here is a failed load and answers 500. A
  // 404 would wrongly suggest that the visitor is unknown.
  if (!payload->has_value()) return Refuse(w, 500, T("handlers.err_load_failed"));
  JSONPayload(w, true, **payload);
}

// Both routes accept GET only and set no route options, as neither handler reads a body.
Status RegisterUserChatRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /api/user/sessions/{id}/chat", WithDeps(HandleAPIUserSessionChat)},
      {"GET /api/user/visitors/{id}/chat", WithDeps(HandleAPIUserVisitorChat)},
  });
}

}  // namespace quendal
