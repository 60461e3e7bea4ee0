// The owner console's three pages about chats and visitors: the session
// list, the page of one session, and the visitor list. Builds each page's
// Data map from the database: the rows (every list is one query for the
// page, the message figures of sessions come from sub-selects), their
// display fields, the summaries counted over the listed rows, and the
// owner's active sites for the site selector.
//
// Thread-safety: stateless; translated texts are in the language bound to
// the calling thread. Errors: a failed read of a list, the sites, the
// messages or the events leaves that list empty (logged as
// "[owner lists] <what> user=<id>: <error>"); the page still renders.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "services/chat/session_rows.h"

namespace quendal {

// Page events shown on the page of one session (the visitor's newest).
inline constexpr int64_t kSessionPageEvents = 20;
// Characters of the visitor list's note column.
inline constexpr int kVisitorNotesShortChars = 48;

// The status filter of the session list's "status" parameter: trimmed, a
// decimal status from SessionStatusQueued to SessionStatusClosed; anything
// else (empty, unreadable, out of range) is kNoSessionStatusFilter.
int64_t ParseOwnerSessionStatusFilter(std::string_view value);

// The owner's visitor list: every visitor of every site of the owner
// (whatever the site's status), narrowed to one site when site_id is above
// 0, most recently seen first, at most kUserListRows. Each row holds every
// column of qd_visitors and site_name. One query.
struct UserVisitorListFilter {
  int64_t owner_id = 0;
  int64_t site_id = 0;
};
Result<std::vector<DbRow>> LoadUserVisitorListRows(Database& db, const UserVisitorListFilter& filter);

// The template form of a visitor row: every column (NULL as null) but
// visitor_token, and visitor_label (VisitorListLabel), ip_last_masked,
// geo_label and geo_short (in the installation's default language),
// lead_level_name and lead_level_color, tags (the list of tags_json, empty
// when none), device_label, landing_url_short (kSourceURLShortChars),
// agent_notes_short (the trimmed notes cut to kVisitorNotesShortChars, only
// when there are notes) and first_seen_at_text (only for a time of 1 or
// more).
nlohmann::json AnnotateUserVisitorRow(const DbRow& row);

// Counts over listed rows. Sessions: total, queued, active, closed (a row of
// any other status counts in total only). Visitors: total, tagged (a lead
// level above 0), mobile (device type exactly "mobile"), visits (the sum of
// visit_count).
nlohmann::json SummarizeUserSessions(const std::vector<DbRow>& rows);
nlohmann::json SummarizeUserVisitors(const std::vector<DbRow>& rows);

// The filters as the request gave them; BuildUser*Data drops a site that is
// not an active site of the owner (which shows every site).
struct UserListRequest {
  int64_t owner_id = 0;
  int64_t site_id = 0;
  int64_t status = kNoSessionStatusFilter;  // session list only
};

// Data of the session list: ActiveNav "sessions", Sessions (annotated rows
// in their template form), Sites (the owner's active sites {id, name}),
// SiteID (the site filter in force, 0 = all), StatusFilter (the status
// filter in force, kNoSessionStatusFilter = all) and Summary.
nlohmann::json BuildUserSessionsData(Database& db, const UserListRequest& request);

// Data of the visitor list: ActiveNav "visitors", Visitors (annotated),
// Sites, SiteID and Summary.
nlohmann::json BuildUserVisitorsData(Database& db, const UserListRequest& request);

// Data of the page of one session, from the row of
// LoadSessionWithVisitorAndSite and the session's id: ActiveNav "sessions",
// Session (the row with AnnotateSessionDetailRow, visitor_token left out),
// Messages (every message, MessagePayloadLocale in `language`, an image or
// file with attachment_url and attachment_name besides) and Events
// (the visitor's kSessionPageEvents newest page events, newest first).
nlohmann::json BuildUserSessionDetailData(Database& db, DbRow row, int64_t session_id, int64_t owner_id,
                                          std::string_view language);

}  // namespace quendal
