/*
 * Keeps the lead scale and the suggested tags as fixed tables and turns stored lead columns into
 * JSON. Names, colours and the printed scale come from the same table, so they agree. Stored tags
 * are read in two ways: ReadStoredVisitorTags only trims them, while ParseVisitorTagsJSON applies
 * the full rules of NormalizeVisitorTags, which EncodeVisitorTagsJSON also applies before writing.
 */
#include "services/visitors/visitor_lead.h"

#include <re2/re2.h>

#include <unordered_set>

#include "platform/json.h"
#include "services/common/utf8_lower.h"
#include "services/common/utf8_runes.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_types.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr std::string_view kUngradedName = "未标记";
constexpr std::string_view kUnknownName = "未知";
constexpr std::string_view kNeutralColor = "#94a3b8";

// The pointer leads into the static table and stays valid; null means 0 or a level off the scale,
// which callers tell apart themselves.
const VisitorLeadLevelMeta* FindLevel(int64_t level) {
  for (const VisitorLeadLevelMeta& meta : VisitorLeadLevels()) {
    if (meta.level == level) return &meta;
  }
  return nullptr;
}

// Every character a tag may not hold.
const RE2& TagDisallowed() {
  // The trailing "+" takes a whole run of disallowed characters as one match.
  static const RE2 re("[^\\p{L}\\p{Nd}_\\-·#@.+]+");
  return re;
}

}  // namespace

const std::vector<VisitorLeadLevelMeta>& VisitorLeadLevels() {
  static const std::vector<VisitorLeadLevelMeta> levels = {
      {1, "重点客户", "#ef4444", "bx-star"}, {2, "高意向", "#f97316", "bx-star"}, {3, "待跟进", "#eab308", "bx-star"},
      {4, "普通咨询", "#3b82f6", "bx-star"}, {5, "已成交", "#22c55e", "bx-star"},
  };
  return levels;
}

nlohmann::ordered_json VisitorLeadLevelsJSON() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const VisitorLeadLevelMeta& meta : VisitorLeadLevels()) {
    out.push_back({{"level", meta.level}, {"name", meta.name}, {"color", meta.color}, {"icon", meta.icon}});
  }
  return out;
}

// Suggestions only: NormalizeVisitorTags does not compare tags with this list.
const std::vector<std::string>& VisitorLeadPresetTags() {
  static const std::vector<std::string> tags = {"价格敏感", "企业客户", "需回访", "投诉反馈",
                                                "渠道推广", "竞品对比", "决策人", "预算充足"};
  return tags;
}

std::string VisitorLeadLevelName(int64_t level) {
  if (const VisitorLeadLevelMeta* meta = FindLevel(level)) return meta->name;
  return std::string(level == 0 ? kUngradedName : kUnknownName);
}

std::string VisitorLeadLevelColor(int64_t level) {
  if (const VisitorLeadLevelMeta* meta = FindLevel(level)) return meta->color;
  return std::string(kNeutralColor);
}

// The bound is written out, so it must change together with the table in VisitorLeadLevels; 0 is
// valid although the table has no entry for it.
bool ValidVisitorLeadLevel(int64_t level) { return level >= 0 && level <= 5; }

std::vector<std::string> ReadStoredVisitorTags(std::string_view tags_json) {
  const std::string_view text = text::TrimSpace(tags_json);
  if (text.empty()) return {};
  Result<nlohmann::ordered_json> doc = json::Parse(text);
  if (!doc.ok() || !doc->is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& item : *doc) {
    // One wrong element discards the whole list: ["a", 1] gives no tags, not "a".
    if (!item.is_string()) return {};
    const std::string_view tag = text::TrimSpace(item.get_ref<const std::string&>());
    if (!tag.empty()) tags.emplace_back(tag);
  }
  return tags;
}

std::vector<std::string> NormalizeVisitorTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : tags) {
    // Counts the tags kept so far, so blanks and duplicates use up no place.
    if (out.size() >= kVisitorTagsMax) break;
    std::string tag(text::TrimSpace(raw));
    if (tag.empty()) continue;
    RE2::GlobalReplace(&tag, TagDisallowed(), "");
    // Needed a second time: "!!" passes the first test and is empty only after the removal.
    if (tag.empty()) continue;
    tag = std::string(text::RunePrefix(tag, kVisitorTagMaxChars));
    // Compared after the cut, so tags that differ only beyond the limit are duplicates too. "VIP"
    // followed by "vip" leaves "VIP".
    if (!seen.insert(text::Utf8Lower(tag)).second) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

std::vector<std::string> ParseVisitorTagsJSON(std::string_view tags_json) {
  const std::string_view text = text::TrimSpace(tags_json);
  if (text.empty()) return {};
  Result<nlohmann::ordered_json> doc = json::Parse(text);
  if (!doc.ok() || !doc->is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& item : *doc) {
    // Tested first because get<std::string> throws on any other type.
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return NormalizeVisitorTags(tags);
}

std::string EncodeVisitorTagsJSON(const std::vector<std::string>& tags) {
  return json::Dump(nlohmann::json(NormalizeVisitorTags(tags)));
}

nlohmann::json VisitorLeadPayloadFromRow(const DbRow& row) {
  // The level is passed on as stored; one off the scale keeps its number and gets the unknown name
  // and neutral colour.
  const int64_t level = RowInt(row, "lead_level");
  return {
      {"lead_level", level},
      {"lead_level_name", VisitorLeadLevelName(level)},
      {"lead_level_color", VisitorLeadLevelColor(level)},
      {"tags", ReadStoredVisitorTags(RowText(row, "tags_json"))},
      {"agent_notes", std::string(text::TrimSpace(RowText(row, "agent_notes")))},
      {"lead_updated_at", RowInt(row, "lead_updated_at")},
  };
}

void AppendVisitorLeadToItem(nlohmann::json& item, const DbRow& row) {
  const int64_t level = RowInt(row, "lead_level");
  item["lead_level"] = level;
  item["lead_level_name"] = VisitorLeadLevelName(level);
  item["lead_level_color"] = VisitorLeadLevelColor(level);
  item["tags"] = ReadStoredVisitorTags(RowText(row, "tags_json"));
  // The key is left out, not set to false, so readers must take its absence as "no lead".
  if (level >= 1) item["has_lead"] = true;
}

}  // namespace quendal
