/*
 * Turns an owner's request into the JSON data of the session list, the visitor list or the page of
 * one session. The two list builders first settle the site filter against the owner's active
 * sites, then load the rows, convert them and count the summary from those same rows. Session rows
 * arrive already annotated by their loader, whereas visitor rows gain their display fields here
 * while becoming JSON. A failed read is logged and replaced by an empty list, so the builders have
 * no error result.
 */
#include "services/chat/owner_chat_lists.h"

#include <string>
#include <utility>

#include "infra/brand.h"
#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_attachment.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_sites.h"
#include "services/chat/chat_types.h"
#include "services/common/text_snippet.h"
#include "services/sites/stats_store.h"
#include "services/sites/widget_config.h"
#include "services/visitors/visitor_events.h"
#include "services/visitors/visitor_lead.h"

namespace quendal {
namespace {

void LogFailed(std::string_view what, int64_t owner_id, const Error& error) {
  log::Info("[owner lists] " + std::string(what) + " user=" + std::to_string(owner_id) + ": " + error.message);
}

// A site filter of the request, or 0 when it names no active site of the
// owner (a failed check shows every site too).
int64_t SiteFilterInForce(Database& db, int64_t owner_id, int64_t site_id) {
  // Falling back to 0 still stays within the owner's data, because both list queries bind the
  // owner's id as well.
  if (site_id <= 0) return 0;
  Result<bool> owned = SiteOwnedByUser(db, site_id, owner_id);
  if (!owned.ok()) {
    LogFailed("site check", owner_id, owned.error());
    return 0;
  }
  return *owned ? site_id : 0;
}

nlohmann::json OwnerSites(Database& db, int64_t owner_id) {
  nlohmann::json sites = nlohmann::json::array();
  Result<std::vector<DbRow>> rows = ListUserStatsSites(db, owner_id);
  if (!rows.ok()) {
    LogFailed("sites", owner_id, rows.error());
    return sites;
  }
  for (const DbRow& row : *rows) sites.push_back({{"id", RowInt(row, "id")}, {"name", RowText(row, "name")}});
  return sites;
}

std::vector<DbRow> RowsOrEmpty(Result<std::vector<DbRow>> rows, std::string_view what, int64_t owner_id) {
  // The result is a by-value parameter, so its rows can be moved out without copying a long list.
  if (rows.ok()) return std::move(*rows);
  LogFailed(what, owner_id, rows.error());
  return {};
}

}  // namespace

int64_t ParseOwnerSessionStatusFilter(std::string_view value) {
  const std::string_view t = text::TrimSpace(value);
  // The sign is cut from this copy only; t keeps it for the test after the loop.
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return kNoSessionStatusFilter;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kNoSessionStatusFilter;
    n = n * 10 + (c - '0');
    // Leaving as soon as n passes SessionStatusClosed (2) keeps long input from overflowing n.
    // Leading zeros do no harm: "002" gives 2, while "10" stops at its second digit.
    if (n > SessionStatusClosed) return kNoSessionStatusFilter;
  }
  // A minus sign is accepted only before zero: "-0" gives 0, the queued status, while "-1" gives
  // no filter.
  if (t.front() == '-' && n != 0) return kNoSessionStatusFilter;
  return n >= SessionStatusQueued ? n : kNoSessionStatusFilter;
}

Result<std::vector<DbRow>> LoadUserVisitorListRows(Database& db, const UserVisitorListFilter& filter) {
  std::string sql =
      "SELECT v.*, st.name AS site_name FROM qd_visitors v"
      " JOIN qd_sites st ON st.id = v.site_id"
      " WHERE st.user_id = ?";
  // The arguments must be added in the order of the question marks: owner, then the optional site,
  // then the limit.
  DbArgs args = {filter.owner_id};
  if (filter.site_id > 0) {
    sql += " AND v.site_id = ?";
    args.emplace_back(filter.site_id);
  }
  // The id settles ties between equal last_seen_at values, so the cut at the limit does not vary
  // between loads.
  sql += " ORDER BY v.last_seen_at DESC, v.id DESC LIMIT ?";
  args.emplace_back(int64_t{kUserListRows});
  return db.GetAllPrepared(sql, args);
}

nlohmann::json AnnotateUserVisitorRow(const DbRow& row) {
  // The conversion drops visitor_token and copies the other columns; the display fields are then
  // added to the JSON, since the row itself is const.
  nlohmann::json out = UserSessionRowJSON(row);
  out["visitor_label"] = VisitorListLabel(row);
  out["ip_last_masked"] = MaskIP(RowText(row, "ip_last"));

  RowPlaceLabels place = PlaceLabelsOf(row);
  out["geo_label"] = std::move(place.label);
  out["geo_short"] = std::move(place.short_label);

  const int64_t lead = RowInt(row, "lead_level");
  out["lead_level_name"] = VisitorLeadLevelName(lead);
  out["lead_level_color"] = VisitorLeadLevelColor(lead);
  out["tags"] = ParseVisitorTagsJSON(RowText(row, "tags_json"));
  out["device_label"] = DeviceTypeLabel(RowText(row, "device_type"));
  out["landing_url_short"] = ShortDisplayURL(RowText(row, "landing_url"), kSourceURLShortChars);
  // Held in a named string because the trimmed view below points into it.
  const std::string notes = RowText(row, "agent_notes");
  if (const std::string_view trimmed = text::TrimSpace(notes); !trimmed.empty()) {
    out["agent_notes_short"] = TruncateSnippet(trimmed, kVisitorNotesShortChars);
  }
  if (const int64_t first_seen = RowInt(row, "first_seen_at"); first_seen >= 1) {
    out["first_seen_at_text"] = LocalTimeText(first_seen);
  }
  return out;
}

nlohmann::json SummarizeUserSessions(const std::vector<DbRow>& rows) {
  int64_t queued = 0, active = 0, closed = 0;
  // Only the rows passed in are counted, so for a list cut at kUserListRows the total is that
  // limit, not the number stored.
  for (const DbRow& row : rows) {
    const int64_t status = RowInt(row, "status");
    if (status == SessionStatusQueued) ++queued;
    if (status == SessionStatusActive) ++active;
    if (status == SessionStatusClosed) ++closed;
  }
  return {{"total", static_cast<int64_t>(rows.size())}, {"queued", queued}, {"active", active}, {"closed", closed}};
}

nlohmann::json SummarizeUserVisitors(const std::vector<DbRow>& rows) {
  int64_t tagged = 0, mobile = 0, visits = 0;
  for (const DbRow& row : rows) {
    if (RowInt(row, "lead_level") > 0) ++tagged;
    if (RowText(row, "device_type") == "mobile") ++mobile;
    visits += RowInt(row, "visit_count");
  }
  return {{"total", static_cast<int64_t>(rows.size())}, {"tagged", tagged}, {"mobile", mobile}, {"visits", visits}};
}

nlohmann::json BuildUserSessionsData(Database& db, const UserListRequest& request) {
  const int64_t owner = request.owner_id;
  // The settled id, not the requested one, goes into both the query and SiteID, so the site
  // selector agrees with the rows shown.
  const int64_t site_id = SiteFilterInForce(db, owner, request.site_id);
  const std::vector<DbRow> rows = RowsOrEmpty(
      LoadUserSessionListRows(db, {.owner_id = owner, .site_id = site_id, .status = request.status}), "sessions",
      owner);
  return {{"ActiveNav", "sessions"},
          {"Sessions", UserSessionRowsJSON(rows)},
          {"Sites", OwnerSites(db, owner)},
          {"SiteID", site_id},
          {"StatusFilter", request.status},
          {"Summary", SummarizeUserSessions(rows)}};
}

nlohmann::json BuildUserVisitorsData(Database& db, const UserListRequest& request) {
  const int64_t owner = request.owner_id;
  const int64_t site_id = SiteFilterInForce(db, owner, request.site_id);
  const std::vector<DbRow> rows =
      RowsOrEmpty(LoadUserVisitorListRows(db, {.owner_id = owner, .site_id = site_id}), "visitors", owner);
  // Built beside rows rather than in place of them, because SummarizeUserVisitors still needs the
  // database columns.
  nlohmann::json visitors = nlohmann::json::array();
  for (const DbRow& row : rows) visitors.push_back(AnnotateUserVisitorRow(row));
  return {{"ActiveNav", "visitors"},
          {"Visitors", std::move(visitors)},
          {"Sites", OwnerSites(db, owner)},
          {"SiteID", site_id},
          {"Summary", SummarizeUserVisitors(rows)}};
}

// The owner's id only labels log lines here; whether the user may see this session has to be
// settled by the caller before the row is passed in.
nlohmann::json BuildUserSessionDetailData(Database& db, DbRow row, int64_t session_id, int64_t owner_id,
                                          std::string_view language) {
  // The row is this function's own copy, so the added fields do not reach the caller's.
  AnnotateSessionDetailRow(row, session_id);

  nlohmann::json messages = nlohmann::json::array();
  for (const DbRow& m : RowsOrEmpty(LoadAllMessages(db, session_id), "messages", owner_id)) {
    nlohmann::json payload = MessagePayloadLocale(m, language);
    // A server-rendered page cannot read the attachment's JSON text: its
    // address and name ride along.
    if (Result<AttachmentMeta> meta = ParseAttachmentContent(payload.value("content", std::string()));
        meta.ok()) {
      // Set only when the content parses as an attachment; other messages get neither key.
      payload["attachment_url"] = meta->url;
      payload["attachment_name"] = meta->name;
    }
    messages.push_back(std::move(payload));
  }

  nlohmann::json events = nlohmann::json::array();
  // Without a visitor id there is nothing to look up, so the query is skipped and Events stays an
  // empty array.
  if (const int64_t visitor_id = RowInt(row, "visitor_id"); visitor_id > 0) {
    const std::vector<DbRow> rows = RowsOrEmpty(
        QueryVisitorEvents(db, {.visitor_id = visitor_id, .limit = kSessionPageEvents}), "events", owner_id);
    // The session row conversion fits event rows too, as it works on whatever columns a row has.
    events = UserSessionRowsJSON(rows);
  }
  return {{"ActiveNav", "sessions"},
          {"Session", UserSessionRowJSON(row)},
          {"Messages", std::move(messages)},
          {"Events", std::move(events)}};
}

}  // namespace quendal
