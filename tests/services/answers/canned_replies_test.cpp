/*
 * Checks canned replies in two layers: the cleaning of text, which needs no database, and the
 * storage functions, which run against the database the fixture opens. The cleaning tests feed
 * tables of inputs through the function and compare whole results. The storage tests add rows
 * through one helper at time 1000, call the function under test, then read the table directly, so
 * a wrong write cannot hide behind a matching wrong read. Most of them add rows of two users to
 * prove that one never reaches the other's.
 */
#include "services/answers/canned_replies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/account_test_env.h"
#include "services/chat/chat_types.h"
#include "services/common/text_snippet.h"
#include "support/test_helpers.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::AccountDb;
using testing::Repeat;

// Blanks are trimmed before counting, so an ideographic space around 24 characters causes no cut.
// The ellipsis comes on top of the limit: 25 characters cut at 24 give 25 again, 24 kept and the
// mark.
TEST(CannedTruncateRunes, CutsByCharactersAfterTrimming) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", 24, ""},
      {"blanks only", " \t\n", 24, ""},
      {"short text trimmed", "  hello \n", 24, "hello"},
      {"exactly n characters kept whole", Repeat("字", 24), 24, Repeat("字", 24)},
      {"blanks around do not count", "\xE3\x80\x80" + Repeat("字", 24) + " ", 24, Repeat("字", 24)},
      {"one over is cut with an ellipsis", Repeat("字", 25), 24, Repeat("字", 24) + "…"},
      {"thirty Chinese characters", Repeat("中", 30), 24, Repeat("中", 24) + "…"},
      {"four-byte characters count once", Repeat("\xF0\x9F\x98\x80", 3), 2, Repeat("\xF0\x9F\x98\x80", 2) + "…"},
      {"ascii", "abcdef", 3, "abc…"},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateSnippet(c.in, static_cast<int>(c.n)), c.want) << c.name;
}

// The title falls back to the content only after markup is removed, which is why "<b></b>" counts
// as no title. A script element loses its text along with its tags, while other elements keep
// theirs. Titles taken from content are cut at 24 characters and shortcuts at 32, each with an
// ellipsis added.
TEST(CleanCannedReply, TitleShortcutAndContentRules) {
  struct Case {
    const char* name;
    std::string title, content, shortcut;
    std::string want_title, want_content, want_shortcut;
  };
  // Each character takes three bytes in UTF-8, so a cut at 24 bytes would keep 8 characters and
  // fail the first case.
  const std::string zh30 = Repeat("您", 30);
  const std::vector<Case> cases = {
      {"no title: the first 24 of 30 characters and an ellipsis", "", zh30, "", Repeat("您", 24) + "…", zh30, ""},
      {"no title: content of exactly 24 characters", "", Repeat("好", 24), "", Repeat("好", 24), Repeat("好", 24), ""},
      {"a title of tags only is taken from the content", "<b></b>", "Thanks for waiting", "", "Thanks for waiting",
       "Thanks for waiting", ""},
      {"title and content lose their markup", " <i>Greeting</i> ", "<b>Hello</b> there<script>x()</script>", "",
       "Greeting", "Hello there", ""},
      {"a lone < stays", "1 < 2", "a < b", "", "1 < 2", "a < b", ""},
      {"shortcut of 32 characters kept", "t", "c", Repeat("s", 32), "t", "c", Repeat("s", 32)},
      {"shortcut of 40 characters cut to 32 and an ellipsis", "t", "c", Repeat("s", 40), "t", "c",
       Repeat("s", 32) + "…"},
      {"shortcut loses its markup", "t", "c", "<em>/hi</em>", "t", "c", "/hi"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a field left unset cannot pass with the value of the case before.
    CannedReplyFields f;
    ASSERT_TRUE(CleanCannedReply(c.title, c.content, c.shortcut, 7, f)) << c.name;
    EXPECT_EQ(f.title, c.want_title) << c.name;
    EXPECT_EQ(f.content, c.want_content) << c.name;
    EXPECT_EQ(f.shortcut, c.want_shortcut) << c.name;
    EXPECT_EQ(f.sort_order, 7) << c.name;
  }
}

// A valid title does not make up for content that is empty once markup is gone; an image alone
// counts as no text.
TEST(CleanCannedReply, RefusesContentWithoutText) {
  for (const char* content : {"", "   ", "<p></p>", "<script>alert(1)</script>", "<br><img src=x>"}) {
    CannedReplyFields f;
    EXPECT_FALSE(CleanCannedReply("title", content, "", 0, f)) << content;
  }
}

class CannedRepliesDbTest : public ::testing::Test {
 protected:
  void SetUp() override { QUENDAL_ACCOUNT_DB_OR_SKIP(db_); }

  Database& db() { return db_->db(); }

  // Content and shortcut follow from the title: "a" gives "content of a" and "/a". A failed insert
  // is recorded and gives 0, so the test goes on to its own checks.
  int64_t Add(int64_t user, const std::string& title, int64_t sort_order) {
    Result<int64_t> id = InsertCannedReply(db(), user, {title, "content of " + title, "/" + title, sort_order}, 1000);
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }

  // Reads the raw columns without the functions under test. A read that yields no row gives an
  // empty DbRow.
  DbRow Row(int64_t id) { return db_->Row("SELECT * FROM qd_canned_replies WHERE id = ?", {id}).value_or(DbRow{}); }

  std::unique_ptr<AccountDb> db_;
};

TEST_F(CannedRepliesDbTest, ListIsTheUsersOwnBySortOrderThenId) {
  const int64_t b = Add(1, "b", 5);
  const int64_t a = Add(1, "a", 1);
  const int64_t b2 = Add(1, "b2", 5);
  const int64_t first = Add(1, "first", -2);
  // Its sort order 0 would put it between "first" (-2) and "a" (1) if the list were not filtered
  // by user.
  Add(2, "other user", 0);

  Result<std::vector<CannedReply>> list = ListCannedReplies(db(), 1);
  ASSERT_TRUE(list.ok()) << list.error().message;
  std::vector<int64_t> ids;
  for (const CannedReply& c : *list) ids.push_back(c.id);
  // Orders -2, 1, 5, 5: the tie at 5 is settled by the lower id, so b comes before b2.
  EXPECT_EQ(ids, (std::vector<int64_t>{first, a, b, b2}));

  const CannedReply& c = (*list)[1];
  EXPECT_EQ(c.title, "a");
  EXPECT_EQ(c.content, "content of a");
  EXPECT_EQ(c.shortcut, "/a");
  EXPECT_EQ(c.sort_order, 1);
  EXPECT_EQ(c.updated_at, 1000);
  const DbRow row = Row(a);
  EXPECT_EQ(RowInt(row, "user_id"), 1);
  EXPECT_EQ(RowInt(row, "created_at"), 1000);

  Result<int64_t> count = CountCannedReplies(db(), 1);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 4);
}

// The sort must come before the limit. Orders are inserted from 201 down to 1, so taking the first
// 200 inserted rows would give 2 to 201 instead of 1 to 200.
TEST_F(CannedRepliesDbTest, ListGivesAtMost200Rows) {
  std::string sql = "INSERT INTO qd_canned_replies (user_id, title, content, sort_order) VALUES ";
  for (int i = 0; i < 201; ++i) sql += std::string(i ? "," : "") + "(3, 't', 'c', " + std::to_string(201 - i) + ")";
  db_->Exec(sql);
  Result<std::vector<CannedReply>> list = ListCannedReplies(db(), 3);
  ASSERT_TRUE(list.ok()) << list.error().message;
  // Stops here on a wrong size, because front and back of an empty vector are undefined.
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().sort_order, 1);
  EXPECT_EQ(list->back().sort_order, 200);
  // The count is not capped with the list, so the two can differ.
  EXPECT_EQ(*CountCannedReplies(db(), 3), 201);
}

TEST_F(CannedRepliesDbTest, UpdateTouchesOnlyTheUsersOwnReply) {
  const int64_t mine = Add(1, "mine", 0);
  const int64_t theirs = Add(2, "theirs", 0);
  const CannedReplyFields changed{"new title", "new content", "/new", 9};

  Result<bool> ok = UpdateCannedReply(db(), 1, mine, changed, 2000);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_TRUE(*ok);
  DbRow row = Row(mine);
  EXPECT_EQ(RowText(row, "title"), "new title");
  EXPECT_EQ(RowText(row, "content"), "new content");
  EXPECT_EQ(RowText(row, "shortcut"), "/new");
  EXPECT_EQ(RowInt(row, "sort_order"), 9);
  EXPECT_EQ(RowInt(row, "updated_at"), 2000);
  // An update moves updated_at to 2000 but leaves the creation time of the insert.
  EXPECT_EQ(RowInt(row, "created_at"), 1000);

  // The same values again in the same second change no row: still a success.
  ok = UpdateCannedReply(db(), 1, mine, changed, 2000);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_TRUE(*ok);

  // Another user's reply and an id that no row has give the same outcome: no error, but false.
  for (const int64_t id : {theirs, theirs + 100}) {
    ok = UpdateCannedReply(db(), 1, id, changed, 3000);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_FALSE(*ok) << id;
  }
  row = Row(theirs);
  EXPECT_EQ(RowText(row, "title"), "theirs");
  // Still the insert's time, so the refused update at 3000 did not even touch the timestamp.
  EXPECT_EQ(RowInt(row, "updated_at"), 1000);
}

// Unlike an update, a delete that finds nothing of the user's reports plain success; only the row
// counts show that nothing went.
TEST_F(CannedRepliesDbTest, DeleteRemovesOnlyTheUsersOwnReply) {
  const int64_t mine = Add(1, "mine", 0);
  const int64_t theirs = Add(2, "theirs", 0);
  EXPECT_TRUE(DeleteCannedReply(db(), 1, theirs).ok());
  EXPECT_TRUE(DeleteCannedReply(db(), 1, theirs + 100).ok());
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies"), 2);
  EXPECT_TRUE(DeleteCannedReply(db(), 1, mine).ok());
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies WHERE id = ?", {mine}), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies WHERE id = ?", {theirs}), 1);
}

TEST_F(CannedRepliesDbTest, StorageErrorsAreReturned) {
  // Without the table each statement fails, and that must surface as an error, not as an empty
  // list, a count of 0 or false.
  db_->Exec("DROP TABLE qd_canned_replies");
  EXPECT_FALSE(ListCannedReplies(db(), 1).ok());
  EXPECT_FALSE(CountCannedReplies(db(), 1).ok());
  EXPECT_FALSE(InsertCannedReply(db(), 1, {"t", "c", "", 0}, 1).ok());
  EXPECT_FALSE(UpdateCannedReply(db(), 1, 1, {"t", "c", "", 0}, 1).ok());
  EXPECT_FALSE(DeleteCannedReply(db(), 1, 1).ok());
}

}  // namespace
}  // namespace quendal
