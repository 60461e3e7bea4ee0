/*
 * Reads sessions joined with their visitor and site, as lists, as one panel or as a single row.
 * The two agent lists share one SELECT and differ in their WHERE and ORDER BY. LoadVisitorPanel
 * first reads the session's row, then uses the visitor id found there for its follow-up queries.
 * Ids and statuses are bound as "?" arguments, so the order of the arguments has to match the
 * order of the placeholders in the text.
 */
#include "services/chat/session_store.h"

#include <string>
#include <string_view>

#include "infra/db/row_reader.h"
#include "services/visitors/chat_visitors.h"
#include "services/visitors/visitor_events.h"

namespace quendal {
namespace {

// The session list query up to its WHERE clause.
constexpr std::string_view kListSelect =
    "SELECT s.*, v.name AS visitor_name, v.ip_last AS ip_last, v.browser AS browser,"
    " v.lead_level AS lead_level, v.tags_json AS tags_json, st.name AS site_name"
    " FROM qd_sessions s"
    " LEFT JOIN qd_visitors v ON v.id = s.visitor_id"
    " LEFT JOIN qd_sites st ON st.id = s.site_id";

// Turns a failed count into 0, so a caller cannot tell it from a real 0. It suits figures that may
// be missing without spoiling the rest of the panel.
int64_t CountOrZero(Database& db, std::string_view sql, const DbArgs& args) {
  Result<std::optional<DbValue>> n = db.GetOnePrepared(sql, args);
  return n.ok() ? ValueInt(*n) : 0;
}

}  // namespace

Result<std::vector<DbRow>> ListQueuedSessions(Database& db, const ChatActor& actor) {
  std::string sql(kListSelect);
  DbArgs args;
  sql += " WHERE s.status = ?";
  args.push_back(SessionStatusQueued);
  // The site join is a LEFT JOIN, so a session without a site row has a NULL st.user_id. That
  // never equals the actor's id, so such a session shows up for administrators alone. The
  // condition and its argument are added together, which keeps the second "?" paired with user_id.
  if (!actor.administrator) {
    sql += " AND st.user_id = ?";
    args.push_back(actor.user_id);
  }
  // The id settles ties between sessions created in the same second, so the cut at the row limit
  // falls at the same place on each read.
  sql += " ORDER BY s.created_at ASC, s.id ASC LIMIT " + std::to_string(kAgentListRows);
  return db.GetAllPrepared(sql, args);
}

Result<std::vector<DbRow>> ListAgentActiveSessions(Database& db, int64_t agent_user_id) {
  std::string sql(kListSelect);
  // The text is fixed apart from the row limit, a compile-time constant; status comes first in the
  // argument list, then the agent.
  sql += " WHERE s.status = ? AND s.agent_id = ? ORDER BY s.updated_at DESC, s.id DESC LIMIT " +
         std::to_string(kAgentListRows);
  return db.GetAllPrepared(sql, {SessionStatusActive, agent_user_id});
}

Result<std::optional<VisitorPanelData>> LoadVisitorPanel(Database& db, int64_t session_id, std::time_t now) {
  // Session and visitor both have an id and a referrer, so the aliases keep them apart in one row.
  // The inner joins drop the session when its visitor or site is gone, which the caller then sees
  // as an empty result, not as an error.
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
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
      {session_id});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<VisitorPanelData>();

  VisitorPanelData panel;
  panel.row = std::move(**row);
  // Read from panel.row because the original row has just been moved from.
  const int64_t visitor_id = RowInt(panel.row, "visitor_id");
  panel.stats = LoadVisitorChatStats(db, visitor_id, now);
  panel.visitor_messages = CountOrZero(db, "SELECT COUNT(*) FROM qd_messages WHERE session_id = ? AND sender_type = ?",
                                       {session_id, SenderVisitor});
  // Goes through qd_sessions to reach messages of the visitor's other sessions too, where the
  // count above stays within this one. With 3 messages here and 5 in an older session, this gives
  // 8.
  panel.total_messages = CountOrZero(db,
                                     "SELECT COUNT(*) FROM qd_messages m JOIN qd_sessions s ON s.id = m.session_id"
                                     " WHERE s.visitor_id = ?",
                                     {visitor_id});
  VisitorEventQuery query;
  query.visitor_id = visitor_id;
  query.limit = kVisitorTrailEvents;
  // A failed read skips the assignment and leaves the trail empty, so the panel is still returned.
  if (Result<std::vector<DbRow>> events = QueryVisitorEvents(db, query); events.ok()) panel.trail = std::move(*events);
  return std::optional<VisitorPanelData>(std::move(panel));
}

Result<std::optional<DbRow>> LoadSessionChatRow(Database& db, int64_t session_id) {
  // kVisitorChatColumnsSQL is spliced in between two commas: it must not begin or end with one,
  // and it can refer only to the aliases s, v and st.
  return db.GetRowPrepared(
      "SELECT s.id AS id, s.status AS status, s.source_url AS source_url, s.created_at AS created_at,"
      " s.updated_at AS updated_at, " +
          std::string(kVisitorChatColumnsSQL) +
          ", v.referrer AS referrer, v.landing_url AS landing_url, st.name AS site_name"
          " FROM qd_sessions s"
          " JOIN qd_visitors v ON v.id = s.visitor_id"
          " JOIN qd_sites st ON st.id = s.site_id"
          " WHERE s.id = ?",
      {session_id});
}

Result<std::optional<int64_t>> LatestVisitorSessionID(Database& db, int64_t visitor_id) {
  // With two sessions updated at 500, ids 7 and 9, the id order picks 9.
  Result<std::optional<DbValue>> latest = db.GetOnePrepared(
      "SELECT id FROM qd_sessions WHERE visitor_id = ? ORDER BY updated_at DESC, id DESC LIMIT 1", {visitor_id});
  if (!latest.ok()) return latest.error();
  if (!latest->has_value()) return std::optional<int64_t>();
  return std::optional<int64_t>(ValueInt(*latest));
}

}  // namespace quendal
