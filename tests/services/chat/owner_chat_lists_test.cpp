// The owner's session list, session page and visitor list, built from a real
// database: filters, order, annotations, summaries, and the number of
// statements a page costs whatever its number of rows.
#include "services/chat/owner_chat_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "infra/db/row_reader.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_types.h"
#include "services/chat_test_env.h"
#include "services/visitors/visitor_events.h"
#include "support/counting_database.h"
#include "support/failing_database.h"

namespace quendal {
namespace {

using nlohmann::json;

// Spaces around the number and a leading plus are accepted, so " 2 " filters by closed. Whatever
// is not wholly a number from 0 to 2, including one too large for 64 bits, means no filter and
// raises no error.
TEST(OwnerSessionStatusFilter, OnlyAStatusOfTheSessionScaleFilters) {
  const struct {
    const char* raw;
    int64_t want;
  } cases[] = {
      {"0", SessionStatusQueued}, {"1", SessionStatusActive}, {" 2 ", SessionStatusClosed}, {"+1", SessionStatusActive},
      {"", kNoSessionStatusFilter}, {"  ", kNoSessionStatusFilter}, {"3", kNoSessionStatusFilter},
      {"x", kNoSessionStatusFilter}, {"-1", kNoSessionStatusFilter}, {"1x", kNoSessionStatusFilter},
      {"99999999999999999999", kNoSessionStatusFilter}, {"-", kNoSessionStatusFilter},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOwnerSessionStatusFilter(c.raw), c.want) << "'" << c.raw << "'";
}

// Two owners on a real database, with helpers that write rows directly so each test picks the
// times its order depends on. The request locale is held at English during a test, so that T() in
// an expectation and in the code under test give the same text.
class OwnerListsTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    english_ = std::make_unique<ScopedRequestLocale>("en");
    owner_ = AddUser("owner");
    other_ = AddUser("other");
  }
  void TearDown() override {
    // Undone in the reverse order of set-up: the locale goes before the base fixture is torn down.
    english_.reset();
    ChatDbTest::TearDown();
  }

  // The creation time is fixed at 100 and only the update time varies, so a list in the expected
  // order must have been sorted by update. The fixed source address is what the "/cart"
  // expectation rests on.
  int64_t Session(int64_t site, int64_t visitor, int status, int64_t updated, const std::string& referrer = "") {
    return Insert(
        "INSERT INTO qd_sessions (site_id, visitor_id, status, source_url, referrer, created_at, updated_at)"
        " VALUES (?, ?, ?, 'https://shop.example/cart', ?, 100, ?)",
        {site, visitor, status, referrer, updated});
  }
  int64_t Visitor(int64_t site, const std::string& token, int64_t last_seen, const std::string& device = "",
                  int lead = 0, int visits = 1) {
    return Insert(
        "INSERT INTO qd_visitors (site_id, visitor_token, device_type, lead_level, visit_count, first_seen_at,"
        " last_seen_at) VALUES (?, ?, ?, ?, ?, 0, ?)",
        {site, token, device, lead, visits, last_seen});
  }
  // All messages get the same time, 5. Where a test expects a certain first or last message, the
  // order of insertion has to settle it.
  void Message(int64_t session, int64_t sender, const std::string& content, const std::string& kind = "text") {
    Insert("INSERT INTO qd_messages (session_id, sender_type, msg_type, content, created_at) VALUES (?, ?, ?, ?, 5)",
           {session, sender, kind, content});
  }

  // Keeps the order of the rows, so comparing the result checks sorting as well as filtering. A
  // row without an id becomes 0 and fails the comparison without throwing.
  static std::vector<int64_t> Ids(const json& rows) {
    std::vector<int64_t> ids;
    for (const json& row : rows) ids.push_back(row.value("id", int64_t{0}));
    return ids;
  }

  std::unique_ptr<ScopedRequestLocale> english_;
  int64_t owner_ = 0, other_ = 0;
};

TEST_F(OwnerListsTest, SessionListFiltersBySiteAndStatusAndIgnoresForeignSites) {
  const int64_t a = AddSite(owner_, "a");
  const int64_t b = AddSite(owner_, "b");
  const int64_t gone = AddSite(owner_, "gone", "[]", "", 0);  // deleted
  const int64_t foreign = AddSite(other_, "f");
  const int64_t va = Visitor(a, "ta", 1);
  const int64_t queued_a = Session(a, va, 0, 40);
  const int64_t closed_a = Session(a, va, 2, 30);
  const int64_t active_b = Session(b, Visitor(b, "tb", 1), 1, 50);
  const int64_t closed_gone = Session(gone, Visitor(gone, "tg", 1), 2, 20);
  // With 60 this is the newest session of all, so it would head the unfiltered list if another
  // owner's rows slipped in.
  Session(foreign, Visitor(foreign, "tf", 1), 0, 60);

  const struct {
    int64_t site_id;
    int64_t status;
    std::vector<int64_t> want;
    // The site the page reports as selected: the requested id if it is an active site of this
    // owner, otherwise 0.
    int64_t site_in_force;
  } cases[] = {
      // Newest update first; sessions of a deleted site stay listed.
      {0, kNoSessionStatusFilter, {active_b, queued_a, closed_a, closed_gone}, 0},
      {a, kNoSessionStatusFilter, {queued_a, closed_a}, a},
      {a, SessionStatusClosed, {closed_a}, a},
      {0, SessionStatusQueued, {queued_a}, 0},
      // Another owner's site, a deleted site and a missing one show every site.
      {foreign, kNoSessionStatusFilter, {active_b, queued_a, closed_a, closed_gone}, 0},
      {gone, SessionStatusClosed, {closed_a, closed_gone}, 0},
      {999999, kNoSessionStatusFilter, {active_b, queued_a, closed_a, closed_gone}, 0},
  };
  for (const auto& c : cases) {
    const json data = BuildUserSessionsData(db(), {.owner_id = owner_, .site_id = c.site_id, .status = c.status});
    EXPECT_EQ(Ids(data["Sessions"]), c.want) << "site " << c.site_id << " status " << c.status;
    EXPECT_EQ(data["SiteID"], c.site_in_force) << "site " << c.site_id;
    // A refused site drops only the site filter. Asking for the deleted site with status closed
    // still lists just closed sessions, from both of the owner's sites that have one, and the
    // status is reported back as asked.
    EXPECT_EQ(data["StatusFilter"], c.status);
    EXPECT_EQ(data["ActiveNav"], "sessions");
  }
  // The selector lists the owner's active sites only.
  const json data = BuildUserSessionsData(db(), {.owner_id = owner_});
  // A set, because which sites are offered matters here and their order does not.
  std::set<int64_t> sites;
  for (const json& s : data["Sites"]) sites.insert(s.value("id", int64_t{0}));
  EXPECT_EQ(sites, (std::set<int64_t>{a, b}));
}

TEST_F(OwnerListsTest, SessionRowsCarryTheirAnnotationsAndTheSummaryCountsTheListedRows) {
  const int64_t site = AddSite(owner_, "s");
  const int64_t v = Visitor(site, "secret-token", 1);
  const int64_t s1 = Session(site, v, 0, 10);
  Session(site, v, 1, 20);
  Session(site, v, 2, 30);
  Session(site, v, 2, 40);
  Session(site, v, 7, 50);  // an unknown status counts only in total
  Message(s1, SenderVisitor, "first");
  Message(s1, SenderAgent, "the answer");

  const json data = BuildUserSessionsData(db(), {.owner_id = owner_});
  // The five rows have statuses 0, 1, 2, 2 and 7, so the named counts add up to 4 while the total
  // is 5.
  EXPECT_EQ(data["Summary"], (json{{"total", 5}, {"queued", 1}, {"active", 1}, {"closed", 2}}));
  // s1 has the oldest update time, 10, so it comes last in a list that runs from newest to oldest.
  const json& row = data["Sessions"].back();
  ASSERT_EQ(row["id"], s1);
  EXPECT_EQ(row["msg_count"], 2);
  EXPECT_EQ(row["last_msg_preview"], "the answer");
  EXPECT_EQ(row["last_msg_sender_label"], T("handlers.session.role.agent"));
  EXPECT_EQ(row["visitor_label"], T("handlers.leads.visitor_prefix") + std::to_string(v));
  EXPECT_EQ(row["source_url_short"], "/cart");
  EXPECT_FALSE(row.value("session_ref", std::string()).empty());
  EXPECT_FALSE(row.contains("visitor_token"));
  // Searching the whole serialized page finds the token under whatever key it might appear, which
  // the check for one key name cannot do.
  EXPECT_EQ(data.dump().find("secret-token"), std::string::npos);
}

TEST_F(OwnerListsTest, ListsStopAtAHundredRows) {
  const int64_t site = AddSite(owner_, "s");
  // Writes five rows more than the limit, with times rising from 1. The newest must be first and
  // the five oldest must fall off the end.
  for (int i = 0; i < kUserListRows + 5; ++i) {
    const int64_t v = Visitor(site, "t" + std::to_string(i), i + 1);
    Session(site, v, 1, i + 1);
  }
  const json sessions = BuildUserSessionsData(db(), {.owner_id = owner_});
  EXPECT_EQ(sessions["Sessions"].size(), static_cast<std::size_t>(kUserListRows));
  // The summary counts the rows on the page, not those in the table, so it stops at the limit as
  // well.
  EXPECT_EQ(sessions["Summary"]["total"], kUserListRows);
  EXPECT_EQ(sessions["Sessions"].front()["updated_at"], kUserListRows + 5) << "the newest first";
  const json visitors = BuildUserVisitorsData(db(), {.owner_id = owner_});
  EXPECT_EQ(visitors["Visitors"].size(), static_cast<std::size_t>(kUserListRows));
  EXPECT_EQ(visitors["Visitors"].front()["last_seen_at"], kUserListRows + 5) << "the most recently seen first";
}

TEST_F(OwnerListsTest, VisitorListFiltersAnnotatesAndSummarises) {
  const int64_t a = AddSite(owner_, "a");
  const int64_t gone = AddSite(owner_, "gone", "[]", "", 0);
  const int64_t foreign = AddSite(other_, "f");
  const int64_t named = Visitor(a, "tok-named", 30, "mobile", 5, 3);
  // Insert serves here just to run a statement with parameters; its result is not used. The padded
  // name, repeated tag and overlong notes each set up one of the clean-up steps checked below.
  Insert("UPDATE qd_visitors SET name = '  Ann  ', tags_json = '[\"VIP\",\"vip\",\"需回访\"]', agent_notes = ?,"
         " landing_url = 'https://shop.example/', first_seen_at = 100, ip_last = '203.0.113.77',"
         " ip_country = 'Germany', ip_country_code = 'DE' WHERE id = ?",
         {"  " + std::string(60, 'n') + "  ", named});
  const int64_t bot = Visitor(a, "tok-bot", 20, "bot", 0, 4);
  const int64_t bare = Visitor(gone, "tok-bare", 10, "", 0, 0);
  Visitor(foreign, "tok-foreign", 40);

  json data = BuildUserVisitorsData(db(), {.owner_id = owner_});
  EXPECT_EQ(data["ActiveNav"], "visitors");
  EXPECT_EQ(Ids(data["Visitors"]), (std::vector<int64_t>{named, bot, bare})) << "deleted sites' visitors listed";
  // Visits add up to 3 + 4 + 0 = 7. The foreign visitor has the default single visit, so counting
  // it would give 8, and its time of 40 would put it first in the list.
  EXPECT_EQ(data["Summary"], (json{{"total", 3}, {"tagged", 1}, {"mobile", 1}, {"visits", 7}}));

  const json& ann = data["Visitors"][0];
  EXPECT_EQ(ann["visitor_label"], "Ann");
  EXPECT_EQ(ann["site_name"], "Site a");
  // Level and device names stay Chinese although the request locale is English, unlike the visitor
  // label and sender role, which go through T().
  EXPECT_EQ(ann["lead_level_name"], "已成交");
  EXPECT_EQ(ann["lead_level_color"], "#22c55e");
  // Tags are compared without regard to case and the first spelling wins, so "vip" is dropped
  // after "VIP".
  EXPECT_EQ(ann["tags"], (json{"VIP", "需回访"}));
  EXPECT_EQ(ann["device_label"], "手机");
  EXPECT_EQ(ann["landing_url_short"], "https://shop.example/") << "a path of only / keeps the whole address";
  // The notes are trimmed before they are cut. Otherwise the two leading spaces would take up part
  // of the allowed length and the expected run of n would be shorter.
  EXPECT_EQ(ann["agent_notes_short"], std::string(kVisitorNotesShortChars, 'n') + "…");
  EXPECT_FALSE(ann.value("first_seen_at_text", std::string()).empty());
  // Asserts only that the full address is not shown, leaving the form of the mask open.
  EXPECT_NE(ann.value("ip_last_masked", std::string()), "203.0.113.77");
  EXPECT_FALSE(ann.value("geo_label", std::string()).empty());
  EXPECT_FALSE(ann.contains("visitor_token"));

  const json& b = data["Visitors"][1];
  // A device type without a label of its own is shown as stored, while an empty one gets the label
  // for unknown, as the third visitor shows.
  EXPECT_EQ(b["device_label"], "bot");
  EXPECT_EQ(b["visitor_label"], T("handlers.leads.visitor_prefix") + std::to_string(bot));
  EXPECT_EQ(b["lead_level_name"], "未标记");
  EXPECT_EQ(b["tags"], json::array());
  EXPECT_FALSE(b.contains("agent_notes_short"));
  EXPECT_FALSE(b.contains("first_seen_at_text")) << "no time text for a first sighting of 0";
  EXPECT_EQ(data["Visitors"][2]["device_label"], "未知");
  // The tokens in this test all start with "tok-", so one search covers the three listed visitors
  // and the foreign one.
  EXPECT_EQ(data.dump().find("tok-"), std::string::npos) << "no visitor token reaches the page";

  data = BuildUserVisitorsData(db(), {.owner_id = owner_, .site_id = a});
  EXPECT_EQ(Ids(data["Visitors"]), (std::vector<int64_t>{named, bot}));
  EXPECT_EQ(data["SiteID"], a);
  data = BuildUserVisitorsData(db(), {.owner_id = owner_, .site_id = foreign});
  EXPECT_EQ(data["SiteID"], 0) << "another owner's site is ignored";
  EXPECT_EQ(data["Visitors"].size(), 3u);
}

TEST_F(OwnerListsTest, SessionPageShowsTheNamedVisitorTheVisitorsReferrerEveryMessageAndTheTrail) {
  const int64_t site = AddSite(owner_, "s");
  const int64_t v = Visitor(site, "tok", 1);
  Insert("UPDATE qd_visitors SET name = ' Ann Lee ', referrer = 'https://search.example/?q=shoes',"
         " ip_last = '198.51.100.23' WHERE id = ?",
         {v});
  // This referrer differs from the visitor's so that the page data reveals which of the two was
  // used.
  const int64_t session = Session(site, v, 2, 9, "https://session-referrer.example/");
  // More messages than a page of the chat API holds: the page shows all.
  for (int i = 0; i < kMessagePageRows + 3; ++i) Message(session, SenderVisitor, "m" + std::to_string(i));
  // An image message stores its attachment as JSON in the content column. The page data must offer
  // the name and address as separate fields.
  Message(session, SenderVisitor,
          "{\"url\":\"/uploads/2026/01/0123456789abcdef0123456789abcdef.png\",\"name\":\"shot.png\",\"size\":3,"
          "\"mime\":\"image/png\"}",
          "image");
  // Writes five events more than the page shows, each a second later than the one before, so the
  // first one listed must be the last one written.
  for (int i = 0; i < kSessionPageEvents + 5; ++i) {
    ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = v,
                                          .site_id = site,
                                          .event_type = "page_view",
                                          .url = "https://shop.example/p" + std::to_string(i),
                                          .title = "Page " + std::to_string(i),
                                          .created_at = 1000 + i})
                    .ok());
  }

  Result<std::optional<DbRow>> row = LoadSessionWithVisitorAndSite(db(), session);
  // The result has two layers: the query may fail, or it may succeed and find no session. Both
  // have to be ruled out before the double dereference below.
  ASSERT_TRUE(row.ok() && row->has_value());
  const json data = BuildUserSessionDetailData(db(), **row, session, owner_, "en");
  const json& s = data["Session"];
  EXPECT_EQ(data["ActiveNav"], "sessions");
  EXPECT_EQ(s["id"], session) << "the session's id, not the visitor's";
  EXPECT_EQ(s["visitor_label"], "Ann Lee") << "a named visitor is shown by name";
  EXPECT_EQ(s["referrer"], "https://search.example/?q=shoes") << "the visitor's referrer replaces the session's";
  EXPECT_EQ(s["site_name"], "Site s");
  EXPECT_EQ(s["user_id"], owner_);
  EXPECT_FALSE(s.value("session_ref", std::string()).empty());
  EXPECT_NE(s.value("ip_last_masked", std::string()), "198.51.100.23");
  EXPECT_FALSE(s.contains("visitor_token"));

  // kMessagePageRows + 3 text messages and the image make kMessagePageRows + 4, which a reader
  // limited to one page of the chat API would cut short.
  ASSERT_EQ(data["Messages"].size(), static_cast<std::size_t>(kMessagePageRows + 4));
  EXPECT_EQ(data["Messages"][0]["content"], "m0");
  const json& image = data["Messages"].back();
  EXPECT_EQ(image["attachment_name"], "shot.png");
  EXPECT_NE(image.value("attachment_url", std::string()).find("/uploads/2026/01/"), std::string::npos);

  ASSERT_EQ(data["Events"].size(), static_cast<std::size_t>(kSessionPageEvents));
  EXPECT_EQ(data["Events"][0]["title"], "Page " + std::to_string(kSessionPageEvents + 4)) << "newest first";

  // Without a name the label is the visitor's number.
  Insert("UPDATE qd_visitors SET name = '   ' WHERE id = ?", {v});
  // The builder takes the visitor's name from the row it is given, so the row must be read again
  // for the blank name to show.
  row = LoadSessionWithVisitorAndSite(db(), session);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(BuildUserSessionDetailData(db(), **row, session, owner_, "en")["Session"]["visitor_label"],
            T("handlers.leads.visitor_prefix") + std::to_string(v));
}

// Guards against a query per row. Each builder runs once on a small data set and once on a full
// one, and the number of statements must be equal, since a single look-up inside a loop would make
// the second count grow with the rows.
TEST_F(OwnerListsTest, APageCostsTheSameStatementsForOneRowAndForAHundred) {
  const int64_t few = AddSite(owner_, "few");
  const int64_t many = AddSite(owner_, "many");
  // The token includes the site's id, so the two sites do not share tokens. Each session gets two
  // messages, because a preview or count fetched session by session would otherwise have little to
  // fetch.
  auto fill = [&](int64_t site, int n) {
    for (int i = 0; i < n; ++i) {
      const int64_t v = Visitor(site, std::to_string(site) + "-" + std::to_string(i), i + 1, "mobile", 1 + i % 5);
      const int64_t s = Session(site, v, i % 3, i + 1);
      Message(s, SenderVisitor, "hello");
      Message(s, SenderAgent, "hi");
    }
  };
  fill(few, 1);
  fill(many, kUserListRows);

  // Counts only what is sent through this wrapper. Preparation and checks go straight to db() and
  // do not disturb the numbers.
  testing::CountingDatabase counted(db());
  auto sessions_cost = [&](int64_t site) {
    // The counter accumulates, so it is cleared before each build to measure that page alone.
    counted.Reset();
    const json data = BuildUserSessionsData(counted, {.owner_id = owner_, .site_id = site});
    // An empty page would be cheap for the wrong reason and make the comparison meaningless.
    EXPECT_FALSE(data["Sessions"].empty());
    return counted.statements();
  };
  auto visitors_cost = [&](int64_t site) {
    counted.Reset();
    const json data = BuildUserVisitorsData(counted, {.owner_id = owner_, .site_id = site});
    EXPECT_FALSE(data["Visitors"].empty());
    return counted.statements();
  };
  const int64_t one_session = sessions_cost(few);
  const int64_t hundred_sessions = sessions_cost(many);
  EXPECT_EQ(BuildUserSessionsData(db(), {.owner_id = owner_, .site_id = many})["Sessions"].size(),
            static_cast<std::size_t>(kUserListRows));
  EXPECT_EQ(hundred_sessions, one_session) << "no statement per session row";
  // The site check, the list and the site selector.
  EXPECT_LE(one_session, 3);
  const int64_t one_visitor = visitors_cost(few);
  EXPECT_EQ(visitors_cost(many), one_visitor) << "no statement per visitor row";
  EXPECT_LE(one_visitor, 3);

  // The session page: every message and the trail, whatever their number.
  auto detail_cost = [&](int64_t site) {
    Result<std::vector<DbRow>> rows =
        db().GetAllPrepared("SELECT id FROM qd_sessions WHERE site_id = ? LIMIT 1", {site});
    // ASSERT macros return void and cannot be used in a lambda that returns a number. The checks
    // therefore only record a failure, and the code goes on with session 0 or an empty row so that
    // nothing missing is dereferenced.
    EXPECT_TRUE(rows.ok() && !rows->empty());
    const int64_t session = rows.ok() && !rows->empty() ? RowInt(rows->front(), "id") : 0;
    Result<std::optional<DbRow>> row = LoadSessionWithVisitorAndSite(db(), session);
    EXPECT_TRUE(row.ok() && row->has_value());
    counted.Reset();
    (void)BuildUserSessionDetailData(counted, row.ok() && row->has_value() ? **row : DbRow{}, session, owner_, "en");
    return counted.statements();
  };
  Result<std::vector<DbRow>> lone = db().GetAllPrepared("SELECT visitor_id FROM qd_sessions WHERE site_id = ?", {few});
  ASSERT_TRUE(lone.ok() && lone->size() == 1);
  // Gives the short chat one event, so that both measured pages have a trail to load and the
  // comparison is not between an empty trail and a full one.
  ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = RowInt(lone->front(), "visitor_id"), .site_id = few,
                                        .url = "https://shop.example/", .created_at = 5})
                  .ok());
  const int64_t short_chat = detail_cost(few);
  Result<std::vector<DbRow>> first =
      db().GetAllPrepared("SELECT id, visitor_id FROM qd_sessions WHERE site_id = ? LIMIT 1", {many});
  ASSERT_TRUE(first.ok() && !first->empty());
  // Adds kUserListRows messages to the two already there and as many events, so a statement per
  // item would far exceed the short chat's count.
  for (int i = 0; i < kUserListRows; ++i) {
    Message(RowInt(first->front(), "id"), SenderVisitor, "more");
    ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = RowInt(first->front(), "visitor_id"), .site_id = many,
                                          .url = "https://shop.example/", .created_at = 10 + i})
                    .ok());
  }
  EXPECT_EQ(detail_cost(many), short_chat) << "no statement per message or event";
}

TEST_F(OwnerListsTest, AFailedDatabaseLeavesEveryListEmpty) {
  testing::FailingDatabase down;
  // The site and status are set on purpose: with the database down the site cannot be confirmed as
  // the owner's, so SiteID falls back to 0 as it does for a foreign site.
  const json sessions = BuildUserSessionsData(down, {.owner_id = owner_, .site_id = 5, .status = 1});
  // Lists must be empty arrays, not null or absent, so code that walks over them needs no separate
  // case for a failure.
  EXPECT_EQ(sessions["Sessions"], json::array());
  EXPECT_EQ(sessions["Sites"], json::array());
  EXPECT_EQ(sessions["SiteID"], 0);
  EXPECT_EQ(sessions["Summary"]["total"], 0);
  const json visitors = BuildUserVisitorsData(down, {.owner_id = owner_});
  EXPECT_EQ(visitors["Visitors"], json::array());
  // Built by hand because nothing can be loaded. The label still comes out as "Ann", which shows
  // that it is taken from the row passed in and needs no query.
  DbRow row = {{"visitor_id", DbValue(int64_t{3})}, {"name", DbValue(std::string("Ann"))}};
  const json detail = BuildUserSessionDetailData(down, row, 7, owner_, "en");
  EXPECT_EQ(detail["Messages"], json::array());
  EXPECT_EQ(detail["Events"], json::array());
  EXPECT_EQ(detail["Session"]["visitor_label"], "Ann");
}

}  // namespace
}  // namespace quendal
