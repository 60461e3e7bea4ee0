// The canned-reply page and API behind a real server, logged in through the
// real login session; requests are served in the language of their
// X-Test-Lang header (en when absent).
#include "handlers/owner/canned.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "handlers/served_router.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/chat_test_env.h"
#include "services/chat/chat_types.h"
#include "services/pages/templates.h"
#include "support/raw_http.h"
#include "support/test_helpers.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::En;
using testing::RawResponse;
using testing::Repeat;
using testing::RepoRoot;

// Gives each test two logged-in users, alice and bob, on one server and database. Rows are added
// either through the API, with SaveOk, or straight into the table, with AddReply, when a test
// needs exact values or must not depend on the save route.
class CannedTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. TearDown still runs afterwards, which means Stop is also called on a server
    // that was not started.
    if (IsSkipped() || HasFatalFailure()) return;
    // The template directory is process-wide state; TearDown resets it so that it does not leak
    // into other tests.
    SetTemplateDir((RepoRoot() / "template/default").string());
    ASSERT_TRUE(RegisterCannedRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start());

    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    alice_cookies_ = served_.Login(alice_, "alice");
    bob_cookies_ = served_.Login(bob_, "bob");
  }

  // The server stops first, so no handler is running while the templates and the database are
  // taken away.
  void TearDown() override {
    served_.Stop();
    ResetTemplatesForTesting();
    ChatDbTest::TearDown();
  }

  // Checks nothing itself, so it serves both accepted and refused saves.
  RawResponse Save(const std::string& cookies, const json& body) {
    return served_.Send("POST", "/api/user/canned", cookies, body.dump());
  }

  // The id of a reply saved by alice; fails the test when refused.
  int64_t SaveOk(const json& body) {
    RawResponse r = Save(alice_cookies_, body);
    // A non-fatal check, because the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.status, 200) << r.body;
    json answer = json::parse(r.body, nullptr, false);
    // Any unexpected answer ends as 0, including a body that is not JSON: parsing with false
    // yields a discarded value instead of throwing. Callers that go on to use the id assert that
    // it is above 0.
    if (!answer.is_object() || !answer["data"].is_object()) return 0;
    return answer["data"].value("id", int64_t{0});
  }

  // Status and message of a refusal.
  static void ExpectRefused(const RawResponse& r, int status, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    json answer = json::parse(r.body, nullptr, false);
    // The whole object is compared, so an extra key in a refusal fails the test as well.
    EXPECT_EQ(answer, (json{{"message", message}, {"success", false}})) << what;
  }

  DbRow Reply(int64_t id) {
    // A missing row gives an empty DbRow, so the field checks that follow fail instead of
    // dereferencing nothing.
    return db_->Row("SELECT * FROM qd_canned_replies WHERE id = ?", {id}).value_or(DbRow{});
  }

  // Writes past the API, so no cleaning or limit applies. The title "late" gives the content "text
  // of late" and the shortcut "/late". The fixed time 1000 lets a test tell whether a row was
  // touched later.
  int64_t AddReply(int64_t user, const std::string& title, int sort_order, int64_t updated_at = 1000) {
    return Insert(
        "INSERT INTO qd_canned_replies (user_id, title, content, shortcut, sort_order, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        {user, title, "text of " + title, "/" + title, sort_order, 1000, updated_at});
  }

  testing::ServedRouter served_;
  int64_t alice_ = 0, bob_ = 0;
  std::string alice_cookies_, bob_cookies_;
};

TEST_F(CannedTest, WithoutALoginTheAPIAnswers401AndThePageRedirects) {
  const std::string unauthorized = En("handlers.http.unauthorized");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/api/user/canned"},
      {"GET", "/api/agent/canned"},
      {"POST", "/api/user/canned"},
      {"POST", "/api/user/canned/1/delete"},
  };
  // Gives the delete with forged cookies below a real row that it could remove.
  const int64_t reply = AddReply(alice_, "kept", 0);
  for (const auto& [method, target] : calls) {
    // The POST calls carry usable content, so the missing login is the only reason left to refuse
    // them.
    ExpectRefused(served_.Send(method, target, "", method == "POST" ? json{{"content", "x"}}.dump() : ""), 401,
                  unauthorized, method + " " + target);
  }
  ExpectRefused(
      served_.Send("POST", "/api/user/canned/" + std::to_string(reply) + "/delete", "qd_uid=1; qd_token=x"), 401,
      unauthorized, "forged cookies");
  // Still one row: no POST added a reply and no delete removed one.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies"), 1);

  RawResponse page = served_.Send("GET", "/user/canned?a=1", "");
  EXPECT_EQ(page.status, 302);
  // The path and its query are percent-encoded into one parameter, so a=1 belongs to the return
  // address and not to the login page.
  EXPECT_EQ(page.Header("Location"), "/login?redirect=%2Fuser%2Fcanned%3Fa%3D1");
}

TEST_F(CannedTest, AListThatCannotBeReadIsAnErrorNotAnEmptyList) {
  SaveOk({{"content", "Hello"}});
  // Only the replies table goes. The login is still found, so the requests get past it and fail on
  // the read, giving 500 and not 401.
  db_->Exec("DROP TABLE qd_canned_replies");
  for (const char* target : {"/api/user/canned", "/api/agent/canned"}) {
    ExpectRefused(served_.Send("GET", target, alice_cookies_), 500, testing::En("handlers.err_system"), target);
  }
  RawResponse page = served_.Send("GET", "/user/canned", alice_cookies_);
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body.find("Hello"), std::string::npos);
}

TEST_F(CannedTest, SavingANewReplyStoresTheCleanedFields) {
  // Each field needs a different treatment: an empty title, content with tags and outer spaces, a
  // shortcut of 40 characters and a negative sort order.
  const int64_t id = SaveOk({{"title", ""},
                             {"content", "  <b>" + Repeat("您", 30) + "</b> "},
                             {"shortcut", Repeat("k", 40)},
                             {"sort_order", -4}});
  ASSERT_GT(id, 0);
  const DbRow row = Reply(id);
  EXPECT_EQ(RowInt(row, "user_id"), alice_);
  // An empty title is taken from the cleaned content: the first 24 of its 30 characters, then an
  // ellipsis. The character takes three bytes in UTF-8, so a cut counted in bytes would give a
  // different title.
  EXPECT_EQ(RowText(row, "title"), Repeat("您", 24) + "…");
  // Tags and outer spaces are gone, but the content itself is not shortened.
  EXPECT_EQ(RowText(row, "content"), Repeat("您", 30));
  // 40 characters are cut to 32 and the ellipsis is added after them, so the stored text has 33.
  EXPECT_EQ(RowText(row, "shortcut"), Repeat("k", 32) + "…");
  EXPECT_EQ(RowInt(row, "sort_order"), -4);
  EXPECT_GT(RowInt(row, "created_at"), 1000);
  // A new reply gets one time for both columns.
  EXPECT_EQ(RowInt(row, "created_at"), RowInt(row, "updated_at"));

  // A title of tags only is taken from the content; keys match in any case.
  const int64_t second = SaveOk({{"ID", 0}, {"Title", "<i></i>"}, {"CONTENT", "Hello"}});
  // An id of 0 means a new reply, just like no id at all.
  EXPECT_EQ(RowText(Reply(second), "title"), "Hello");
  // A shortcut that was not sent is stored as empty text.
  EXPECT_EQ(RowText(Reply(second), "shortcut"), "");
}

TEST_F(CannedTest, BadBodiesAreRefusedAndNothingIsStored) {
  const std::string required = En("handlers.err_content_required");
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Two kinds of refusal: a body of the wrong shape or type gets the fixed word "invalid", while a
  // well-formed one without usable content gets the translated message. 2147483648 is one above
  // the largest signed 32-bit value. The text inside a script element is dropped with its tags, so
  // that content counts as empty.
  const std::vector<Case> cases = {
      {"not JSON", "{title:", "invalid"},
      {"an array", "[1]", "invalid"},
      {"id as text", R"({"id":"5","content":"x"})", "invalid"},
      {"fractional id", R"({"id":1.5,"content":"x"})", "invalid"},
      {"content as a number", R"({"content":5})", "invalid"},
      {"sort order beyond the column", R"({"content":"x","sort_order":2147483648})", "invalid"},
      {"no content", R"({"title":"t"})", required},
      {"HTML only", R"({"title":"t","content":"<p><br></p>"})", required},
      {"HTML-only title and content", R"({"title":"<b></b>","content":"<script>x</script>"})", required},
  };
  for (const Case& c : cases) {
    ExpectRefused(served_.Send("POST", "/api/user/canned", alice_cookies_, c.body), 400, c.message, c.name);
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies"), 0);
}

TEST_F(CannedTest, TheBodyCapIs65536Bytes) {
  // 14 bytes of JSON around the content.
  const std::string fits = R"({"content":")" + Repeat("a", 65536 - 14) + R"("})";
  // The opening part has 12 bytes and the closing part 2. This guards the sum, since a body one
  // byte off would no longer test the boundary.
  ASSERT_EQ(fits.size(), 65536u);
  RawResponse r = served_.Send("POST", "/api/user/canned", alice_cookies_, fits);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);

  // One byte more, 65537 in total, is the smallest body that must be refused.
  const std::string over = R"({"content":")" + Repeat("a", 65537 - 14) + R"("})";
  r = served_.Send("POST", "/api/user/canned", alice_cookies_, over);
  EXPECT_EQ(r.status, 413);
  // Only the reply that fitted is stored.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies"), 1);
}

TEST_F(CannedTest, The201stReplyIsRefusedWhileUpdatesStillWork) {
  std::string sql = "INSERT INTO qd_canned_replies (user_id, title, content) VALUES ";
  // Builds a single INSERT of 200 rows, with a comma before each row but the first. It goes past
  // the API, so the limit is reached without 200 requests.
  for (int i = 0; i < 200; ++i) sql += std::string(i ? "," : "") + "(" + std::to_string(alice_) + ", 't', 'c')";
  db_->Exec(sql);
  ExpectRefused(Save(alice_cookies_, {{"content", "one too many"}}), 400, En("handlers.canned.limit"), "201st");
  // A negative id is treated as a new reply, so it must meet the same limit and not slip by as an
  // update.
  ExpectRefused(Save(alice_cookies_, {{"id", -1}, {"content", "one too many"}}), 400, En("handlers.canned.limit"),
                "201st with a negative id");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies WHERE user_id = ?", {alice_}), 200);

  // Any of alice's replies would do; the highest id is simply easy to find.
  const int64_t some = ValueInt(
      *db_->db().GetOnePrepared("SELECT MAX(id) FROM qd_canned_replies WHERE user_id = ?", {alice_}));
  // The limit counts new replies only. An update at 200 keeps its id and succeeds.
  EXPECT_EQ(SaveOk({{"id", some}, {"title", "still editable"}, {"content", "c2"}}), some);
  EXPECT_EQ(RowText(Reply(some), "title"), "still editable");

  // Another user's limit is their own.
  RawResponse r = Save(bob_cookies_, {{"content", "bob's first"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(CannedTest, UpdatingAnotherUsersOrAMissingReplyFailsAndChangesNothing) {
  const int64_t bobs = AddReply(bob_, "bobs", 3);
  const std::string failed = En("handlers.err_save_failed");
  // Another user's reply and a missing one get the same status and message, so the answer does not
  // tell which ids exist.
  ExpectRefused(Save(alice_cookies_, {{"id", bobs}, {"title", "stolen"}, {"content", "x"}}), 400, failed,
                "another user's reply");
  ExpectRefused(Save(alice_cookies_, {{"id", bobs + 1000}, {"content", "x"}}), 400, failed, "a missing reply");
  const DbRow row = Reply(bobs);
  EXPECT_EQ(RowText(row, "title"), "bobs");
  EXPECT_EQ(RowText(row, "content"), "text of bobs");
  // The time is still the 1000 set by AddReply, so the row was not written at all.
  EXPECT_EQ(RowInt(row, "updated_at"), 1000);
  // Updating a missing id must not create a reply under that id.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies"), 1);
}

TEST_F(CannedTest, SavingAReplyUnchangedSucceeds) {
  const json body = {{"title", "Same"}, {"content", "Same text"}, {"shortcut", "/same"}, {"sort_order", 2}};
  const int64_t id = SaveOk(body);
  ASSERT_GT(id, 0);
  // Adding the id turns the same values into an update of the stored reply.
  json again = body;
  again["id"] = id;
  // Saves of the same values within one second change no row. Repeat until
  // two saves have met in one second (the stored time stays); every one of
  // them must succeed.
  bool same_second = false;
  int64_t last = RowInt(Reply(id), "updated_at");
  // If the first save reads T + 1 against a stored T, last moves to T + 1 and the next save tries
  // to meet that second. The loop ends at the first match and gives up after 50 saves.
  for (int i = 0; i < 50 && !same_second; ++i) {
    EXPECT_EQ(SaveOk(again), id);
    const int64_t now = RowInt(Reply(id), "updated_at");
    // Times are whole seconds, so an equal value means that both saves wrote exactly the same row.
    same_second = now == last;
    last = now;
  }
  EXPECT_TRUE(same_second) << "no two saves met within one second";
}

TEST_F(CannedTest, DeleteRemovesOnlyTheUsersOwnReply) {
  const int64_t mine = AddReply(alice_, "mine", 0);
  const int64_t bobs = AddReply(bob_, "bobs", 0);
  // Deleting bob's reply or an unknown id answers just like a real delete and echoes the id; only
  // the row count shows that nothing was removed.
  for (const int64_t id : {bobs, bobs + 1000}) {
    RawResponse r = served_.Send("POST", "/api/user/canned/" + std::to_string(id) + "/delete", alice_cookies_);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"data", {{"id", id}}}, {"success", true}}));
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies"), 2);

  // The id must be a whole positive number with nothing after it: "12x" is refused, not read as
  // 12.
  for (const char* bad : {"0", "-3", "abc", "12x", "1.5"}) {
    ExpectRefused(served_.Send("POST", "/api/user/canned/" + std::string(bad) + "/delete", alice_cookies_), 400,
                  "invalid", bad);
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies"), 2);

  RawResponse r = served_.Send("POST", "/api/user/canned/" + std::to_string(mine) + "/delete", alice_cookies_);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies WHERE id = ?", {mine}), 0);
  // Bob's reply outlives both alice's attempt on it and the delete of her own.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_canned_replies WHERE id = ?", {bobs}), 1);
}

TEST_F(CannedTest, AgentListEqualsUserListInSortOrderWithoutSortOrder) {
  const int64_t late = AddReply(alice_, "late", 9);
  const int64_t early = AddReply(alice_, "early", -1);
  // Has the same sort order and time as late, so it shows how ties are ordered: the reply added
  // first comes first.
  const int64_t tie = AddReply(alice_, "tie", 9);
  AddReply(bob_, "bobs", 0);

  RawResponse user = served_.Send("GET", "/api/user/canned", alice_cookies_);
  RawResponse agent = served_.Send("GET", "/api/agent/canned", alice_cookies_);
  ASSERT_EQ(user.status, 200) << user.body;
  ASSERT_EQ(agent.status, 200) << agent.body;
  EXPECT_EQ(user.body, agent.body);
  const json items = json::parse(user.body)["data"]["items"];
  ASSERT_EQ(items.size(), 3u);
  // Comparing the whole item also proves that sort_order is not sent.
  EXPECT_EQ(items[0], (json{{"id", early}, {"title", "early"}, {"content", "text of early"}, {"shortcut", "/early"}}));
  EXPECT_EQ(items[1]["id"], late);
  EXPECT_EQ(items[2]["id"], tie);

  RawResponse empty = served_.Send("GET", "/api/agent/canned", served_.Login(AddUser("carol"), "carol"));
  // A user without replies gets an empty array, not null, so a client can loop over it without a
  // check.
  EXPECT_EQ(json::parse(empty.body), (json{{"data", {{"items", json::array()}}}, {"success", true}}));
}

TEST_F(CannedTest, ThePageListsTheRepliesEscapedInBothLanguages) {
  AddReply(alice_, "1 < 2 & \"3\"", 0);
  // AddReply copied the title into the content, so the content gets its own text here; the two can
  // then be found separately in the page.
  db_->Exec("UPDATE qd_canned_replies SET content = 'say <hi> & bye' WHERE user_id = " + std::to_string(alice_));
  struct Case {
    const char* lang;
    const char* html_lang;
    const char* title;
  };
  // The html tag spells the language differently from the request: zh-cn is served as zh-CN.
  for (const Case& c : {Case{"en", "en", "Canned replies"}, Case{"zh-cn", "zh-CN", "快捷回复"}}) {
    RawResponse page = served_.Send("GET", "/user/canned", alice_cookies_, "", {{"X-Test-Lang", c.lang}});
    ASSERT_EQ(page.status, 200) << c.lang << ": " << page.body;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html lang=\"" + std::string(c.html_lang) + "\">"), std::string::npos) << c.lang;
    EXPECT_NE(page.body.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos) << c.lang;
    EXPECT_NE(page.body.find("nav-link active\" href=\"/user/canned\""), std::string::npos) << c.lang;
    // The match stops before the quotes, since quotes have more than one valid escaped form.
    EXPECT_NE(page.body.find("1 &lt; 2 &amp; "), std::string::npos) << c.lang;
    EXPECT_NE(page.body.find("say &lt;hi&gt; &amp; bye"), std::string::npos) << c.lang;
    EXPECT_EQ(page.body.find("<hi>"), std::string::npos) << c.lang;
    // The quotes are only checked for not appearing raw, which would end an attribute value early.
    EXPECT_EQ(page.body.find("\"3\""), std::string::npos) << c.lang;
    EXPECT_NE(page.body.find("/static/js/canned.js"), std::string::npos) << c.lang;
    std::string edit;
    {
      // The expected button text is looked up under the same locale as the request, so the test
      // does not repeat the translation. The scope keeps the locale from reaching the next round.
      ScopedRequestLocale locale(c.lang);
      edit = Tp("user/canned", "user_canned.edit");
    }
    EXPECT_NE(page.body.find(">" + edit + "</button>"), std::string::npos) << c.lang;
  }

  // Bob has none: the empty state.
  RawResponse page = served_.Send("GET", "/user/canned", bob_cookies_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("qd-canned-empty"), std::string::npos);
  // The empty notice must stand alone, without a row; this also shows that alice's reply is not
  // listed for bob.
  EXPECT_EQ(page.body.find("data-qd-canned-row"), std::string::npos);
}

}  // namespace
}  // namespace quendal
