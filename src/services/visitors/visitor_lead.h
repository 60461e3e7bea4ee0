// The lead scale of visitors and the read side of the lead columns of
// qd_visitors (lead_level, tags_json, agent_notes, lead_updated_at).
//
// Levels 1 to 5 have fixed, untranslated names and colours; 0 means not
// graded. The tag rules and the tags_json codec are here; the writer of the
// lead columns is services/visitors/visitor_lead_store.h.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/db_value.h"

namespace quendal {

// One step of the lead scale.
struct VisitorLeadLevelMeta {
  int level = 0;
  std::string name;
  std::string color;
  std::string icon;
};

// The five levels in order: 1 "重点客户" #ef4444, 2 "高意向" #f97316,
// 3 "待跟进" #eab308, 4 "普通咨询" #3b82f6, 5 "已成交" #22c55e; every icon
// "bx-star".
const std::vector<VisitorLeadLevelMeta>& VisitorLeadLevels();

// The scale as JSON: [{"level","name","color","icon"}, ...] in scale order,
// each object's keys in that order.
nlohmann::ordered_json VisitorLeadLevelsJSON();

// The suggested tags, in order: "价格敏感", "企业客户", "需回访", "投诉反馈",
// "渠道推广", "竞品对比", "决策人", "预算充足".
const std::vector<std::string>& VisitorLeadPresetTags();

// The level's name; "未标记" for 0 and "未知" for any level off the scale.
std::string VisitorLeadLevelName(int64_t level);
// The level's colour; "#94a3b8" for 0 and every level off the scale.
std::string VisitorLeadLevelColor(int64_t level);
// True for 0..5.
bool ValidVisitorLeadLevel(int64_t level);

// The level that counts as converted.
inline constexpr int64_t kVisitorLeadConverted = 5;
// The tag rules' limits, in characters and tags.
inline constexpr std::size_t kVisitorTagMaxChars = 32;
inline constexpr std::size_t kVisitorTagsMax = 8;
// Most characters of a visitor's private note.
inline constexpr std::size_t kVisitorNotesMaxChars = 2000;

// The tag rules, over `tags` in order: each tag trimmed (blank ones
// skipped); every character but a letter or decimal digit of any script,
// "_", "-", "·", "#", "@", "." and "+" removed (inner blanks too), a tag left
// empty skipped; cut to kVisitorTagMaxChars characters; a tag equal to an
// earlier one in lower case skipped (the first form stays); at most
// kVisitorTagsMax tags kept.
std::vector<std::string> NormalizeVisitorTags(const std::vector<std::string>& tags);

// The tags of a tags_json value: blank text, or text that is not a JSON
// array of strings, gives none; otherwise the array passed through
// NormalizeVisitorTags.
std::vector<std::string> ParseVisitorTagsJSON(std::string_view tags_json);

// The normalised tags as a compact JSON array in the server's JSON form;
// "[]" for none.
std::string EncodeVisitorTagsJSON(const std::vector<std::string>& tags);

// The tags held in a tags_json value, read leniently: blank text, NULL,
// invalid JSON, anything but an array, and an array holding anything but
// strings give no tags; otherwise the strings trimmed, blank ones dropped.
std::vector<std::string> ReadStoredVisitorTags(std::string_view tags_json);

// The lead object of a visitor row (columns lead_level, tags_json,
// agent_notes, lead_updated_at; missing columns read as 0 or empty):
// lead_level, lead_level_name, lead_level_color, tags, agent_notes
// (trimmed) and lead_updated_at.
nlohmann::json VisitorLeadPayloadFromRow(const DbRow& row);

// Adds to a list item, from a visitor row: lead_level, lead_level_name,
// lead_level_color, tags and, only for a level of 1 or more, has_lead true.
void AppendVisitorLeadToItem(nlohmann::json& item, const DbRow& row);

}  // namespace quendal
