/*
 * Loads and overwrites the lead columns of one visitor and builds the lead report over a user's
 * sites. BuildUserLeadsData fixes one day window, hands it to four separate queries that share a
 * scope clause, and derives the summary from their results. A failed report query does not fail
 * the report: its part shows zeros or an empty list, while the load and the update pass database
 * errors on. No transaction is opened here, so a change between two queries can make the parts
 * differ slightly.
 */
#include "services/visitors/visitor_lead_store.h"

#include <algorithm>
#include <map>
#include <utility>

#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"
#include "services/sites/user_stats.h"
#include "services/visitors/visitor_lead.h"

namespace quendal {
namespace {

constexpr std::string_view kEllipsis = "…";

// The visitors of the query's site filter whose last change lies in the
// period; binds site or user, then the period's two ends.
constexpr std::string_view kLeadsScopeSQL =
    " WHERE v.lead_updated_at BETWEEN ? AND ?"
    " AND v.site_id IN (SELECT id FROM qd_sites WHERE user_id = ? AND (? = 0 OR id = ?))";

// Follows the marks of kLeadsScopeSQL by position: period start, period end, owner, then the site
// id twice. The first site mark asks whether it is 0, which lets every site of the user through;
// the second picks the one site. Further arguments of a query go after these.
DbArgs ScopeArgs(const UserLeadsQuery& q, const UserStatsWindow& window) {
  return {window.start, window.end, q.user_id, q.site_id, q.site_id};
}

std::string NotePreview(std::string_view notes) {
  const std::string_view trimmed = text::TrimSpace(notes);
  // A note of exactly the limit is shown whole; a longer one gets the ellipsis on top of the
  // limit, so a preview can be one character longer than it.
  if (text::RuneCount(trimmed) <= kLeadsNotePreviewChars) return std::string(trimmed);
  return std::string(text::RunePrefix(trimmed, kLeadsNotePreviewChars)) + std::string(kEllipsis);
}

nlohmann::json LevelDistribution(Database& db, const UserLeadsQuery& q, const UserStatsWindow& window) {
  std::map<int64_t, int64_t> counts;
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      std::string("SELECT v.lead_level AS level, COUNT(*) AS c FROM qd_visitors v") + std::string(kLeadsScopeSQL) +
          " GROUP BY v.lead_level",
      ScopeArgs(q, window));
  if (rows.ok()) {
    for (const DbRow& row : *rows) counts[RowInt(row, "level")] = RowInt(row, "c");
  }
  nlohmann::json out = nlohmann::json::array();
  // operator[] gives 0 for a level that has no rows, so each level of the scale is listed even
  // when the query failed.
  out.push_back({{"level", 0},
                 {"name", T("handlers.leads.unmarked")},
                 {"color", std::string(kLeadsUngradedColor)},
                 {"count", counts[0]}});
  // Goes by the scale and not by the rows, so a stored level off the scale shows up neither here
  // nor in the totals taken from this list.
  for (const VisitorLeadLevelMeta& meta : VisitorLeadLevels()) {
    out.push_back({{"level", meta.level}, {"name", meta.name}, {"color", meta.color}, {"count", counts[meta.level]}});
  }
  return out;
}

nlohmann::json TagTop(Database& db, const UserLeadsQuery& q, const UserStatsWindow& window) {
  nlohmann::json out = nlohmann::json::array();
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      std::string("SELECT v.tags_json FROM qd_visitors v") + std::string(kLeadsScopeSQL) +
          " AND v.tags_json IS NOT NULL AND v.tags_json <> '' AND v.tags_json <> '[]'",
      ScopeArgs(q, window));
  if (!rows.ok()) return out;
  std::map<std::string, int64_t> counts;
  for (const DbRow& row : *rows) {
    // Parsing drops repeats within one visitor, so a count is the number of visitors with the tag,
    // not of its occurrences.
    for (std::string& tag : ParseVisitorTagsJSON(RowText(row, "tags_json"))) ++counts[std::move(tag)];
  }
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  // The map hands over the tags in byte order and the stable sort keeps that order among equal
  // counts: a=2, b=5, c=2 becomes b, a, c.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (sorted.size() > kLeadsTopTags) sorted.resize(kLeadsTopTags);
  for (auto& [tag, count] : sorted) out.push_back({{"tag", tag}, {"count", count}});
  return out;
}

nlohmann::json RecentVisitors(Database& db, const UserLeadsQuery& q, const UserStatsWindow& window) {
  nlohmann::json out = nlohmann::json::array();
  // A filter of 0 or off the scale is no error; it lists visitors of every graded level.
  const bool one_level = q.lead_level >= 1 && ValidVisitorLeadLevel(q.lead_level);
  DbArgs args = ScopeArgs(q, window);
  // The optional level mark stands between the scope and LIMIT, so its argument must be added
  // between theirs.
  if (one_level) args.push_back(q.lead_level);
  args.push_back(kLeadsRecentVisitors);
  // The id breaks ties between equal update times, which keeps the order, and the rows that LIMIT
  // cuts off, the same from call to call.
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      std::string("SELECT v.id, v.name, v.email, v.phone, s.name AS site_name, v.lead_level, v.tags_json,"
                  " v.agent_notes, v.lead_updated_at, v.last_seen_at"
                  " FROM qd_visitors v LEFT JOIN qd_sites s ON s.id = v.site_id") +
          std::string(kLeadsScopeSQL) + " AND v.lead_level > 0" + (one_level ? " AND v.lead_level = ?" : "") +
          " ORDER BY v.lead_updated_at DESC, v.id DESC LIMIT ?",
      args);
  if (!rows.ok()) return out;
  for (const DbRow& row : *rows) {
    const int64_t id = RowInt(row, "id");
    const int64_t level = RowInt(row, "lead_level");
    std::string name(text::TrimSpace(RowText(row, "name")));
    // A visitor without a name is shown by id: for 42, the translated prefix followed by "42".
    if (name.empty()) name = T("handlers.leads.visitor_prefix") + std::to_string(id);
    out.push_back({
        {"id", id},
        {"name", name},
        {"email", RowText(row, "email")},
        {"phone", RowText(row, "phone")},
        {"site_name", RowText(row, "site_name")},
        {"lead_level", level},
        {"lead_level_name", VisitorLeadLevelName(level)},
        {"lead_level_color", VisitorLeadLevelColor(level)},
        {"tags", ParseVisitorTagsJSON(RowText(row, "tags_json"))},
        {"agent_notes", NotePreview(RowText(row, "agent_notes"))},
        {"lead_updated_at", RowInt(row, "lead_updated_at")},
        {"last_seen_at", RowInt(row, "last_seen_at")},
    });
  }
  return out;
}

// The row keeps only the time of its last change, so a visitor counts once, on that day: one
// changed on Monday and again on Thursday counts for Thursday alone.
nlohmann::json DailyTagged(Database& db, const UserLeadsQuery& q, const UserStatsWindow& window) {
  std::map<std::string, int64_t> counts;
  Result<std::vector<DbRow>> rows = db.GetAllPrepared(
      std::string("SELECT DATE_FORMAT(FROM_UNIXTIME(v.lead_updated_at), '%Y-%m-%d') AS d, COUNT(*) AS c"
                  " FROM qd_visitors v") +
          std::string(kLeadsScopeSQL) + " AND v.lead_level > 0 GROUP BY d",
      ScopeArgs(q, window));
  if (rows.ok()) {
    for (const DbRow& row : *rows) counts[RowText(row, "d")] = RowInt(row, "c");
  }
  nlohmann::json out = nlohmann::json::array();
  // Walks the window's days, not the rows, so days without a change appear with 0. A key must have
  // the same form as the DATE_FORMAT text above, or its count is not found.
  for (const std::string& key : window.keys) {
    const auto it = counts.find(key);
    out.push_back({{"date", key}, {"count", it == counts.end() ? 0 : it->second}});
  }
  return out;
}

}  // namespace

Result<std::optional<VisitorLead>> LoadVisitorLeadFields(Database& db, int64_t visitor_id) {
  if (visitor_id < 1) return std::optional<VisitorLead>();
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
      "SELECT lead_level, tags_json, agent_notes, lead_updated_at, lead_updated_by FROM qd_visitors WHERE id = ?",
      {visitor_id});
  if (!row.ok()) return row.error();
  // No row gives an empty optional, as an id below 1 does; a visitor who exists but is not graded
  // gives a lead with level 0.
  if (!row->has_value()) return std::optional<VisitorLead>();
  const DbRow& r = **row;
  return std::optional<VisitorLead>(VisitorLead{
      .level = RowInt(r, "lead_level"),
      .tags = ParseVisitorTagsJSON(RowText(r, "tags_json")),
      .notes = std::string(text::TrimSpace(RowText(r, "agent_notes"))),
      .updated_at = RowInt(r, "lead_updated_at"),
      .updated_by = RowInt(r, "lead_updated_by"),
  });
}

// Replaces all lead columns at once. Empty tags or blank notes erase the stored ones, so a caller
// that changes one field must pass the present values of the others.
Status UpdateVisitorLead(Database& db, const VisitorLeadChange& change) {
  if (change.visitor_id < 1) return Error{"invalid visitor"};
  if (!ValidVisitorLeadLevel(change.level)) return Error{"invalid lead level"};
  // Trimmed before the cut, so leading blanks do not use up the limit.
  const std::string notes(text::RunePrefix(text::TrimSpace(change.notes), kVisitorNotesMaxChars));
  Result<int64_t> updated = db.UpdatePrepared(
      "UPDATE qd_visitors SET lead_level = ?, tags_json = ?, agent_notes = ?, lead_updated_at = ?,"
      " lead_updated_by = ? WHERE id = ?",
      {change.level, EncodeVisitorTagsJSON(change.tags), notes, change.now, change.user_id, change.visitor_id});
  // The number of updated rows is not looked at, so an id without a row succeeds too.
  if (!updated.ok()) return updated.error();
  return Status();
}

Result<nlohmann::json> BuildUserLeadsData(Database& db, const UserLeadsQuery& q) {
  const UserStatsWindow window = UserStatsDayWindow(q.days, q.now);
  // A window without days is the one case the report refuses, and it does so before any query.
  if (window.keys.empty()) return Error{std::string(kLeadsErrRange)};
  nlohmann::json levels = LevelDistribution(db, q, window);
  nlohmann::json tag_top = TagTop(db, q, window);
  nlohmann::json visitors = RecentVisitors(db, q, window);
  int64_t total = 0, converted = 0;
  for (const nlohmann::json& entry : levels) {
    const int64_t level = entry["level"].get<int64_t>(), count = entry["count"].get<int64_t>();
    // Ungraded visitors stay out of the total: with 10 at level 0, 3 at level 1 and 1 at level 5,
    // total is 4, converted is 1 and the rate below is 25.0.
    if (level >= 1) total += count;
    if (level == kVisitorLeadConverted) converted = count;
  }
  // The sizes are read here, before the lists are moved into the result. They count what is
  // listed, so they cannot exceed kLeadsTopTags and kLeadsRecentVisitors, and recent_updates
  // follows the level filter while the other figures ignore it.
  nlohmann::json summary = {{"total_tagged", total},
                            {"converted", converted},
                            {"tag_types", tag_top.size()},
                            {"recent_updates", visitors.size()}};
  // With nobody graded the key is left out, which avoids a division by zero; readers must cope
  // without it.
  if (total > 0) summary["convert_rate"] = static_cast<double>(converted) * 100.0 / static_cast<double>(total);
  return nlohmann::json{
      {"days", q.days},
      {"site_id", q.site_id},
      {"lead_level", q.lead_level},
      {"summary", std::move(summary)},
      {"level_distribution", std::move(levels)},
      {"tag_top", std::move(tag_top)},
      {"visitors", std::move(visitors)},
      {"daily_tagged", DailyTagged(db, q, window)},
      {"lead_levels", nlohmann::json(VisitorLeadLevelsJSON())},
  };
}

}  // namespace quendal
