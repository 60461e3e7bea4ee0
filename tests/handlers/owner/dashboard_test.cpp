// The owner's dashboard: its page data (services/sites/owner_dashboard) built
// from a real database at a fixed time, and the page served behind the real
// login.
#include "handlers/owner/dashboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handlers/served_router.h"
#include "services/sites/owner_dashboard.h"
#include "support/failing_database.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/chat_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/sites/site_payload.h"
#include "services/pages/templates.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::Fetch;
using testing::RawResponse;
using testing::RepoRoot;

// The builder and WidgetSeenRecently take the current time as an argument, so a test can place
// rows one second to either side of a window edge. With these two constants the edge lies at
// 1750000000 - 86400 = 1749913600.
constexpr int64_t kNow = 1750000000;
constexpr int64_t kDay = 86400;

// The chat test environment in English, with two owners on the default
// site quota (max_sites 0); the rows of a test come from the helpers below.
class DashboardTest : public testing::ChatDbTest {
 protected:
  // A skip or fatal failure in the base SetUp only ends that function, not this one, so the state
  // has to be checked again before the first insert touches the database.
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Held as a member so that the locale lasts through the test body, where expectations call T()
    // for texts the builder also produced. TearDown drops it before the base environment is taken
    // down.
    english_ = std::make_unique<ScopedRequestLocale>("en");
    owner_ = {AddUser("owner", 0), "owner", "", 2};
    other_ = {AddUser("other", 0), "other", "", 2};
  }
  void TearDown() override {
    english_.reset();
    ChatDbTest::TearDown();
  }

  // A max_sites of 0 or below makes the page data show the default quota of 5, so the two users of
  // SetUp have no quota of their own.
  int64_t AddUser(const std::string& name, int64_t max_sites) {
    return Insert("INSERT INTO qd_users (username, password, status, max_sites, created_at) VALUES (?, 'x', 1, ?, 1)",
                  {name, max_sites});
  }
  // Status 1 is an active site and 0 a deleted one. The secret and the bot token are fixed texts,
  // so a leak into a page can be searched for; notify_config is filled in for each site for the
  // same reason.
  int64_t AddSite(int64_t user, int status = 1, int64_t updated = 1, int64_t last_seen = 0,
                  const std::string& widget_config = "") {
    // The counter runs over the sites of both owners, so names and keys follow creation order: the
    // first site of a test is "site 1" with "key1", the seventh has "key7". Expectations rely on
    // this, so an extra AddSite placed earlier shifts them.
    const int64_t n = ++sites_made_;
    return Insert(
        "INSERT INTO qd_sites (user_id, site_key, site_secret, name, status, widget_config, notify_config,"
        " widget_last_seen_at, created_at, updated_at) VALUES (?, ?, 'the-secret', ?, ?, ?,"
        " '{\"telegram\":{\"bot_token\":\"123:abc\"}}', ?, 1, ?)",
        {user, "key" + std::to_string(n), "site " + std::to_string(n), status, widget_config, last_seen, updated});
  }
  // Numbered like the sites: the first visitor of a test has the token "token1" and the name
  // "visitor 1". A lead level above 0 makes the visitor count as tagged.
  int64_t AddVisitor(int64_t site, int64_t first_seen = 1, int lead = 0) {
    const int64_t n = ++visitors_made_;
    return Insert(
        "INSERT INTO qd_visitors (site_id, visitor_token, name, first_seen_at, lead_level) VALUES (?, ?, ?, ?, ?)",
        {site, "token" + std::to_string(n), "visitor " + std::to_string(n), first_seen, lead});
  }
  // Status 0 is queued, 1 active and 2 closed. Note the order of the arguments: the update time
  // comes before the creation time, the reverse of the column order in the INSERT. The update time
  // drives sorting, the creation time the daily count.
  int64_t AddSession(int64_t site, int status, int64_t updated, int64_t created = 1, int64_t visitor = 0,
                     int64_t agent = 0) {
    return Insert(
        "INSERT INTO qd_sessions (site_id, visitor_id, agent_id, status, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        {site, visitor, agent, status, created, updated});
  }
  void AddMessage(int64_t session, int64_t created) {
    Insert("INSERT INTO qd_messages (session_id, sender_type, content, created_at) VALUES (?, 1, 'hi', ?)",
           {session, created});
  }

  // Runs the queries anew on each call, so a test can change rows between two calls and see the
  // effect.
  json Build() { return BuildUserDashboardData(db_->db(), owner_.id, owner_.username, kNow); }

  static std::vector<int64_t> Ids(const json& rows) {
    std::vector<int64_t> ids;
    // A row without an id turns into 0, so it shows up as a mismatch in the compared list and not
    // as an exception.
    for (const json& row : rows) ids.push_back(row.value("id", int64_t{0}));
    return ids;
  }

  std::unique_ptr<ScopedRequestLocale> english_;
  SessionUser owner_, other_;
  // GoogleTest builds a new fixture object for each test, so both counters start at 0 every time
  // and the generated names are predictable.
  int sites_made_ = 0, visitors_made_ = 0;
};

// The window slides with the clock. The last UTC midnight before kNow is 1749945600, while the
// inside time is 1749913601, on the calendar day before. A count by UTC calendar day would give 0
// where this test expects 1.
TEST_F(DashboardTest, TodayIsTheLast86400SecondsWhateverTheCalendarDay) {
  const int64_t site = AddSite(owner_.id);
  const int64_t inside = kNow - kDay + 1;
  const int64_t outside = kNow - kDay - 1;
  AddVisitor(site, inside);
  AddVisitor(site, outside);
  const int64_t fresh = AddSession(site, 2, inside, inside);
  const int64_t old = AddSession(site, 2, outside, outside);
  AddMessage(fresh, inside);
  AddMessage(old, outside);
  AddMessage(old, inside);  // a new message of an old session counts

  const json data = Build();
  EXPECT_EQ(data["SessionToday"], 1);
  EXPECT_EQ(data["VisitorToday"], 1);
  EXPECT_EQ(data["MessageToday"], 2);
}

// Sessions, visitors, messages and leads of a deleted site still count, whereas the site itself
// leaves SiteCount, ConnectedSites and the site list. The other owner's rows are given current
// times and matching statuses, so a query that forgot the owner would return larger figures.
TEST_F(DashboardTest, FiguresBelongToTheOwnersSitesWhateverTheirStatus) {
  const int64_t live = AddSite(owner_.id, 1, 10, kNow - 60);
  const int64_t deleted = AddSite(owner_.id, 0, 20, kNow - 60);  // connected, but deleted
  const int64_t foreign = AddSite(other_.id, 1, 30, kNow - 60);

  const int64_t queued_deleted = AddSession(deleted, 0, 100, kNow);
  const int64_t active = AddSession(live, 1, 300, kNow);
  const int64_t closed = AddSession(live, 2, 400, kNow);
  const int64_t expired = AddSession(live, 3, 500, kNow);  // a status outside 0..2 sorts last
  AddSession(foreign, 0, 900, kNow);
  AddSession(foreign, 1, 900, kNow);
  AddVisitor(live, kNow, 1);
  AddVisitor(deleted, kNow, 5);
  AddVisitor(live, kNow, 0);
  AddVisitor(foreign, kNow, 2);
  AddMessage(queued_deleted, kNow);
  // The inner call adds a third foreign session, created at kNow, to carry the message. It would
  // raise both SessionToday and MessageToday if ownership were not checked.
  AddMessage(AddSession(foreign, 2, 1, kNow), kNow);

  const json data = Build();
  EXPECT_EQ(data["ActiveNav"], "dashboard");
  EXPECT_EQ(data["Username"], "owner");
  EXPECT_EQ(data["SiteCount"], 1);
  EXPECT_EQ(data["ConnectedSites"], 1);
  EXPECT_EQ(data["QueuedCount"], 1) << "the deleted site's session counts";
  EXPECT_EQ(data["ActiveCount"], 1);
  // The four are the queued session of the deleted site plus the active, closed and expired ones
  // of the live site; status plays no part in this count.
  EXPECT_EQ(data["SessionToday"], 4);
  EXPECT_EQ(data["VisitorToday"], 3);
  EXPECT_EQ(data["MessageToday"], 1);
  // Levels 1 and 5 count, one of them on the deleted site. Level 0 is untagged, and the level 2
  // visitor belongs to the other owner.
  EXPECT_EQ(data["LeadTagged"], 2);
  EXPECT_EQ(Ids(data["Sites"]), std::vector<int64_t>{live});
  // Queued first, then active, then every other status by latest update.
  EXPECT_EQ(Ids(data["RecentSessions"]), (std::vector<int64_t>{queued_deleted, active, expired, closed}));
  EXPECT_EQ(Ids(data["QueuedSessions"]), std::vector<int64_t>{queued_deleted});
}

// The figures cover all seven active sites while the list stops at five, so the two must not be
// derived from each other: sites 1 and 2 are connected and counted but fall off the list.
TEST_F(DashboardTest, SitesShowFiveWhileConnectedCountsAll) {
  // Seven active sites, updated at 1..7; connection by last sighting.
  const std::vector<int64_t> last_seen = {
      kNow - 10,        // 1: connected
      kNow - kDay,      // 2: connected, just
      kNow - kDay - 1,  // 3: not any more
      0,                // 4: never seen
      kNow - 100,       // 5: connected
      kNow - kDay - 50,  // 6: not
      kNow,             // 7: connected
  };
  std::vector<int64_t> ids;
  for (std::size_t i = 0; i < last_seen.size(); ++i) {
    // Index 6 is site 7, with its own colour and title. Index 5 is site 6, whose empty colour and
    // single-space title must both be replaced by defaults. The others store an empty string,
    // which is not JSON at all.
    const std::string config = i == 6 ? R"({"primary_color":"#ff0000","widget_title":"Ask us"})"
                               : i == 5 ? R"({"primary_color":"","widget_title":" "})"
                                        : "";
    ids.push_back(AddSite(owner_.id, 1, static_cast<int64_t>(i) + 1, last_seen[i], config));
  }
  AddSite(owner_.id, 0, 100, kNow);  // deleted and connected: in neither
  const int64_t newest = ids[6];
  // One session each of status 0, 1 and 2: the total is 3, but the closed one is left out of
  // active_session_count, which gives 2.
  AddSession(newest, 0, 1);
  AddSession(newest, 1, 1);
  AddSession(newest, 2, 1);

  const json data = Build();
  EXPECT_EQ(data["SiteCount"], 7);
  // Sites 1, 2, 5 and 7 were seen within the day. Site 2 sits exactly on the edge and still
  // counts, site 3 is one second older and does not.
  EXPECT_EQ(data["ConnectedSites"], 4);
  EXPECT_EQ(Ids(data["Sites"]), (std::vector<int64_t>{ids[6], ids[5], ids[4], ids[3], ids[2]}));

  // The key set is compared as a whole, so a field added to the dashboard's site rows fails here
  // until someone decides it may reach the browser and lists it.
  const std::set<std::string> safe = {"id",           "site_ref",      "name",
                                      "site_key",     "session_count", "active_session_count",
                                      "widget_connected", "primary_color", "widget_title",
                                      "widget_last_seen_at", "updated_at"};
  for (const json& site : data["Sites"]) {
    std::set<std::string> keys;
    for (const auto& item : site.items()) keys.insert(item.key());
    EXPECT_EQ(keys, safe) << "no secret, widget or notify settings reach the page";
    EXPECT_TRUE(site["widget_connected"].is_boolean());
    Result<int64_t> ref = DecodeSiteRef(site["site_ref"].get<std::string>());
    // Stops the test before the next line reads a value from a failed result.
    ASSERT_TRUE(ref.ok());
    EXPECT_EQ(*ref, site["id"]);
  }
  // Rows come newest update first, so index 0 is site 7, index 1 site 6, index 3 site 4 and index
  // 4 site 3.
  const json& s7 = data["Sites"][0];
  EXPECT_EQ(s7["widget_connected"], true);
  EXPECT_EQ(s7["primary_color"], "#ff0000");
  EXPECT_EQ(s7["widget_title"], "Ask us");
  EXPECT_EQ(s7["session_count"], 3);
  EXPECT_EQ(s7["active_session_count"], 2);
  EXPECT_EQ(s7["site_key"], "key7");
  EXPECT_EQ(s7["widget_last_seen_at"], kNow);
  EXPECT_EQ(s7["updated_at"], 7);
  const json& s6 = data["Sites"][1];
  EXPECT_EQ(s6["widget_connected"], false);
  EXPECT_EQ(s6["primary_color"], "#2563eb");
  EXPECT_EQ(s6["widget_title"], T("handlers.sites.default_widget_title"));
  EXPECT_EQ(s6["session_count"], 0);
  const json& s3 = data["Sites"][4];
  EXPECT_EQ(s3["widget_connected"], false) << "one second past the window";
  EXPECT_EQ(data["Sites"][3]["widget_connected"], false) << "never seen";
}

// The two lists sort the queue in opposite directions and have different lengths: RecentSessions
// takes ten with the newest first, QueuedSessions eight with the longest untouched first.
TEST_F(DashboardTest, TwelveQueuedSessionsFillBothLists) {
  const int64_t site = AddSite(owner_.id);
  AddSession(site, 1, 10000);  // active, most recently updated: still after the queue
  std::vector<int64_t> queued;  // updated at 101..112
  for (int i = 0; i < 12; ++i) queued.push_back(AddSession(site, 0, 101 + i));

  const json data = Build();
  EXPECT_EQ(data["QueuedCount"], 12);
  // Counting back from the end gives the sessions updated at 112 down to 103. The active session
  // at 10000 would lead a list sorted by time alone, yet here it does not fit in at all.
  const std::vector<int64_t> newest_ten(queued.rbegin(), queued.rbegin() + 10);
  EXPECT_EQ(Ids(data["RecentSessions"]), newest_ten);
  // The sessions updated at 101 to 108, in that order.
  const std::vector<int64_t> oldest_eight(queued.begin(), queued.begin() + 8);
  EXPECT_EQ(Ids(data["QueuedSessions"]), oldest_eight);
}

TEST_F(DashboardTest, SessionRowsAreAnnotatedWithoutTheVisitorToken) {
  const int64_t site = AddSite(owner_.id);
  const int64_t visitor = AddVisitor(site, kNow);
  const int64_t agent = AddUser("helper", 0);
  // The agent row exists but has a blank display name, which is what makes the row fall back to
  // the user name "helper".
  Insert("INSERT INTO qd_agents (user_id, display_name) VALUES (?, '')", {agent});
  const int64_t taken = AddSession(site, 1, 200, kNow - 30, visitor, agent);
  const int64_t waiting = AddSession(site, 0, 100, kNow - 30, visitor);
  AddMessage(taken, kNow);

  const json data = Build();
  // The rows are indexed below, and reading past the end of a const JSON array is undefined, so a
  // wrong size has to end the test here.
  ASSERT_EQ(data["RecentSessions"].size(), 2u);
  const json& first = data["RecentSessions"][0];
  const json& second = data["RecentSessions"][1];
  EXPECT_EQ(first["id"], waiting);
  EXPECT_EQ(first["agent_name"], "") << "no agent";
  EXPECT_EQ(second["agent_name"], "helper") << "blank display name: the user name";
  EXPECT_EQ(second["msg_count"], 1);
  EXPECT_EQ(second["last_msg_preview"], "hi");
  // Both recent rows and the one queued row must meet the same rules, since the two lists are
  // separate keys of the page data and a token could slip into either.
  for (const json& row : {first, second, data["QueuedSessions"][0]}) {
    EXPECT_FALSE(row.contains("visitor_token"));
    EXPECT_EQ(row["visitor_name"], "visitor 1");
    EXPECT_EQ(row["visitor_label"], "visitor 1");
    EXPECT_EQ(row["site_name"], "site 1");
    EXPECT_TRUE(row["session_ref"].is_string());
    EXPECT_EQ(row["duration_label"], T("handlers.session.status.open"));
  }
}

// Walks the quota through 0, -2, 12 and a user id without a row. Only the positive value is taken
// as it stands; the other three end at 5.
TEST_F(DashboardTest, QuotaComesFromTheOwnersRow) {
  EXPECT_EQ(Build()["MaxSites"], 5) << "0 means the default";
  db_->Exec("UPDATE qd_users SET max_sites = -2 WHERE username = 'owner'");
  EXPECT_EQ(Build()["MaxSites"], 5);
  db_->Exec("UPDATE qd_users SET max_sites = 12 WHERE username = 'owner'");
  EXPECT_EQ(Build()["MaxSites"], 12);
  SessionUser gone{999999, "gone", "", 2};
  EXPECT_EQ(BuildUserDashboardData(db_->db(), gone.id, gone.username, kNow)["MaxSites"], 5);
}

TEST_F(DashboardTest, FailedQueriesGiveZeroAndEmptyLists) {
  const int64_t site = AddSite(owner_.id, 1, 1, kNow);
  AddSession(site, 0, 1, kNow);
  AddVisitor(site, kNow, 2);
  // Both session lists need this table for their message count and preview, so they fail along
  // with MessageToday. The queries that do not read it must keep their real figures, which shows
  // that one failure does not spoil the rest.
  db_->Exec("DROP TABLE qd_messages");

  json data = Build();
  EXPECT_EQ(data["MessageToday"], 0);
  EXPECT_EQ(data["RecentSessions"], json::array()) << "the list reads the messages";
  EXPECT_EQ(data["QueuedSessions"], json::array());
  EXPECT_EQ(data["SiteCount"], 1) << "other figures are unharmed";
  EXPECT_EQ(data["QueuedCount"], 1);
  EXPECT_EQ(data["LeadTagged"], 1);
  EXPECT_EQ(data["ConnectedSites"], 1);

  testing::FailingDatabase unreachable;
  ::testing::internal::CaptureStderr();
  // Here each query fails. The call must still return a complete object, with zeros, empty arrays
  // and the default quota, and leave a line about the failure on stderr, which is captured around
  // this call.
  data = BuildUserDashboardData(unreachable, owner_.id, owner_.username, kNow);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[dashboard] sites user="), std::string::npos);
  for (const char* key : {"SiteCount", "SessionToday", "QueuedCount", "ActiveCount", "VisitorToday", "MessageToday",
                          "LeadTagged", "ConnectedSites"}) {
    EXPECT_EQ(data[key], 0) << key;
  }
  EXPECT_EQ(data["MaxSites"], 5);
  for (const char* key : {"Sites", "RecentSessions", "QueuedSessions"}) EXPECT_EQ(data[key], json::array()) << key;
}

// The edge is inclusive: a sighting exactly 86400 seconds ago is still connected, 86401 is not.
// Values of 0 or below count as no sighting.
TEST(WidgetConnected, WithinOneDayOfTheLastSighting) {
  EXPECT_TRUE(WidgetSeenRecently(kNow, kNow));
  EXPECT_TRUE(WidgetSeenRecently(kNow - kDay, kNow));
  EXPECT_FALSE(WidgetSeenRecently(kNow - kDay - 1, kNow));
  EXPECT_FALSE(WidgetSeenRecently(0, kNow));
  EXPECT_FALSE(WidgetSeenRecently(-1, kNow));
}

// The route behind a real server and the real login.
class DashboardPageTest : public DashboardTest {
 protected:
  // The templates and the routes have to be in place before the server starts taking requests.
  // This fixture uses the repository's own default templates, so the test covers the page as it is
  // really rendered.
  void SetUp() override {
    DashboardTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetTemplateDir((RepoRoot() / "template/default").string());
    ASSERT_TRUE(RegisterDashboardRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start(1, 2));
  }
  void TearDown() override {
    // The server stops first because its handlers use the templates and the database that the next
    // two lines take away.
    served_.Stop();
    ResetTemplatesForTesting();
    DashboardTest::TearDown();
  }

  testing::ServedRouter served_;
};

TEST_F(DashboardPageTest, RequiresALoginAndRendersForTheOwner) {
  std::optional<RawResponse> anonymous = Fetch(served_.Port(), "GET", "/user/dashboard");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 302);
  // The wanted path travels in the query of the login address, so its slashes are percent-encoded.
  EXPECT_EQ(anonymous->Header("Location"), "/login?redirect=%2Fuser%2Fdashboard");

  const int64_t site = AddSite(owner_.id, 1, 1, 0);
  // The visitor is created inside the call and becomes "token1". It belongs to a queued session,
  // so its row does reach the page's lists and the later search for the token has something to
  // find if it leaks.
  AddSession(site, 0, 1, 1, AddVisitor(site));
  std::optional<RawResponse> page =
      Fetch(served_.Port(), "GET", "/user/dashboard", {{"Cookie", served_.Login(owner_.id, owner_.username)}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->Header("Content-Type").find("text/html"), std::string::npos);
  // Proves that the real page was rendered; without it, the two searches below would also pass on
  // an empty body.
  EXPECT_NE(page->body.find(T("handlers.page.user_dashboard")), std::string::npos) << "the page's title";
  EXPECT_EQ(page->body.find("token1"), std::string::npos) << "no visitor token on the page";
  EXPECT_EQ(page->body.find("the-secret"), std::string::npos) << "no site secret on the page";
}

}  // namespace
}  // namespace quendal
