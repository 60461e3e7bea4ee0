// Announcements against a real database: the title, body and colour rules
// of a save, the first publication time that never moves, the public and
// top-bar reads, and the cleaner of administrator HTML.
#include "services/admin/announcements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/admin/announcements_table.h"
#include "services/chat_test_env.h"
#include "services/pages/public_html.h"

namespace quendal {
namespace {

// Announcements are saved through the admin call, read back through the admin, public or top-bar
// reads, and compared field by field. Two tests need no database and check the text helpers and
// the HTML cleaner alone; the others use a fixture that creates the table on top of the chat
// schema. Saves take their time as an argument, counted from kT1, so a stored time such as kT1 +
// 10 tells which save wrote it. Some rows are then altered by direct SQL, to reach states the save
// would refuse or clean.
constexpr int64_t kT1 = 1750000000;

class AnnouncementsTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A return or skip in the base set-up does not stop this function, so without the check the
    // statement below would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    db_->Exec(testing::kCreateAnnouncementsTable);
  }
  Result<int64_t> Save(AnnouncementInput in, int64_t now = kT1) {
    // An empty body is refused on saving, so tests about other fields get a default one. The test
    // of the body rule therefore calls SaveAnnouncementAdmin itself.
    if (in.body.empty()) in.body = "<p>Body</p>";
    return SaveAnnouncementAdmin(db(), in, now);
  }
  // ASSERT macros cannot be used in a function that returns a value. The result is therefore
  // checked again, and an empty row is returned in place of dereferencing nothing.
  AnnouncementAdminRow Get(int64_t id) {
    auto got = GetAnnouncementAdmin(db(), id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : AnnouncementAdminRow{};
  }
};

TEST(AnnouncementTextTest, TitlesColoursAndTimes) {
  // Tags are removed before entities are decoded. That is why the escaped &lt;x&gt; survives as
  // visible <x>; in the opposite order it would be stripped as a tag.
  EXPECT_EQ(SanitizeAnnouncementTitle("  <b>News</b> &amp; more &#x4e2d;&lt;x&gt; "), "News & more 中<x>");
  EXPECT_EQ(SanitizeAnnouncementTitle(std::string(250, 'a')).size(), 200u);
  // A colour is # with exactly three or six hex digits, stored in lower case. Anything else, such
  // as the four digits of #abcd, becomes empty and is not an error.
  const std::vector<std::pair<std::string, std::string>> colours = {
      {"  #ABC ", "#abc"}, {"#a1B2c3", "#a1b2c3"}, {"red", ""}, {"#abcd", ""}, {"abc", ""}, {"#ggg", ""}};
  for (const auto& [in, want] : colours) EXPECT_EQ(NormalizeNavTextColor(in), want) << in;
  EXPECT_EQ(FormatAnnounceTime(0), "—");
  EXPECT_EQ(FormatAnnounceTime(-1), "—");
}

TEST(PublicPageHTMLTest, RemovesWhatRunsOrLoadsAndKeepsTheRest) {
  // A script or iframe goes together with its content, an event attribute goes alone and leaves
  // its tag, and a javascript: link keeps its tag but points to #. The rewritten link keeps its
  // quote style, double or single. Harmless markup stays as written, apart from the trimmed ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"<IFRAME src=x>\n</iframe>ok", "ok"},
      {"<meta http-equiv=refresh content=0><p>x</p>", "<p>x</p>"},
      {"<img src=a.png onerror=\"x()\" onload='y'>", "<img src=a.png>"},
      {R"x(<a href="javascript:evil()">l</a>)x", R"x(<a href="#">l</a>)x"},
      {"<a href = ' javascript:x'>l</a>", "<a href='#'>l</a>"},
      {"  <b>kept</b> &amp; <a href=\"https://e.com\">e</a>  ", "<b>kept</b> &amp; <a href=\"https://e.com\">e</a>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizePublicPageHTML(in), want) << in;
}

TEST_F(AnnouncementsTest, SaveRefusesEmptyTitlesAndBodiesAndWritesNothing) {
  struct Case {
    std::string title, body;
    std::string_view want;
  };
  // Three of these inputs are not empty as typed and become so only after cleaning, so the
  // emptiness check has to come after it. The long body exceeds the limit by the seven characters
  // of its p tags.
  const std::vector<Case> cases = {
      {"<b></b>", "<p>x</p>", kAnnounceErrTitleRequired},
      {"T", "<p> </p>", kAnnounceErrBodyRequired},
      {"T", "<script>only()</script>", kAnnounceErrBodyRequired},
      {"T", "<p>" + std::string(kAnnouncementBodyMaxBytes, 'x') + "</p>", kAnnounceErrBodyTooLong},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = SaveAnnouncementAdmin(db(), {.title = c.title, .body = c.body}, kT1);
    ASSERT_FALSE(r.ok()) << c.title << "/" << c.body.substr(0, 20);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_announcements"), 0);
  // An id that does not exist is refused; the save does not create a row under it.
  Result<int64_t> missing = Save({.id = 777, .title = "T"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kAnnounceErrNotFound);
}

TEST_F(AnnouncementsTest, FirstPublicationTimeNeverMoves) {
  // No status is given, so this is saved as a draft and its publication time stays 0.
  Result<int64_t> id = Save({.created_by = 3, .nav_text_color = " #ABC ", .title = "<i>Hello</i>", .body = "<p onclick='x'>Hi</p>"});
  ASSERT_TRUE(id.ok()) << id.error().message;
  AnnouncementAdminRow draft = Get(*id);
  EXPECT_EQ(draft.published_at, 0);
  EXPECT_EQ(draft.status, kAnnouncementDraft);
  EXPECT_EQ(draft.title, "Hello");
  EXPECT_EQ(draft.body, "<p>Hi</p>");
  EXPECT_EQ(draft.nav_text_color, "#abc");
  EXPECT_EQ(draft.created_by, 3);

  // The first publication sets published_at to kT1 + 10. Withdrawing the item at +20 and
  // publishing it again at +30 moves only updated_at. The created_by of 9 sent here is ignored,
  // and the 3 from the first save remains.
  ASSERT_TRUE(Save({.id = *id, .created_by = 9, .status = 1, .title = "Hello"}, kT1 + 10).ok());
  EXPECT_EQ(Get(*id).published_at, kT1 + 10);
  ASSERT_TRUE(Save({.id = *id, .status = 0, .title = "Hello"}, kT1 + 20).ok());
  ASSERT_TRUE(Save({.id = *id, .status = 1, .title = "Hello"}, kT1 + 30).ok());
  const AnnouncementAdminRow again = Get(*id);
  EXPECT_EQ(again.published_at, kT1 + 10);
  EXPECT_EQ(again.updated_at, kT1 + 30);
  EXPECT_EQ(again.created_by, 3) << "the creator stays";
}

TEST_F(AnnouncementsTest, PublicReadsShowPublishedItemsOnly) {
  const int64_t draft = *Save({.show_in_nav = true, .title = "Draft"});
  const int64_t older = *Save({.show_in_nav = true, .sort_order = 2, .status = 1, .title = "Older"}, kT1);
  const int64_t newer = *Save({.show_in_nav = true, .sort_order = 1, .status = 1, .title = "Newer"}, kT1 + 5);
  const int64_t blank = *Save({.show_in_nav = true, .status = 1, .title = "x"}, kT1 + 9);
  // The save would refuse a blank title, so it is written directly. The script appended next
  // bypasses the cleaning on save in the same way, which leaves the public read to remove it.
  db_->Exec("UPDATE qd_announcements SET title = '  ' WHERE id = " + std::to_string(blank));
  db_->Exec("UPDATE qd_announcements SET body = CONCAT(body, '<script>x()</script>') WHERE id = " +
            std::to_string(newer));

  auto listed = ListAnnouncementsPublic(db(), 1, 25);
  ASSERT_TRUE(listed.ok());
  // The three published items count and the draft does not. They are listed by publication time,
  // latest first: +9, +5, then 0.
  EXPECT_EQ(listed->total, 3);
  std::vector<int64_t> ids;
  for (const auto& a : listed->items) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{blank, newer, older})) << "a blank title is still listed";
  // A page past the end is empty; it does not fall back to the last page.
  EXPECT_TRUE(ListAnnouncementsPublic(db(), 9, 25)->items.empty());

  // A limit of 0 does not mean no items: both that qualify come back. The one with sort_order 1
  // precedes the one with 2.
  auto nav = ListAnnouncementsNav(db(), 0);
  ASSERT_TRUE(nav.ok());
  ASSERT_EQ(nav->size(), 2u) << "no draft, no blank title";
  EXPECT_EQ((*nav)[0].id, newer);

  auto detail = GetAnnouncementPublic(db(), newer);
  ASSERT_TRUE(detail.ok() && detail->has_value());
  EXPECT_EQ((*detail)->body, "<p>Body</p>") << "cleaned again on the way out";
  // A draft looks the same as a missing item to the public: the call succeeds without a value. An
  // id of 0 is an error instead.
  auto hidden = GetAnnouncementPublic(db(), draft);
  ASSERT_TRUE(hidden.ok());
  EXPECT_FALSE(hidden->has_value());
  EXPECT_FALSE(GetAnnouncementPublic(db(), 0).ok());

  ASSERT_TRUE(DeleteAnnouncementAdmin(db(), older).ok());
  EXPECT_TRUE(DeleteAnnouncementAdmin(db(), older).ok()) << "deleting a missing one succeeds";
  EXPECT_FALSE(DeleteAnnouncementAdmin(db(), 0).ok());
}

}  // namespace
}  // namespace quendal
