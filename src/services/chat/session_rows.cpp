/*
 * Loads session rows for the owner's pages and turns their raw columns into display text. The list
 * loaders differ only in the conditions, order and limit they hand to QueryUserSessionRows, which
 * joins them to one shared SELECT and annotates the rows. The page of one session uses its own
 * join with other column names, so AnnotateSessionDetailRow prepares that row instead. Conversion
 * to JSON comes after annotation, or the added fields would be missing from the page.
 */
#include "services/chat/session_rows.h"

#include <ctime>
#include <cstdio>
#include <utility>
#include <variant>

#include "infra/brand.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_attachment.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_types.h"
#include "services/common/opaque_ref.h"
#include "services/visitors/geo_label.h"
#include "services/common/text_snippet.h"
#include "services/visitors/visitor_lead.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {

// Left joins with COALESCE keep a session listed when its visitor or agent row is gone, with empty
// text or 0 instead of NULL; the site is an inner join, so a session without one is left out. A
// display name that is not blank wins over the username, and an unassigned session gets an empty
// agent_name. Message figures come from sub-selects because joining qd_messages would repeat the
// session once per message; the newest message is the one with the highest id. Tails added to this
// text rely on the aliases s and st.
const std::string_view kUserSessionRowSelect =
    "SELECT s.*,"
    " COALESCE(v.name, '') AS visitor_name,"
    " COALESCE(v.visitor_token, '') AS visitor_token,"
    " COALESCE(v.ip_last, '') AS ip_last,"
    " COALESCE(v.ip_country, '') AS ip_country,"
    " COALESCE(v.ip_region, '') AS ip_region,"
    " COALESCE(v.ip_city, '') AS ip_city,"
    " COALESCE(v.ip_country_code, '') AS ip_country_code,"
    " COALESCE(v.browser, '') AS browser,"
    " COALESCE(v.os, '') AS os,"
    " COALESCE(v.device_type, '') AS device_type,"
    " COALESCE(v.lead_level, 0) AS lead_level,"
    " COALESCE(v.email, '') AS email,"
    " COALESCE(v.external_user_id, '') AS external_user_id,"
    " st.name AS site_name,"
    " COALESCE(NULLIF(TRIM(a.display_name), ''), u.username, '') AS agent_name,"
    " (SELECT COUNT(*) FROM qd_messages m WHERE m.session_id = s.id) AS msg_count,"
    " COALESCE((SELECT m.content FROM qd_messages m WHERE m.session_id = s.id"
    " ORDER BY m.id DESC LIMIT 1), '') AS last_msg_content,"
    " COALESCE((SELECT m.sender_type FROM qd_messages m WHERE m.session_id = s.id"
    " ORDER BY m.id DESC LIMIT 1), 0) AS last_msg_sender"
    " FROM qd_sessions s"
    " JOIN qd_sites st ON st.id = s.site_id"
    " LEFT JOIN qd_visitors v ON v.id = s.visitor_id"
    " LEFT JOIN qd_agents a ON s.agent_id > 0 AND a.user_id = s.agent_id"
    " LEFT JOIN qd_users u ON s.agent_id > 0 AND u.id = s.agent_id";

namespace {


// An exact overload for each kind keeps integers, doubles and booleans distinct in the JSON; NULL
// becomes null and a time becomes its Unix seconds.
nlohmann::json ValueJSON(const DbValue& value) {
  struct Visitor {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const DbBytes& b) const { return b.data; }
    nlohmann::json operator()(int64_t i) const { return i; }
    nlohmann::json operator()(uint64_t u) const { return u; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(const DbTime& t) const { return t.unix_seconds; }
  };
  return std::visit(Visitor{}, value);
}

void SetTimeText(DbRow& row, const char* key, int64_t unix_seconds) {
  // A time below 1 leaves the key unset, so a template finds it missing rather than blank.
  if (unix_seconds >= 1) row[key] = LocalTimeText(unix_seconds);
}

// Uses the trimmed name, else the translated prefix followed by the id, else the plain word for a
// visitor when the id is not positive. A blank name with id 42 gives the prefix and "42". The
// columns are parameters because list rows hold visitor_name, while rows with the visitor's own
// columns hold name.
std::string VisitorLabel(const DbRow& row, const char* name_column, const char* id_column) {
  const std::string name = RowText(row, name_column);
  const std::string_view trimmed = text::TrimSpace(name);
  if (!trimmed.empty()) return std::string(trimmed);
  const int64_t id = RowInt(row, id_column);
  if (id <= 0) return T("handlers.chat.visitor");
  return T("handlers.leads.visitor_prefix") + std::to_string(id);
}

}  // namespace

Result<std::vector<DbRow>> QueryUserSessionRows(Database& db, std::string_view tail, const DbArgs& args) {
  std::string sql(kUserSessionRowSelect);
  // The tail becomes part of the SQL text, so values from a request belong in args, in the order
  // of the question marks.
  sql += ' ';
  sql += tail;
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(sql, args);
  if (!rows.ok()) return rows;
  for (DbRow& row : *rows) AnnotateUserSessionRow(row);
  return rows;
}

Result<std::vector<DbRow>> LoadOwnerRecentSessionRows(Database& db, int64_t owner_id, int limit) {
  // The CASE ranks queued sessions first, active ones second and the rest last, so the limit cuts
  // closed sessions before open ones. Within a rank the latest update comes first.
  return QueryUserSessionRows(db,
                              "WHERE st.user_id = ?"
                              " ORDER BY CASE s.status WHEN ? THEN 0 WHEN ? THEN 1 ELSE 2 END,"
                              " s.updated_at DESC, s.id DESC LIMIT ?",
                              {owner_id, SessionStatusQueued, SessionStatusActive, int64_t{limit}});
}

Result<std::vector<DbRow>> LoadOwnerQueuedSessionRows(Database& db, int64_t owner_id, int limit) {
  // Oldest update first, unlike the other lists, so the session left unchanged longest heads the
  // queue.
  return QueryUserSessionRows(db, "WHERE st.user_id = ? AND s.status = ? ORDER BY s.updated_at ASC, s.id ASC LIMIT ?",
                              {owner_id, SessionStatusQueued, int64_t{limit}});
}

Result<std::vector<DbRow>> LoadUserSessionListRows(Database& db, const UserSessionListFilter& filter) {
  std::string tail = "WHERE st.user_id = ?";
  DbArgs args = {filter.owner_id};
  if (filter.site_id > 0) {
    tail += " AND s.site_id = ?";
    args.emplace_back(filter.site_id);
  }
  // Compared with the constant rather than with 0, because 0 is the queued status and a real
  // filter.
  if (filter.status != kNoSessionStatusFilter) {
    tail += " AND s.status = ?";
    args.emplace_back(filter.status);
  }
  tail += " ORDER BY s.updated_at DESC, s.id DESC LIMIT ?";
  args.emplace_back(int64_t{kUserListRows});
  return QueryUserSessionRows(db, tail, args);
}

Result<std::optional<DbRow>> LoadSessionWithVisitorAndSite(Database& db, int64_t session_id) {
  // Sessions and visitors both have an id column and a row is keyed by column name, so the row can
  // hold only one of the two. AnnotateSessionDetailRow therefore writes the session's id back from
  // its argument.
  return db.GetRowPrepared(
      "SELECT s.*, v.*, st.name AS site_name, st.user_id AS user_id FROM qd_sessions s"
      " LEFT JOIN qd_visitors v ON v.id = s.visitor_id"
      " JOIN qd_sites st ON st.id = s.site_id"
      " WHERE s.id = ?",
      {session_id});
}

void AttachSessionRef(DbRow& row) { AttachSessionRef(row, RowInt(row, "id")); }

void AttachSessionRef(DbRow& row, int64_t session_id) {
  Result<std::string> ref = EncodeSessionRef(session_id);
  // When no reference can be made the key is left out and the row is still usable.
  if (ref.ok() && !ref->empty()) row["session_ref"] = std::move(*ref);
  row["visitor_label"] = SessionVisitorLabel(row);
}

void AnnotateSessionDetailRow(DbRow& row, int64_t session_id) {
  // Overwrites whichever id the join left in the row, so later readers of the row get the
  // session's.
  row["id"] = session_id;
  Result<std::string> ref = EncodeSessionRef(session_id);
  if (ref.ok() && !ref->empty()) row["session_ref"] = std::move(*ref);
  // The visitor's columns carry its name as "name"; the session's own
  // visitor_id stands when the visitor row is gone.
  row["visitor_label"] = VisitorLabel(row, "name", "visitor_id");
  row["ip_last_masked"] = MaskIP(RowText(row, "ip_last"));
  row["geo_label"] = FormatGeoLabelLang(GetDefaultLocale(), RowText(row, "ip_country"), RowText(row, "ip_region"),
                                        RowText(row, "ip_city"), "", RowText(row, "ip_country_code"));
}

std::string SessionVisitorLabel(const DbRow& row) { return VisitorLabel(row, "visitor_name", "visitor_id"); }

std::string VisitorListLabel(const DbRow& row) { return VisitorLabel(row, "name", "id"); }

std::string MessagePreviewText(std::string_view content) {
  Result<AttachmentMeta> meta = ParseAttachmentContent(content);
  // Failing to parse is the ordinary path for a text message, whose content is its own preview.
  if (!meta.ok()) return std::string(content);
  const bool image = AttachmentMsgType(*meta) == kMsgTypeImage;
  return Tf(image ? "handlers.session.preview_image" : "handlers.session.preview_file", meta->name);
}

RowPlaceLabels PlaceLabelsOf(const DbRow& row) {
  // Place names follow the installation's default locale, not the calling thread's language that T
  // uses.
  const std::string geo_language = GetDefaultLocale();
  const std::string country = RowText(row, "ip_country");
  const std::string region = RowText(row, "ip_region");
  const std::string city = RowText(row, "ip_city");
  const std::string code = RowText(row, "ip_country_code");
  return {.label = FormatGeoLabelLang(geo_language, country, region, city, "", code),
          .short_label = FormatGeoShortLang(geo_language, country, region, city, "", code)};
}

void AnnotateUserSessionRow(DbRow& row) {
  AttachSessionRef(row);
  row["ip_last_masked"] = MaskIP(RowText(row, "ip_last"));

  RowPlaceLabels place = PlaceLabelsOf(row);
  row["geo_label"] = std::move(place.label);
  row["geo_short"] = std::move(place.short_label);

  const int64_t lead = RowInt(row, "lead_level");
  row["lead_level_name"] = VisitorLeadLevelName(lead);
  row["lead_level_color"] = VisitorLeadLevelColor(lead);
  row["device_label"] = DeviceTypeLabel(RowText(row, "device_type"));
  row["source_url_short"] = ShortDisplayURL(RowText(row, "source_url"), kSourceURLShortChars);
  row["referrer_short"] = ShortDisplayURL(RowText(row, "referrer"), kReferrerShortChars);

  // The order of these steps matters. A system notice is stored as a key, so it is translated
  // first; attachment JSON is then replaced by a line with the file's name; only then is the text
  // cut. Cutting earlier could split a key or the JSON, and neither would be recognised.
  std::string content = LocalizeSystemMessageContent(RowText(row, "last_msg_content"), CurrentLocale());
  row["last_msg_preview"] = TruncateSnippet(MessagePreviewText(content), kLastMessagePreviewChars);
  // Moved only now, because the preview above still reads it.
  row["last_msg_content"] = std::move(content);
  row["last_msg_sender_label"] = SessionMsgSenderLabel(RowInt(row, "last_msg_sender"));

  const int64_t status = RowInt(row, "status");
  const int64_t closed_at = RowInt(row, "closed_at");
  // closed_at gives the end when it is set; a closed session without it falls back to its last
  // update. Otherwise end stays 0, which does not matter, as FormatSessionDuration tests the
  // status before the end.
  int64_t end = 0;
  if (closed_at >= 1) {
    end = closed_at;
  } else if (status == SessionStatusClosed) {
    end = RowInt(row, "updated_at");
  }
  row["duration_label"] = FormatSessionDuration(RowInt(row, "created_at"), end, static_cast<int>(status));

  SetTimeText(row, "last_message_at_text", RowInt(row, "last_message_at"));
  SetTimeText(row, "created_at_text", RowInt(row, "created_at"));
}

nlohmann::json UserSessionRowJSON(const DbRow& row) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : row) {
    // Session, visitor and event rows all pass through here on their way to a page, so this one
    // test keeps the token out of each.
    if (key == "visitor_token") continue;
    out[key] = ValueJSON(value);
  }
  return out;
}

nlohmann::json UserSessionRowsJSON(const std::vector<DbRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const DbRow& row : rows) out.push_back(UserSessionRowJSON(row));
  return out;
}

std::string SessionMsgSenderLabel(int64_t sender_type) {
  switch (sender_type) {
    case SenderVisitor:
      return T("handlers.session.role.visitor");
    case SenderAgent:
      return T("handlers.session.role.agent");
    case SenderSystem:
      return T("handlers.session.role.system");
    // Also reached for a session without messages, whose last_msg_sender the query sets to 0.
    default:
      return "";
  }
}

std::string FormatSessionDuration(int64_t created, int64_t end, int status) {
  if (created < 1) return "";
  // Tested before the end time, so a session that is not closed reads as open whatever end holds.
  if (status != SessionStatusClosed) return T("handlers.session.status.open");
  if (end < 1 || end < created) return "";
  const int64_t d = end - created;
  // Units are rounded down: 59 gives seconds, 3599 gives 59 minutes, and 3725 gives h = 1 and m =
  // 125 / 60 = 2. With 3659 the 59 seconds left over make m = 0, so the hour is shown alone.
  if (d < 60) return Tf("handlers.session.duration_sec_fmt", d);
  if (d < 3600) return Tf("handlers.session.duration_min_fmt", d / 60);
  const int64_t h = d / 3600;
  const int64_t m = (d - 3600 * h) / 60;
  if (m != 0) return Tf("handlers.session.duration_hour_min_fmt", h, m);
  return Tf("handlers.session.duration_hour_fmt", h);
}

std::string ShortDisplayURL(std::string_view url, int n) {
  const std::string_view value = text::TrimSpace(url);
  if (value.empty()) return "";
  std::string_view shown = value;
  if (const std::size_t scheme = value.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = value.substr(scheme + 3);
    std::string_view part = rest;
    // With a scheme, the text from the first slash after the host is shown, so a path "/a/b"
    // appears without its host. An address with no such slash shows the host, and one whose path
    // is just "/" stays whole, since a lone slash would tell the reader nothing.
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) part = rest.substr(slash);
    if (!part.empty() && part != "/") shown = part;
  }
  return TruncateSnippet(shown, n);
}

std::string DeviceTypeLabel(std::string_view device_type) {
  if (device_type == "mobile") return "手机";
  if (device_type == "tablet") return "平板";
  if (device_type == "desktop") return "电脑";
  // Covers sessions whose visitor row is gone, as the query gives them an empty type. Unrecognised
  // types are shown as stored.
  if (text::IsBlank(device_type)) return "未知";
  return std::string(device_type);
}

std::string LocalTimeText(int64_t unix_seconds) {
  if (unix_seconds < 1) return "";
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // localtime_r fills the caller's struct instead of a shared one, so several threads can format
  // times at once.
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[64];
  // tm_mon counts from 0, hence the added 1: March is stored as 2 and printed as "03". The year is
  // not shown.
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min);
  return buf;
}

}  // namespace quendal
