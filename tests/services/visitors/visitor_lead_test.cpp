/*
 * Pins the results of the visitor lead helpers: the level scale with its names and colours, the
 * decoding of stored tags, the JSON built from a database row, and the clean-up of tags before
 * they are stored. The tests share no state and need no database; they pass literals or a
 * hand-made DbRow to free functions and compare what comes back. Tags are checked in both
 * directions: they are normalised while being encoded, and on decoding, text that is not an array
 * of strings gives an empty list instead of an error.
 */
#include "services/visitors/visitor_lead.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quendal {
namespace {

using nlohmann::json;

// Level 0 is valid but has the same colour as the unknown levels, so only the name and the
// validity tell them apart. The values 6 and -1 lie just outside the two ends of the valid range 0
// to 5.
TEST(VisitorLeadScale, NamesColoursAndValidity) {
  struct Case {
    int64_t level;
    std::string name, color;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0, "未标记", "#94a3b8", true}, {1, "重点客户", "#ef4444", true}, {2, "高意向", "#f97316", true},
      {3, "待跟进", "#eab308", true}, {4, "普通咨询", "#3b82f6", true}, {5, "已成交", "#22c55e", true},
      {6, "未知", "#94a3b8", false},  {-1, "未知", "#94a3b8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(VisitorLeadLevelName(c.level), c.name);
    EXPECT_EQ(VisitorLeadLevelColor(c.level), c.color);
    EXPECT_EQ(ValidVisitorLeadLevel(c.level), c.valid);
  }
}

TEST(VisitorLeadScale, LevelsAndPresetTagsInTheirFixedOrder) {
  // The list holds the grades 1 to 5, so index 0 is level 1. Level 0 is valid but is not listed.
  const auto& levels = VisitorLeadLevels();
  ASSERT_EQ(levels.size(), 5u);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(levels[i].level, static_cast<int>(i) + 1);
    EXPECT_EQ(levels[i].icon, "bx-star");
  }
  // The JSON form keeps the record's field order.
  EXPECT_EQ(VisitorLeadLevelsJSON()[0].dump(), R"({"level":1,"name":"重点客户","color":"#ef4444","icon":"bx-star"})");
  EXPECT_EQ(VisitorLeadLevelsJSON().size(), 5u);
  EXPECT_EQ(VisitorLeadPresetTags(), (std::vector<std::string>{"价格敏感", "企业客户", "需回访", "投诉反馈", "渠道推广",
                                                               "竞品对比", "决策人", "预算充足"}));
}

TEST(ReadStoredVisitorTags, StoredValues) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> tags;
  };
  // Blank tags in a good array are dropped and the others trimmed, but one element that is not a
  // string empties the whole list: ["VIP", 3] gives no tags, not VIP.
  const std::vector<Case> cases = {
      {"never graded: empty", "", {}},
      {"blank", "  \n", {}},
      {"no tags", "[]", {}},
      {"tags in order", R"(["VIP","需回访"])", {"VIP", "需回访"}},
      {"blank around the value and the tags", R"(  [" VIP ", "", "  "]  )", {"VIP"}},
      {"not JSON", "VIP,需回访", {}},
      {"an object", R"({"a":"VIP"})", {}},
      {"a string", R"("VIP")", {}},
      {"an array holding a number", R"(["VIP", 3])", {}},
      {"cut off", R"(["VIP")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadStoredVisitorTags(c.stored), c.tags);
  }
}

TEST(VisitorLeadPayloadFromRow, ReadsTheLeadColumns) {
  // The extra name column must not reach the payload; comparing the whole object catches any key
  // too many.
  const DbRow graded = {{"lead_level", int64_t{2}},
                        {"tags_json", std::string(R"(["企业客户"])")},
                        {"agent_notes", std::string("  call back on Monday \n")},
                        {"lead_updated_at", int64_t{1700000000}},
                        {"name", std::string("not a lead key")}};
  EXPECT_EQ(VisitorLeadPayloadFromRow(graded), (json{{"lead_level", 2},
                                                     {"lead_level_name", "高意向"},
                                                     {"lead_level_color", "#f97316"},
                                                     {"tags", {"企业客户"}},
                                                     {"agent_notes", "call back on Monday"},
                                                     {"lead_updated_at", 1700000000}}));

  // A visitor never graded: NULL tags and notes.
  const DbRow fresh = {{"lead_level", int64_t{0}}, {"tags_json", std::monostate{}}, {"agent_notes", std::monostate{}}};
  // The row has no lead_updated_at at all, so a missing column and a NULL one both end in a
  // default. The expected tags need json::array(), because empty braces would mean null.
  EXPECT_EQ(VisitorLeadPayloadFromRow(fresh), (json{{"lead_level", 0},
                                                    {"lead_level_name", "未标记"},
                                                    {"lead_level_color", "#94a3b8"},
                                                    {"tags", json::array()},
                                                    {"agent_notes", ""},
                                                    {"lead_updated_at", 0}}));
}

TEST(AppendVisitorLeadToItem, MarksOnlyGradedVisitorsAsLeads) {
  for (int64_t level : {0, 1, 5}) {
    SCOPED_TRACE(level);
    json item = {{"id", 7}};
    AppendVisitorLeadToItem(item, {{"lead_level", level}, {"tags_json", std::string(R"(["VIP"])")}});
    EXPECT_EQ(item["id"], 7);
    EXPECT_EQ(item["lead_level"], level);
    EXPECT_EQ(item["lead_level_name"], VisitorLeadLevelName(level));
    EXPECT_EQ(item["lead_level_color"], VisitorLeadLevelColor(level));
    EXPECT_EQ(item["tags"], json({"VIP"}));
    EXPECT_EQ(item.value("has_lead", false), level >= 1);
    // The check above cannot tell a missing has_lead from a false one; this one requires the key
    // to be absent at level 0.
    EXPECT_EQ(item.contains("has_lead"), level >= 1);
    EXPECT_FALSE(item.contains("agent_notes"));
  }
}

TEST(VisitorTagRules, NormaliseInOrder) {
  // Each of these characters takes three bytes in UTF-8. A cut at 32 bytes would keep ten of them
  // (30 bytes) and split the eleventh, while the expected result is 32 whole characters, 96 bytes.
  const std::string forty_han = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "标";
    return s;
  }();
  std::string thirty_two_han;
  for (int i = 0; i < 32; ++i) thirty_two_han += "标";
  struct Case {
    std::string name;
    std::vector<std::string> in, out;
  };
  // Duplicates are found after the removal of blanks and marks: "v i p" first becomes "vip", which
  // then matches the "VIP" already kept. In the last case the empty tag, "A" and "&" are skipped
  // without counting, so "h" is the eighth tag kept and "i" is dropped.
  const std::vector<Case> cases = {
      {"trim, case-insensitive duplicates, inner blanks and marks removed",
       {" VIP ", "vip", "v i p", "", "a&b"},
       {"VIP", "ab"}},
      {"allowed marks and other scripts stay", {"c++", "a_b-c·d#e@f.g", "Привет", "价格敏感"},
       {"c++", "a_b-c·d#e@f.g", "Привет", "价格敏感"}},
      {"nothing left after removal", {"&&&", "<>", "   "}, {}},
      {"cut to 32 characters, never inside one", {forty_han}, {thirty_two_han}},
      {"the first form stays", {"Vip", "VIP", "vIp"}, {"Vip"}},
      {"non-ASCII case folding", {"ÄBC", "äbc"}, {"ÄBC"}},
      {"eight kept of ten", {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"},
       {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
      {"skipped tags do not use up the eight", {"", "a", "A", "&", "b", "c", "d", "e", "f", "g", "h", "i"},
       {"a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeVisitorTags(c.in), c.out);
  }
}

TEST(VisitorTagRules, StoredFormRoundTrips) {
  EXPECT_EQ(EncodeVisitorTagsJSON({}), "[]");
  EXPECT_EQ(EncodeVisitorTagsJSON({"", "&"}), "[]");
  EXPECT_EQ(EncodeVisitorTagsJSON({" VIP ", "vip", "<b>"}), R"(["VIP","b"])");
  // The round trip gives back the normalised tags, not the input: "a b" returns as "ab".
  EXPECT_EQ(ParseVisitorTagsJSON(EncodeVisitorTagsJSON({"价格敏感", "a b"})),
            (std::vector<std::string>{"价格敏感", "ab"}));
  for (const std::string bad : {"", "  ", "null", "{}", R"(["a", 1])", "[", R"("a")"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseVisitorTagsJSON(bad).empty());
  }
}

}  // namespace
}  // namespace quendal
