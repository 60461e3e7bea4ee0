/*
 * Tests how an owner grades a visitor as a lead and how the leads page sums those grades up. The
 * first fixture posts changes to the lead endpoint and reads the row back from qd_visitors, so
 * answer and stored data can be compared. The second builds on it but writes the lead columns
 * directly, because the figures depend on grade times that lie in the past. Its tests then fetch
 * the leads data and compare counts, rates and lists with the rows they made.
 */
#include "handlers/owner/user_leads.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/agent_test_env.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::En;

constexpr const char* kKeyA = "sk_quendal_leadsaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kKeyB = "sk_quendal_leadsbbbbbbbbbbbbbbbbbbbbb";

class UserLeadsTest : public testing::AgentRoutesTest {
 protected:
  void SetUp() override {
    AgentRoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The leads routes are added to the router here, before any test sends a request to them.
    ASSERT_TRUE(RegisterUserLeadsRoutes(router_).ok());
    AddTwoOwnersAndAdmin(kKeyA, kKeyB);
    owner_cookies_ = Login(owner_, "owner_a");
    admin_cookies_ = Login(admin_, "root");
    visitor_ = AddVisitor(site_, "lead-visitor");
    other_visitor_ = AddVisitor(other_site_, "other-visitor");
  }

  http::Response Lead(int64_t visitor, const std::string& cookies, const std::string& body) {
    return Call("POST", "/api/agent/visitors/" + std::to_string(visitor) + "/lead", cookies, body);
  }

  // The lead columns of one visitor as they are in the table, read past the endpoint so that its
  // answer cannot hide a wrong write.
  struct Stored {
    int64_t level = 0;
    std::string tags_json, notes;
    int64_t updated_at = 0, updated_by = 0;
  };
  Stored Row(int64_t visitor) {
    auto row = db_->db().GetRowPrepared(
        "SELECT lead_level, tags_json, agent_notes, lead_updated_at, lead_updated_by FROM qd_visitors WHERE id = ?",
        {visitor});
    // A function that returns a value cannot use ASSERT, so a failed read is recorded here and a
    // default record is returned. The test then fails even where level 0 was expected.
    EXPECT_TRUE(row.ok() && row->has_value());
    if (!row.ok() || !row->has_value()) return {};
    const DbRow& r = **row;
    return {RowInt(r, "lead_level"), RowText(r, "tags_json"), RowText(r, "agent_notes"),
            RowInt(r, "lead_updated_at"), RowInt(r, "lead_updated_by")};
  }

  // Checks just the success flag and the message, so other keys in the body are allowed.
  static void ExpectRefused(const http::Response& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    const json body = Body(w);
    EXPECT_EQ(body["success"], false) << w.body;
    EXPECT_EQ(body["message"], message) << w.body;
  }

  std::string owner_cookies_, admin_cookies_;
  int64_t visitor_ = 0, other_visitor_ = 0;
};

TEST_F(UserLeadsTest, ChangeStoresNormalisedTagsAndAnswersTheStoredRecord) {
  // Five tags go in and two remain. " VIP " is trimmed and kept as the first spelling, "vip" and
  // "v i p" count as repeats of it, the empty one is dropped, and "a&b" loses its ampersand. The
  // notes lose their outer blanks and the markup.
  const http::Response w =
      Lead(visitor_, owner_cookies_,
           json{{"lead_level", 5}, {"tags", {" VIP ", "vip", "v i p", "", "a&b"}}, {"agent_notes", "  call <b>Monday</b> "}}
               .dump());
  ASSERT_EQ(w.status, 200) << w.body;
  const json data = Body(w)["data"];
  EXPECT_EQ(data["visitor_id"], visitor_);
  EXPECT_EQ(data["lead_level"], 5);
  EXPECT_EQ(data["lead_level_name"], "已成交");
  EXPECT_EQ(data["lead_level_color"], "#22c55e");
  EXPECT_EQ(data["tags"], json({"VIP", "ab"}));
  EXPECT_EQ(data["agent_notes"], "call Monday");
  const Stored stored = Row(visitor_);
  EXPECT_EQ(stored.tags_json, R"(["VIP","ab"])");
  EXPECT_EQ(stored.notes, "call Monday");
  EXPECT_EQ(stored.updated_by, owner_);
  EXPECT_GT(stored.updated_at, 0);
  // The time in the answer must equal the one in the row, so a caller can rely on it without
  // loading the visitor again.
  EXPECT_EQ(data["lead_updated_at"], stored.updated_at);
}

TEST_F(UserLeadsTest, FieldsAreWrittenTogetherAndNotesCut) {
  // Fills all three fields first; otherwise the clearing checked next could not be told apart from
  // columns that were never set.
  ASSERT_EQ(Lead(visitor_, owner_cookies_, json{{"lead_level", 1}, {"tags", {"x"}}, {"agent_notes", "n"}}.dump()).status,
            200);
  // A key left out clears its column.
  ASSERT_EQ(Lead(visitor_, owner_cookies_, R"({"lead_level":2})").status, 200);
  Stored stored = Row(visitor_);
  EXPECT_EQ(stored.level, 2);
  EXPECT_EQ(stored.tags_json, "[]");
  EXPECT_EQ(stored.notes, "");

  std::string long_notes;
  // The character takes three bytes in UTF-8, so a limit counted in bytes would give a different
  // result from one counted in characters.
  for (int i = 0; i < 2500; ++i) long_notes += "记";
  const http::Response w = Lead(visitor_, owner_cookies_, json{{"lead_level", 0}, {"agent_notes", long_notes}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  stored = Row(visitor_);
  EXPECT_EQ(stored.level, 0);
  // 2000 of the 2500 characters remain, which is 6000 bytes; multiplying by the size of one
  // character makes the cut fall on a character boundary.
  EXPECT_EQ(stored.notes, long_notes.substr(0, 2000 * std::string("记").size()));
  EXPECT_EQ(Body(w)["data"]["lead_level_name"], "未标记");
}

TEST_F(UserLeadsTest, RefusalsInTheirOrderLeaveTheRowAlone) {
  // Gives the row a level and a tag that none of the refused requests carries, so an unwanted
  // write would be visible at the end.
  ASSERT_EQ(Lead(visitor_, owner_cookies_, json{{"lead_level", 3}, {"tags", {"keep"}}}.dump()).status, 200);
  // Lies well above the ids handed out in this test, so no visitor has it.
  const int64_t missing = other_visitor_ + 1000;
  struct Case {
    std::string name, method;
    int64_t visitor;
    std::string cookies, body;
    int status;
    std::string message;
  };
  const std::string big = R"({"lead_level":1,"agent_notes":")" + std::string(70000, 'a') + R"("})";
  // The cases fix the order of the checks. A wrong method is refused first; then ownership, which
  // is why the broken body "{" for a foreign visitor gives 403 and not 400; then the form of the
  // body; and last the range, where 6 and -1 lie just outside the levels 0 to 5.
  const std::vector<Case> cases = {
      {"method", "GET", visitor_, owner_cookies_, "", 405, "method"},
      {"another owner's visitor", "POST", other_visitor_, owner_cookies_, R"({"lead_level":1})", 403,
       En("handlers.err_forbidden")},
      {"no id", "POST", 0, owner_cookies_, R"({"lead_level":1})", 403, En("handlers.err_forbidden")},
      {"forbidden before the body is read", "POST", other_visitor_, owner_cookies_, "{", 403,
       En("handlers.err_forbidden")},
      {"owner, visitor missing", "POST", missing, owner_cookies_, R"({"lead_level":1})", 403,
       En("handlers.err_forbidden")},
      {"administrator, visitor missing", "POST", missing, admin_cookies_, R"({"lead_level":1})", 404, "not found"},
      {"level as text", "POST", visitor_, owner_cookies_, R"({"lead_level":"2"})", 400, "invalid json"},
      {"level not whole", "POST", visitor_, owner_cookies_, R"({"lead_level":2.5})", 400, "invalid json"},
      {"tags not texts", "POST", visitor_, owner_cookies_, R"({"lead_level":1,"tags":[1]})", 400, "invalid json"},
      {"not json", "POST", visitor_, owner_cookies_, "lead_level=1", 400, "invalid json"},
      {"level 6", "POST", visitor_, owner_cookies_, R"({"lead_level":6})", 400, "invalid lead level"},
      {"level -1", "POST", visitor_, owner_cookies_, R"({"lead_level":-1})", 400, "invalid lead level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Call(c.method, "/api/agent/visitors/" + std::to_string(c.visitor) + "/lead", c.cookies, c.body),
                  c.status, c.message);
  }
  {
    // Kept out of the table because only some error status is required here, not a certain one.
    // The output is cut to 200 characters so that a failure stays readable.
    SCOPED_TRACE("body over the cap");
    const http::Response w = Lead(visitor_, owner_cookies_, big);
    EXPECT_GE(w.status, 400) << w.body.substr(0, 200);
  }
  EXPECT_EQ(Lead(visitor_, "", R"({"lead_level":1})").status, 401);
  // Read after every refusal, so a single write by one of them would show.
  EXPECT_EQ(Row(visitor_).level, 3);
  EXPECT_EQ(Row(visitor_).tags_json, R"(["keep"])");
  // A change to a missing visitor must not create the row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM qd_visitors WHERE id = ?", {missing}), 0);
  EXPECT_EQ(Row(other_visitor_).level, 0);
}

TEST_F(UserLeadsTest, AdministratorGradesAnyVisitor) {
  const http::Response w = Lead(other_visitor_, admin_cookies_, json{{"lead_level", 4}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Row(other_visitor_).level, 4);
  // The record names the account that made the change, here the administrator, and not the owner
  // of the visitor's site.
  EXPECT_EQ(Row(other_visitor_).updated_by, admin_);
}

// Adds the leads data to the fixture: Graded makes rows, Data fetches the answer, and Counts
// reduces a distribution to plain numbers.
class UserLeadsDataTest : public UserLeadsTest {
 protected:
  // A new visitor of `site` with its lead columns set directly.
  int64_t Graded(int64_t site, int level, int64_t at, const std::string& tags_json = "[]",
                 const std::string& notes = "") {
    // The counter gives each visitor of a test its own token.
    const int64_t id = AddVisitor(site, "g" + std::to_string(++graded_));
    EXPECT_TRUE(db_->db()
                    .UpdatePrepared("UPDATE qd_visitors SET lead_level = ?, tags_json = ?, agent_notes = ?,"
                                    " lead_updated_at = ? WHERE id = ?",
                                    {level, tags_json, notes, at, id})
                    .ok());
    return id;
  }
  // Empty cookies mean the owner, so this helper cannot send a request without a login. It also
  // expects success; refusals have to use Call directly.
  json Data(const std::string& query, const std::string& cookies = "") {
    const http::Response w = Call("GET", "/api/user/leads/data" + query, cookies.empty() ? owner_cookies_ : cookies);
    EXPECT_EQ(w.status, 200) << w.body;
    const json body = Body(w);
    EXPECT_EQ(body["success"], true) << w.body;
    return body["data"];
  }
  // Keeps the order of the entries, so the position in the result is the lead level.
  static std::vector<int64_t> Counts(const json& distribution) {
    std::vector<int64_t> out;
    for (const json& e : distribution) out.push_back(e["count"].get<int64_t>());
    return out;
  }
  int graded_ = 0;
};

TEST_F(UserLeadsDataTest, FiguresOfThePeriod) {
  const int64_t now = std::time(nullptr);
  for (int i = 0; i < 3; ++i) Graded(site_, 5, now, R"(["VIP","企业客户"])");
  // An hour ago can already be the previous day, which is why the daily counts are added up below
  // instead of being compared day by day.
  for (int i = 0; i < 5; ++i) Graded(site_, 2, now - 3600, R"(["vip"])");
  Graded(site_, 0, now);                                  // cleared in the period: level 0 only
  Graded(site_, 4, now - 20 * 86400, R"(["old"])");       // outside the 7 days
  Graded(other_site_, 5, now, R"(["foreign"])");          // another owner's
  const std::string long_notes = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "备";
    return s;
  }();
  // Shares its grade time with the three level 5 rows, so the time alone cannot put it first in
  // the list; it is also the last row inserted.
  const int64_t latest = Graded(site_, 1, now, R"([])", long_notes);

  const json data = Data("");
  EXPECT_EQ(data["days"], 7);
  EXPECT_EQ(data["site_id"], 0);
  // By level: one cleared, one with long notes, five at level 2 and three at level 5. That makes
  // ten rows, but the nine in total_tagged leave out level 0.
  EXPECT_EQ(Counts(data["level_distribution"]), (std::vector<int64_t>{1, 1, 5, 0, 0, 3}));
  EXPECT_EQ(data["level_distribution"][0]["name"], En("handlers.leads.unmarked"));
  EXPECT_EQ(data["level_distribution"][0]["color"], "#94a3b8");
  EXPECT_EQ(data["level_distribution"][5]["name"], "已成交");
  const json summary = data["summary"];
  EXPECT_EQ(summary["total_tagged"], 9);
  EXPECT_EQ(summary["converted"], 3);
  EXPECT_DOUBLE_EQ(summary["convert_rate"].get<double>(), 3 * 100.0 / 9);
  // "VIP", "企业客户" and "vip" make three, since case is not folded here as it is when tags are
  // saved.
  EXPECT_EQ(summary["tag_types"], 3);
  EXPECT_EQ(summary["recent_updates"], 9);
  // Exact texts count apart, most used first.
  EXPECT_EQ(data["tag_top"][0], json({{"tag", "vip"}, {"count", 5}}));
  ASSERT_EQ(data["visitors"].size(), 9u);
  const json first = data["visitors"][0];
  EXPECT_EQ(first["id"], latest);
  EXPECT_EQ(first["name"], En("handlers.leads.visitor_prefix") + std::to_string(latest));
  // The notes have 130 characters; the list shows the first 120 and an ellipsis.
  std::string preview;
  for (int i = 0; i < 120; ++i) preview += "备";
  EXPECT_EQ(first["agent_notes"], preview + "…");
  // Days without a grade have an entry too: the rows fall on two days at most, yet there are seven
  // entries.
  ASSERT_EQ(data["daily_tagged"].size(), 7u);
  int64_t daily = 0;
  for (const json& d : data["daily_tagged"]) daily += d["count"].get<int64_t>();
  EXPECT_EQ(daily, 9);
  EXPECT_EQ(data["lead_levels"].size(), 5u);

  // A period of 90 days becomes 30, while 14 further down becomes 7. The level narrows only the
  // visitor list to 3; the summary still counts all levels, 9 plus the grade from 20 days ago.
  const json level_five = Data("?lead_level=5&days=90");
  EXPECT_EQ(level_five["days"], 30);
  EXPECT_EQ(level_five["daily_tagged"].size(), 30u);
  EXPECT_EQ(level_five["visitors"].size(), 3u);
  EXPECT_EQ(level_five["summary"]["total_tagged"], 10);  // the old grade is in the 30 days
  EXPECT_EQ(Data("?days=14")["days"], 7);
}

TEST_F(UserLeadsDataTest, ConvertRateIsUnroundedAndAbsentWithoutGrades) {
  // With no grades there is nothing to divide by, so the key is left out instead of showing 0.
  EXPECT_FALSE(Data("")["summary"].contains("convert_rate"));
  const int64_t now = std::time(nullptr);
  for (int i = 0; i < 3; ++i) Graded(site_, 5, now);
  for (int i = 0; i < 5; ++i) Graded(site_, 3, now);
  // Three of eight is 37.5, which a rate rounded to whole numbers would miss and which a double
  // holds exactly.
  EXPECT_EQ(Data("?site_id=" + std::to_string(site_))["summary"]["convert_rate"], 37.5);
}

TEST_F(UserLeadsDataTest, SiteFilter) {
  const int64_t now = std::time(nullptr);
  Graded(site_, 2, now);
  const int64_t deleted = AddSite(owner_, "sk_quendal_leadsdddddddddddddddddddddd", "[]", "", 0);
  Graded(deleted, 2, now);
  EXPECT_EQ(Data("")["summary"]["total_tagged"], 2);  // deleted sites included
  EXPECT_EQ(Data("?site_id=" + std::to_string(site_))["summary"]["total_tagged"], 1);
  // A deleted site counts in the unfiltered total, but asking for it by id is refused just like
  // another owner's site.
  for (const int64_t foreign : {other_site_, deleted}) {
    SCOPED_TRACE(foreign);
    const http::Response w = Call("GET", "/api/user/leads/data?site_id=" + std::to_string(foreign), owner_cookies_);
    EXPECT_EQ(w.status, 401) << w.body;
    EXPECT_EQ(Body(w)["message"], En("handlers.leads.site_forbidden"));
  }
  // The administrator sees only their own sites here.
  EXPECT_EQ(Data("", admin_cookies_)["summary"]["total_tagged"], 0);
}

}  // namespace
}  // namespace quendal
