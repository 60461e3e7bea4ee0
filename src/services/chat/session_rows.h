// The chat-session rows of the owner's console (dashboard and session
// list): the one query that reads them with their visitor, site, agent and
// last message, the annotator that adds the display fields, the small text
// helpers behind those fields, and the references and visitor labels that
// rows of sessions carry.
//
// Thread-safety: stateless; the translated texts are in the language bound
// to the calling thread. Errors: a failed query is returned, distinct from
// an empty list or a missing row.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "platform/result.h"

namespace quendal {

// SELECT ... FROM ... of one row per chat session, without WHERE, ORDER BY
// or LIMIT. Table aliases: s (qd_sessions), st (qd_sites, joined: every
// session has its site), v (qd_visitors), a (qd_agents), u (the agent's
// qd_users row); the last three are outer joins. Each row holds every column
// of the session, then visitor_name (the visitor's name), visitor_token,
// ip_last, ip_country, ip_region, ip_city, ip_country_code, browser, os,
// device_type, lead_level, email, external_user_id (empty texts and 0 when
// the visitor is gone), site_name, agent_name (the agent's non-blank
// display name, else the agent's user name, else ""), msg_count, and
// last_msg_content / last_msg_sender of the session's message with the
// highest id ("" and 0 without messages). Message figures come from
// sub-selects, so a list costs one query. The owner's rows are those with
// "st.user_id = ?", whatever the site's status.
extern const std::string_view kUserSessionRowSelect;

// Characters the shortened display fields keep (ShortDisplayURL,
// TruncateSnippet).
inline constexpr int kSourceURLShortChars = 48;
inline constexpr int kReferrerShortChars = 36;
inline constexpr int kLastMessagePreviewChars = 42;

// Runs kUserSessionRowSelect followed by " " and `tail` (WHERE, ORDER BY,
// LIMIT, with "?" for `args`) and annotates every row.
Result<std::vector<DbRow>> QueryUserSessionRows(Database& db, std::string_view tail, const DbArgs& args);

// The owner's `limit` most relevant sessions: queued first, then active,
// then the rest, each group most recently updated first. Annotated.
Result<std::vector<DbRow>> LoadOwnerRecentSessionRows(Database& db, int64_t owner_id, int limit);
// The owner's `limit` longest-waiting queued sessions (oldest update
// first). Annotated.
Result<std::vector<DbRow>> LoadOwnerQueuedSessionRows(Database& db, int64_t owner_id, int limit);

// Rows of the owner's session and visitor lists.
inline constexpr int kUserListRows = 100;

// What the owner's session list shows: the sessions of every site of the
// owner (whatever the site's status), narrowed to one site when site_id is
// above 0 and to one status when status is not kNoSessionStatusFilter.
inline constexpr int64_t kNoSessionStatusFilter = -1;
struct UserSessionListFilter {
  int64_t owner_id = 0;
  int64_t site_id = 0;
  int64_t status = kNoSessionStatusFilter;
};

// The owner's kUserListRows most recently updated sessions under `filter`,
// annotated; one query whatever the number of rows.
Result<std::vector<DbRow>> LoadUserSessionListRows(Database& db, const UserSessionListFilter& filter);

// The session with its visitor and site: the session's columns, then the
// visitor's (which replace same-named ones: id, site_id, referrer), then
// site_name and the site's user_id (whatever the site's status).
Result<std::optional<DbRow>> LoadSessionWithVisitorAndSite(Database& db, int64_t session_id);

// Adds "session_ref" (of the row's id) when it can be made, and always
// "visitor_label".
void AttachSessionRef(DbRow& row);
// As above with the session's id given: for rows whose "id" is the
// visitor's (LoadSessionWithVisitorAndSite).
void AttachSessionRef(DbRow& row, int64_t session_id);

// The display fields of the session page's record, a row of
// LoadSessionWithVisitorAndSite: "id" set to `session_id`, session_ref,
// visitor_label (the visitor's trimmed name, read from "name", else the
// rule of SessionVisitorLabel), ip_last_masked and geo_label (in the
// installation's default language).
void AnnotateSessionDetailRow(DbRow& row, int64_t session_id);

// The trimmed visitor_name; else the text of "handlers.chat.visitor" when
// visitor_id is not positive; else "handlers.leads.visitor_prefix" followed
// by the visitor id.
std::string SessionVisitorLabel(const DbRow& row);
// The same rule with a visitor row's name and id.
std::string VisitorListLabel(const DbRow& row);

// The place of a row's ip_country, ip_region, ip_city and ip_country_code,
// in the installation's default language: the full label and the short one.
struct RowPlaceLabels {
  std::string label;
  std::string short_label;
};
RowPlaceLabels PlaceLabelsOf(const DbRow& row);

// Adds the display fields of a session row in place: session_ref and
// visitor_label (AttachSessionRef), ip_last_masked, geo_label and geo_short
// (in the installation's default language), lead_level_name and
// lead_level_color, device_label, source_url_short (kSourceURLShortChars),
// referrer_short (kReferrerShortChars), last_msg_content with a stored system
// notice translated into the current language (an attachment keeps its JSON),
// last_msg_preview (MessagePreviewText of it, cut to kLastMessagePreviewChars),
// last_msg_sender_label, duration_label, and last_message_at_text and
// created_at_text (only for times of 1 or more).
void AnnotateUserSessionRow(DbRow& row);

// What a list shows of a message's content: an attachment's record reads as
// its kind and name in the current language ("Image: photo.png"); any other
// content as it is.
std::string MessagePreviewText(std::string_view content);

// The template form of annotated rows: every column as a JSON value (NULL
// as null, times as Unix seconds) except visitor_token, a visitor's
// credential that never reaches a page.
nlohmann::json UserSessionRowJSON(const DbRow& row);
nlohmann::json UserSessionRowsJSON(const std::vector<DbRow>& rows);

// The translated role of a message's sender type (SenderVisitor,
// SenderAgent, SenderSystem); "" for anything else.
std::string SessionMsgSenderLabel(int64_t sender_type);

// The length of a session: "" when `created` is below 1; the text of "open"
// for any status but SessionStatusClosed; for a closed session with an end
// of 1 or more not before `created`, seconds below 60, whole minutes below an hour,
// else whole hours and minutes (hours alone when the minutes are 0); ""
// otherwise.
std::string FormatSessionDuration(int64_t created, int64_t end, int status);

// An address shortened for a list column: trimmed; for "scheme://rest" the
// part of rest from its first "/" (path, query and fragment), or rest
// itself (the host) when it has no "/"; the whole value when that part is
// empty or just "/" and for values without "://". Then cut to `n`
// characters with "…".
std::string ShortDisplayURL(std::string_view url, int n);

// The fixed label of a stored device type: mobile "手机", tablet "平板",
// desktop "电脑", empty "未知", anything else the value itself.
std::string DeviceTypeLabel(std::string_view device_type);

// A Unix time as "MM-DD HH:MM" in the server's local zone; "" below 1.
std::string LocalTimeText(int64_t unix_seconds);

}  // namespace quendal
