// The statistics page and data route, and a site's statistics settings with
// the report's test send, behind a real server and the real login. The page
// renders from a template set that shows its data as JSON.
#include "handlers/owner/stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "handlers/page_data_templates.h"
#include "handlers/served_router.h"
#include "infra/db/row_reader.h"
#include "services/chat_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/pages/templates.h"
#include "services/sites/site_stats_config.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::En;
using testing::RawResponse;
using Form = std::vector<std::pair<std::string, std::string>>;

// Enabled, with both a token and a chat id. The tests paste it between single quotes in SQL, so it
// must not contain a single quote, and the last test compares it character for character with what
// the sender receives.
constexpr const char* kReadyNotify = R"({"telegram":{"enabled":true,"bot_token":"123:abc","chat_id":"42"}})";

// The third argument turns exceptions off, so a malformed body becomes a discarded value and a
// recorded failure that prints the body. It uses EXPECT because the ASSERT macros return without a
// value and cannot stand in a function that returns json.
json Parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// Each test starts with two users. Alice is logged in and owns site_ and gone_, while bobs_
// belongs to Bob, so the tests can ask for a usable, a deleted and a foreign site with the same
// cookies.
class StatsRoutesTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp() returns only from that function. Without this
    // check the lines below would go on with an environment that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    testing::WritePageDataTemplates(fs::path(config_.dir()) / "templates",
                                    {{"user/stats.html", testing::kPageDataScript}});
    ASSERT_TRUE(RegisterStatsRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start());
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    // The login is a request to the running server, so it must come after Start() and after the
    // user has been added.
    alice_cookies_ = served_.Login(alice_, "alice");
    site_ = AddSite(alice_, "a");
    gone_ = AddSite(alice_, "gone", "[]", "", 0);
    bobs_ = AddSite(bob_, "b");
  }
  // GoogleTest calls TearDown() even when SetUp() skipped or failed, so these calls must also cope
  // with a server that never started.
  void TearDown() override {
    // The sender is installed by a free function, not held by the fixture, so it would outlive the
    // test. The last test's lambda refers to a local variable that is already gone here, and the
    // next test counts on starting without a sender.
    SetDailyReportTestSender({});
    served_.Stop();
    ResetTemplatesForTesting();
    ChatDbTest::TearDown();
  }

  RawResponse Get(const std::string& target) { return served_.Send("GET", target, alice_cookies_); }
  RawResponse Post(const std::string& target, const Form& form) {
    return served_.Send("POST", target, alice_cookies_, testing::EncodeForm(form));
  }
  // The settings routes take this encoded reference in the path, while the statistics page and
  // data route take the plain numeric id in the query.
  static std::string Ref(int64_t id) { return EncodeSiteRef(id).value(); }
  std::string ConfigPath(int64_t id) { return "/api/user/sites/" + Ref(id) + "/stats-config"; }

  testing::ServedRouter served_{"application/x-www-form-urlencoded"};
  int64_t alice_ = 0, bob_ = 0, site_ = 0, gone_ = 0, bobs_ = 0;
  std::string alice_cookies_;
};

TEST_F(StatsRoutesTest, TheDataRouteRefusesSitesThatAreNotTheUsers) {
  // Bob's site, Alice's own deleted site and an id with no site must all get the same answer, so
  // the reply does not tell whether a site exists.
  for (const std::string& id : {std::to_string(bobs_), std::to_string(gone_), std::string("999999")}) {
    RawResponse r = Get("/api/user/stats/data?site_id=" + id);
    EXPECT_EQ(r.status, 401) << id;
    EXPECT_EQ(Parse(r.body), json({{"success", false}, {"message", En("handlers.stats.forbidden")}})) << id;
  }
  // Unreadable, zero or negative: all of the user's sites.
  for (const std::string& id : {std::string("abc"), std::string("0"), std::string("-4"), std::string("")}) {
    RawResponse r = Get("/api/user/stats/data?site_id=" + id);
    ASSERT_EQ(r.status, 200) << id;
    const json d = Parse(r.body)["data"];
    // An array in by_site marks the answer for all sites. For a single site the field is null, as
    // the next test checks.
    EXPECT_TRUE(d["by_site"].is_array()) << id;
  }
  EXPECT_EQ(served_.Send("GET", "/api/user/stats/data", "").status, 401) << "no login";
}

TEST_F(StatsRoutesTest, TheDataRouteTakesOnlySevenOrThirtyDays) {
  struct Case {
    const char* days;
    int want;
  };
  // Values are mapped, not refused: 14 falls to 7 and 365 comes down to 30, while zero and
  // unreadable text give 7.
  for (const Case& c : std::vector<Case>{{"14", 7}, {"0", 7}, {"x", 7}, {"30", 30}, {"365", 30}}) {
    RawResponse r = Get("/api/user/stats/data?site_id=" + std::to_string(site_) + "&days=" + c.days);
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = Parse(r.body);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["data"]["days"], c.want) << c.days;
    // One label per day of the window, so the list must have as many entries as the days reported.
    // The cast avoids comparing signed with unsigned.
    ASSERT_EQ(answer["data"]["labels"].size(), static_cast<std::size_t>(c.want)) << c.days;
    EXPECT_TRUE(answer["data"]["by_site"].is_null());
  }
}

TEST_F(StatsRoutesTest, ThePageFallsBackToAllSitesForAForeignSite) {
  struct Case {
    std::string query;
    int64_t site_id;
  };
  // Ids that the data route answers with 401 still give a 200 page here, with SiteID 0 standing
  // for all sites.
  for (const Case& c : std::vector<Case>{{"?site_id=" + std::to_string(site_), site_},
                                         {"?site_id=" + std::to_string(bobs_), 0},
                                         {"?site_id=" + std::to_string(gone_), 0},
                                         {"?site_id=nope", 0},
                                         {"", 0}}) {
    RawResponse r = Get("/user/stats" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json data = testing::PageDataOf(r.body);
    EXPECT_EQ(data["SiteID"], c.site_id) << c.query;
    EXPECT_EQ(data["ActiveNav"], "stats");
    EXPECT_EQ(data["Sites"], json({{{"id", site_}, {"name", "Site a"}}})) << "active sites of the user only";
  }
}

TEST_F(StatsRoutesTest, TheScheduleFormIsClampedAndClearsTheDaysSentMark) {
  // The mark is set once, so the first save in the loop must clear it and the later ones must
  // leave it empty.
  db_->Exec("UPDATE qd_sites SET last_daily_report_key = '2025-03-10' WHERE id = " + std::to_string(site_));
  struct Case {
    Form form;
    bool enabled;
    int hour;
    int minute;
    const char* schedule;
  };
  // Numbers out of range go to the nearest limit: hour 25 becomes 23, -4 becomes 0, and minute 60
  // becomes 59. Missing, empty or unreadable values take the defaults, 21 and 30. Only "on", "1"
  // and "true" in exactly this spelling switch the report on here; "TRUE" and "yes" leave it off.
  for (const Case& c : std::vector<Case>{
           {{{"enabled", "on"}, {"hour", "25"}, {"minute", "7"}}, true, 23, 7, "23:07"},
           {{{"enabled", "1"}, {"hour", "-4"}, {"minute", "60"}}, true, 0, 59, "00:59"},
           {{{"enabled", "TRUE"}, {"hour", "abc"}, {"minute", ""}}, false, 21, 30, "21:30"},
           {{{"enabled", "yes"}, {"hour", " 21 "}, {"minute", "7"}}, false, 21, 7, "21:07"},
           {{{"enabled", "true"}}, true, 21, 30, "21:30"},
       }) {
    RawResponse r = Post(ConfigPath(site_), c.form);
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = Parse(r.body);
    const json& p = answer["data"];
    EXPECT_EQ(p["message"], En("handlers.admin.saved"));
    EXPECT_EQ(p["report_daily_enabled"], c.enabled) << c.schedule;
    EXPECT_EQ(p["report_daily_hour"], c.hour) << c.schedule;
    EXPECT_EQ(p["report_daily_minute"], c.minute) << c.schedule;
    EXPECT_EQ(p["report_daily_schedule"], c.schedule);
    // Reading the row back shows that the adjusted numbers are what gets stored, not just what the
    // answer displays.
    std::optional<DbRow> row = db_->Row("SELECT report_daily_hour, report_daily_minute, last_daily_report_key"
                                        " FROM qd_sites WHERE id = ?",
                                        {site_});
    ASSERT_TRUE(row);
    EXPECT_EQ(RowInt(*row, "report_daily_hour"), c.hour);
    EXPECT_EQ(RowInt(*row, "report_daily_minute"), c.minute);
    EXPECT_EQ(RowText(*row, "last_daily_report_key"), "");
  }
  // The query string serves as the form too.
  RawResponse q = Post(ConfigPath(site_) + "?enabled=1&hour=8&minute=5", {});
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(Parse(q.body)["data"]["report_daily_schedule"], "08:05");
}

// A failed save says only that it failed; in debug mode it says why, and
// names a missing column as a migration not applied.
TEST_F(StatsRoutesTest, AFailedSaveIsA500WithItsDetailOnlyInDebugMode) {
  // With the column gone the save itself fails in the database, although the form is valid.
  db_->Exec("ALTER TABLE qd_sites DROP COLUMN report_daily_minute");
  const Form form = {{"enabled", "1"}, {"hour", "8"}, {"minute", "5"}};
  RawResponse plain = Post(ConfigPath(site_), form);
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(Parse(plain.body), json({{"success", false}, {"message", En("handlers.err_save_failed")}}));
  // The second argument turns debug mode on while the server runs. The same cookies are used
  // afterwards, so the login has to survive the reload.
  config_.Load("chat-secret", true);
  RawResponse debug = Post(ConfigPath(site_), form);
  EXPECT_EQ(debug.status, 500);
  EXPECT_EQ(Parse(debug.body), json({{"success", false}, {"message", En("handlers.stats.save_need_migration")}}));
}

TEST_F(StatsRoutesTest, ThePayloadShowsTheSitesFiguresAndItsChannels) {
  // Hour 24 and minute 60 are each one past the last valid value. Stored values like these fall
  // back to 21:30, whereas the form would clamp them to 23:59.
  db_->Exec("UPDATE qd_sites SET notify_config = '" + std::string(kReadyNotify) +
            "', report_daily_hour = 24, report_daily_minute = 60 WHERE id = " + std::to_string(site_));
  const int64_t now = ChatNow();
  const int64_t v = Insert(
      "INSERT INTO qd_visitors (site_id, visitor_token, lead_level, first_seen_at, last_seen_at)"
      " VALUES (?, 'lead', 3, ?, ?)",
      {site_, now, now});
  Insert("INSERT INTO qd_sessions (site_id, visitor_id, status, created_at, updated_at) VALUES (?, ?, 0, ?, ?)",
         {site_, v, now, now});
  // The timestamps lie far in the past, so this session stays out of the counts for today and for
  // seven days. It still counts as active, because that figure goes by status and not by age.
  Insert("INSERT INTO qd_sessions (site_id, visitor_id, status, created_at, updated_at) VALUES (?, ?, 1, 5, 5)",
         {site_, v});
  RawResponse r = Get(ConfigPath(site_));
  ASSERT_EQ(r.status, 200) << r.body;
  const json p = Parse(r.body)["data"];
  EXPECT_EQ(p["site_ref"], Ref(site_));
  EXPECT_EQ(p["site_id"], site_);
  EXPECT_EQ(p["site_name"], "Site a");
  EXPECT_EQ(p["widget_connected"], false);
  // The session with status 0 gives sessions 1 and queued 1, the old one with status 1 gives
  // active 1, and the visitor with lead level 3 gives leads 1.
  EXPECT_EQ(p["stats_today"],
            json({{"sessions", 1}, {"visitors", 1}, {"messages", 0}, {"queued", 1}, {"active", 1}, {"leads", 1}}));
  EXPECT_EQ(p["stats_7d"], json({{"sessions", 1}, {"visitors", 1}, {"messages", 0}}));
  EXPECT_EQ(p["report_daily_schedule"], "21:30") << "stored values out of range read as the defaults";
  EXPECT_EQ(p["report_im_ready"], true);
  EXPECT_EQ(p["report_im_channels"], json({"Telegram"}));
  // The message field belongs to the answer to a save; a plain read leaves it out.
  EXPECT_FALSE(p.contains("message"));

  // Another owner's site, a deleted one or a bad reference: 404.
  for (const std::string& path : {ConfigPath(bobs_), ConfigPath(gone_), std::string("/api/user/sites/nope/stats-config")}) {
    RawResponse refused = Get(path);
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_EQ(Parse(refused.body)["message"], En("handlers.sites.not_found"));
    EXPECT_EQ(Post(path + "/daily-report/test", {}).status, 404) << path;
  }
  EXPECT_EQ(served_.Send("PUT", ConfigPath(site_), alice_cookies_).status, 405);
}

TEST_F(StatsRoutesTest, TheTestSendNeedsAChannelAndASender) {
  const std::string test = ConfigPath(site_) + "/daily-report/test";
  // Three different states below must give this same answer: no channel, a channel switched off,
  // and a ready channel without a sender.
  const json need_im = {{"success", false}, {"message", En("handlers.stats.daily_need_im")}};
  // No channel configured.
  RawResponse none = Post(test, {});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Parse(none.body), need_im);
  // A channel switched off.
  db_->Exec(R"(UPDATE qd_sites SET notify_config = '{"telegram":{"enabled":false,"bot_token":"1:a","chat_id":"2"}}')");
  EXPECT_EQ(Parse(Post(test, {}).body), need_im);
  EXPECT_EQ(Parse(Get(ConfigPath(site_)).body)["data"]["report_im_ready"], false);
  // A ready channel, but no sender installed yet: still no channel can carry it.
  db_->Exec("UPDATE qd_sites SET notify_config = '" + std::string(kReadyNotify) + "'");
  RawResponse unsent = Post(test, {});
  EXPECT_EQ(unsent.status, 400);
  EXPECT_EQ(Parse(unsent.body), need_im);

  struct Case {
    DailyReportTestStatus status;
    int http;
    std::string message;
  };
  // Declared outside the loop because each installed sender writes to it by reference and the
  // checks after the loop read it.
  DailyReportTestInput seen;
  for (const Case& c : std::vector<Case>{
           {DailyReportTestStatus::kSent, 200, ""},
           {DailyReportTestStatus::kSendFailed, 400, En("handlers.stats.daily_send_failed_prefix") + "timeout"},
           {DailyReportTestStatus::kBuildFailed, 500, En("handlers.stats.daily_gen_failed")},
           {DailyReportTestStatus::kNoChannel, 400, En("handlers.stats.daily_need_im")},
       }) {
    // The fake returns "timeout" with every status, so the expected messages also show that only
    // kSendFailed passes the detail on to the user.
    SetDailyReportTestSender([&seen, c](Database&, const DailyReportTestInput& in) {
      seen = in;
      return DailyReportTestResult{c.status, "timeout"};
    });
    RawResponse r = Post(test, {});
    EXPECT_EQ(r.status, c.http) << r.body;
    const json answer = Parse(r.body);
    if (c.http == 200) {
      std::string sent = En("handlers.stats.daily_test_sent_to");
      // The translated text must contain "%s": if find() returned npos, replace() would throw.
      sent.replace(sent.find("%s"), 2, "Telegram");
      EXPECT_EQ(answer["data"]["message"], sent);
    } else {
      EXPECT_EQ(answer, json({{"success", false}, {"message", c.message}}));
    }
  }
  // These values come from the last call in the loop, and show that the handler fills the input
  // from the site and its owner and hands over the stored channel settings unchanged.
  EXPECT_EQ(seen.site_id, site_);
  EXPECT_EQ(seen.user_id, alice_);
  EXPECT_EQ(seen.site_name, "Site a");
  EXPECT_EQ(seen.username, "alice");
  EXPECT_EQ(seen.notify_config, kReadyNotify);
  EXPECT_EQ(served_.Send("GET", test, alice_cookies_).status, 405);
}

}  // namespace
}  // namespace quendal
