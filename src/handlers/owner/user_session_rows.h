// The chat-session rows of the owner's console (dashboard and session
// list): the one query that reads them with their visitor, site, agent and
// last message, the annotator that adds the display fields, and the small
// text helpers behind those fields.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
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

// Runs kUserSessionRowSelect followed by " " and `tail` (WHERE, ORDER BY,
// LIMIT, with "?" for `args`) and annotates every row.
Result<std::vector<DbRow>> QueryUserSessionRows(Database& db, std::string_view tail, const DbArgs& args);

// Adds the display fields of a session row in place: session_ref and
// visitor_label (AttachSessionRef), ip_last_masked, geo_label and geo_short
// (in the installation's default language), lead_level_name and
// lead_level_color, device_label, source_url_short (48 characters),
// referrer_short (36), last_msg_content with a stored system notice
// translated into the current language, last_msg_preview (42 characters),
// last_msg_sender_label, duration_label, and last_message_at_text and
// created_at_text (only for times of 1 or more).
void AnnotateUserSessionRow(DbRow& row);

// The template form of annotated rows: every column as a JSON value (NULL
// as null, times as Unix seconds) except visitor_token, a visitor's
// credential that never reaches a page.
nlohmann::json UserSessionRowJSON(const DbRow& row);
nlohmann::json UserSessionRowsJSON(const std::vector<DbRow>& rows);

// The translated role of a message's sender type: 1 visitor, 2 agent,
// 3 system; "" for anything else.
std::string SessionMsgSenderLabel(int64_t sender_type);

// The length of a session: "" when `created` is below 1; the text of "open"
// for any status but 2 (closed); for a closed session with an end of 1 or
// more not before `created`, seconds below 60, whole minutes below an hour,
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
