// The lead scale of visitors and the read side of the lead columns of
// qd_visitors (lead_level, tags_json, agent_notes, lead_updated_at).
//
// Levels 1 to 5 have fixed, untranslated names and colours; 0 means not
// graded. The writer of the lead columns and the leads page live elsewhere;
// what is here only reads a visitor row into the JSON the agent console
// shows.
#pragma once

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
