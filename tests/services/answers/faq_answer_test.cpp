/*
 * Follows an automatic FAQ answer from text handling to the stored entries. Keyword splitting and
 * space collapsing are tested alone, then the matching rules on entries in memory, and last the
 * lookup in the database, which takes a site's enabled entries in order, answers with the first
 * match and adds one to its hit count. A failed read ends in no answer, while a failed hit count
 * does not hold the answer back.
 */
#include "services/answers/faq_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/db/database.h"
#include "services/account_test_env.h"
#include "services/answers/auto_answer_hooks.h"

namespace quendal {
namespace {

using testing::AccountDb;

// Commas and semicolons separate, in ASCII and full width; blanks do not. " price , ,cost ," falls
// into four pieces, of which the blank one and the empty last one are dropped.
TEST(FaqKeywords, SplitsAtEveryKindOfSeparator) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"full-width comma, full-width semicolon and semicolon", "a，b；c;d", {"a", "b", "c", "d"}},
      {"pieces trimmed, empty pieces dropped", " price , ,cost ,", {"price", "cost"}},
      {"unicode blanks trimmed", "\u3000refund\u3000,\u00a0ship", {"refund", "ship"}},
      {"blanks inside a keyword kept", "opening  hours;price", {"opening  hours", "price"}},
      {"separators only", "，；;,", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitKeywords(c.in), c.want) << c.name;
}

// Unicode blanks count as white space like ASCII ones, and runs at either end vanish. Bytes that
// are not valid UTF-8, such as a lone \xE5, pass through unchanged.
TEST(FaqCollapseSpaces, OneBlankPerRunOfWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"runs and ends", "  hello   world  ", "hello world"},
      {"tabs and line breaks", "a\t\r\n b", "a b"},
      {"unicode blanks", "a\u3000\u00a0\u2003b\u3000", "a b"},
      {"only blanks", " \u3000\t", ""},
      {"malformed bytes are no blanks", "\xFF  \xE5", "\xFF \xE5"},
      {"chinese", "你好  世界", "你好 世界"},
  };
  for (const auto& c : cases) EXPECT_EQ(CollapseSpaces(c.in), c.want) << c.name;
}

// The matching rules, on entries held in memory.
TEST(FaqMatching, RulesOfTheModes) {
  // The two blanks in the question matter: the entry's text must be collapsed as well as the
  // message for "hello WORLD" to match.
  const FAQEntry exact_two_words{11, "Hello  World", "", "exact answer", "exact"};
  // The padding around the answer is there for the trim check at the end of this test.
  const FAQEntry contains_price{12, "", "cost，price", "  five euros  ", "contains"};
  struct Case {
    const char* name;
    std::vector<FAQEntry> entries;
    std::string message;
    int64_t want_id;  // 0: no answer
  };
  // Question and keywords are both candidates. In contains mode a candidate is looked for inside
  // the message, without regard to word borders, so "art" is found in "Start". In exact mode the
  // whole message must equal a candidate. The mode text is trimmed and compared in any case, and
  // whatever is not "exact" means contains. An entry with a blank answer is passed over, so a
  // later one can still match.
  const std::vector<Case> cases = {
      {"exact: collapsed spaces, any case", {exact_two_words}, "hello WORLD", 11},
      {"exact: message trimmed", {exact_two_words}, "\u3000 Hello   world \n", 11},
      {"exact: a question mark added is another message", {exact_two_words}, "hello world?", 0},
      {"exact: a longer message", {exact_two_words}, "hello world again", 0},
      {"contains: keyword in capitals inside a longer message", {contains_price}, "What is the PRICE of it?", 12},
      {"contains: a short keyword inside a longer word", {{13, "", "art", "a", ""}}, "Start here", 13},
      {"contains: unicode case", {{14, "", "CAFÉ", "a", "contains"}}, "un Café, s'il vous plaît", 14},
      {"contains: cyrillic case", {{15, "ДОСТАВКА", "", "a", ""}}, "сколько стоит доставка?", 15},
      {"contains: spaces inside a keyword are not collapsed", {{16, "", "opening  hours", "a", ""}},
       "opening hours?", 0},
      {"exact: spaces inside a keyword are collapsed", {{17, "", "x,opening  hours", "a", "exact"}},
       "Opening Hours", 17},
      {"EXACT in capitals with a trailing space is exact", {{18, "price", "", "a", "EXACT "}}, "price please", 0},
      {"EXACT in capitals with a trailing space matches whole", {{18, "price", "", "a", "EXACT "}}, "PRICE", 18},
      {"another mode text is contains", {{19, "price", "", "a", "fuzzy"}}, "price please", 19},
      {"empty mode is contains", {{20, "price", "", "a", ""}}, "the price", 20},
      {"a blank answer never answers", {{21, "", "price", " \u3000", ""}, contains_price}, "price?", 12},
      {"the first entry in order wins, whatever its id", {{30, "", "price", "a", ""}, {29, "", "price", "b", ""}},
       "price", 30},
      {"blank candidates never match", {{22, "  ", " ,， ", "a", ""}}, "anything", 0},
      {"blank message", {contains_price}, " \t ", 0},
      {"no entries", {}, "price", 0},
  };
  for (const auto& c : cases) {
    const std::optional<FAQAnswer> got = FirstMatchingFAQ(c.entries, c.message);
    // No entry in the table has id 0, so it can stand for an empty result.
    EXPECT_EQ(got ? got->faq_id : 0, c.want_id) << c.name;
  }
  // The table compares ids only, so the answer text needs a check of its own.
  const std::optional<FAQAnswer> got = FirstMatchingFAQ({contains_price}, "price");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->answer, "five euros") << "the answer is trimmed";
}

class FaqDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENDAL_ACCOUNT_DB_OR_SKIP(db_);
  }

  // Writes the row with plain SQL and defaults to an enabled contains entry at sort order 0. The
  // hit count is not named, so it starts at the column's default, which the tests expect to be 0.
  // A failed insert is recorded and gives 0.
  int64_t AddFaq(int64_t site, const std::string& question, const std::string& keywords, const std::string& answer,
                 int sort_order = 0, const std::string& mode = "contains", int enabled = 1) {
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_faq_items (site_id, question, keywords, answer, match_mode, enabled, sort_order,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, 1)",
        {site, question, keywords, answer, mode, enabled, sort_order});
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }

  int64_t HitCount(int64_t id) { return db_->Count("SELECT hit_count FROM qd_faq_items WHERE id = ?", {id}); }

  std::unique_ptr<AccountDb> db_;
};

TEST_F(FaqDbTest, LowerSortOrderThenLowerIdAnswersAndCountsOneHit) {
  // Inserted first, so it has the lowest id of the three; it still loses, because sort order 5
  // counts before the id.
  const int64_t late = AddFaq(7, "", "price", "from the late entry", 5);
  const int64_t first = AddFaq(7, "", "price", "from the first entry", 1);
  const int64_t tie = AddFaq(7, "", "price", "from the tied entry", 1);

  std::optional<FAQAnswer> got = MatchFAQAnswer(db_->db(), 7, "  The PRICE, please ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->faq_id, first);
  EXPECT_EQ(got->answer, "from the first entry");
  EXPECT_EQ(HitCount(first), 1);
  EXPECT_EQ(HitCount(tie), 0);
  EXPECT_EQ(HitCount(late), 0);

  // The chat core's hook gives the same answer and counts a second hit.
  EXPECT_EQ(MakeAutoAnswerHooks().match_faq(db_->db(), 7, "price?"),
            std::optional<std::string>("from the first entry"));
  // Calling through the hook counts like a direct call: one hit more, on the same entry.
  EXPECT_EQ(HitCount(first), 2);
  // A message without a match gives nullopt, not an empty string, and adds no hit.
  EXPECT_EQ(MakeAutoAnswerHooks().match_faq(db_->db(), 7, "nothing to see"), std::nullopt);
  EXPECT_EQ(HitCount(first), 2);
}

TEST_F(FaqDbTest, OnlyEnabledEntriesOfTheSite) {
  const int64_t disabled = AddFaq(7, "", "refund", "disabled answer", 0, "contains", 0);
  AddFaq(8, "", "refund", "other site's answer", 0);
  EXPECT_FALSE(MatchFAQAnswer(db_->db(), 7, "refund")) << "a disabled entry and another site's entry never answer";
  EXPECT_EQ(HitCount(disabled), 0);

  // Sort order 9 places it behind the disabled entry at 0, which therefore must be skipped and not
  // end the search.
  const int64_t ours = AddFaq(7, "", "refund", "our answer", 9);
  std::optional<FAQAnswer> got = MatchFAQAnswer(db_->db(), 7, "refund");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->faq_id, ours);
  // Site ids of zero or below and a message of blanks get no answer, and the hit count below stays
  // at the 1 from the earlier match.
  EXPECT_FALSE(MatchFAQAnswer(db_->db(), 0, "refund"));
  EXPECT_FALSE(MatchFAQAnswer(db_->db(), -7, "refund"));
  EXPECT_FALSE(MatchFAQAnswer(db_->db(), 7, " \u3000 "));
  EXPECT_EQ(HitCount(ours), 1);
}

// The fillers at sort order 0 use up the whole limit, so the one entry that would match, at sort
// order 1, is the first to fall outside. The loop takes its length from the constant and follows
// it if it changes.
TEST_F(FaqDbTest, AtMostTwoHundredEntriesAreTried) {
  std::string values;
  for (int i = 0; i < kMaxFAQEntries; ++i) values += std::string(i ? "," : "") + "(7, '', 'filler', 'x', 0)";
  db_->Exec("INSERT INTO qd_faq_items (site_id, question, keywords, answer, sort_order) VALUES " + values);
  AddFaq(7, "", "price", "beyond the limit", 1);
  EXPECT_FALSE(MatchFAQAnswer(db_->db(), 7, "price"));
}

TEST_F(FaqDbTest, AFailedHitCountStillAnswers) {
  const int64_t id = AddFaq(7, "", "price", "five euros");
  // The trigger raises an error on updates alone: reading the entries still works, and just the
  // write of the hit count fails.
  db_->Exec(
      "CREATE TRIGGER qd_faq_items_read_only BEFORE UPDATE ON qd_faq_items FOR EACH ROW"
      " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'read only'");
  std::optional<FAQAnswer> got = MatchFAQAnswer(db_->db(), 7, "price");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->faq_id, id);
  EXPECT_EQ(HitCount(id), 0);
}

TEST_F(FaqDbTest, AFailedQueryGivesNoAnswer) {
  AddFaq(7, "", "price", "five euros");
  db_->Exec("DROP TABLE qd_faq_items");
  // The caller sees the same empty result as for a message that matches nothing; the storage error
  // is not passed on.
  EXPECT_FALSE(MatchFAQAnswer(db_->db(), 7, "price"));
}

// A failed read leaves the message without an automatic answer.
TEST_F(FaqDbTest, FailedQueryGivesNothing) {
  AddFaq(7, "", "price", "five euros");
  db_->Exec("DROP TABLE qd_faq_items");
  EXPECT_FALSE(MatchFAQAnswer(db_->db(), 7, "price"));
}

}  // namespace
}  // namespace quendal
