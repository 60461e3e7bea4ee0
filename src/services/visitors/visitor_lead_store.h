// The lead columns of qd_visitors: their one writer, their reader, and the
// figures of the owner's leads page. The visitor row itself belongs to the
// chat core; nothing here creates or removes one.
//
// Thread-safety: stateless; safe from any thread, the database is the
// caller's. Errors: database failures are returned; inside the leads figures
// a failed read leaves its list empty and its counts 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

// Lists of the leads figures.
inline constexpr std::size_t kLeadsTopTags = 15;
inline constexpr int64_t kLeadsRecentVisitors = 50;
// Characters of a note the leads list shows before it cuts it with "…".
inline constexpr std::size_t kLeadsNotePreviewChars = 120;
// The colour of the ungraded entry of the level counts.
inline constexpr std::string_view kLeadsUngradedColor = "#94a3b8";
// The `error` of a failed leads answer: a period without days.
inline constexpr std::string_view kLeadsErrRange = "range";

// The lead record of one visitor.
struct VisitorLead {
  int64_t level = 0;
  std::vector<std::string> tags = {};
  std::string notes;  // trimmed
  int64_t updated_at = 0;
  int64_t updated_by = 0;
};

// The lead record of the visitor; none for an id below 1 or a missing row.
Result<std::optional<VisitorLead>> LoadVisitorLeadFields(Database& db, int64_t visitor_id);

// One lead change: the three fields are written together.
struct VisitorLeadChange {
  int64_t visitor_id = 0;
  int64_t user_id = 0;
  int64_t level = 0;
  std::vector<std::string> tags = {};
  std::string notes;
  int64_t now = 0;
};
// Writes level, the normalised tags, the notes (trimmed, cut to
// kVisitorNotesMaxChars characters), the time and the user in one statement.
// Fails with "invalid visitor" for an id below 1 and "invalid lead level"
// off the scale; a missing visitor changes nothing and is no error.
Status UpdateVisitorLead(Database& db, const VisitorLeadChange& change);

// What the leads figures cover.
struct UserLeadsQuery {
  int64_t user_id = 0;
  int64_t site_id = 0;     // one site (checked by the caller) or 0 for every site of the user
  int64_t lead_level = 0;  // 1..5 narrows `visitors` to that level
  int days = 0;            // 7 or 30
  int64_t now = 0;
};
// The figures of the leads page over the visitors whose last lead change
// lies in the period: days, site_id, lead_level, summary {total_tagged,
// converted, tag_types, recent_updates, convert_rate (only when something
// was graded)}, level_distribution (level 0 then 1..5), tag_top, visitors,
// daily_tagged (one entry per day, oldest first) and lead_levels. Texts of
// the ungraded level and unnamed visitors are in the current language.
// Fails with kLeadsErrRange for a period without days.
Result<nlohmann::json> BuildUserLeadsData(Database& db, const UserLeadsQuery& query);

}  // namespace quendal
