/*
 * Requests GET /agent through the in-process router and checks the answer, the page data behind
 * the rendered page and the database rows the request leaves. The fixture starts with two owners,
 * an administrator and one queued session on the first owner's site. The deep-link tests make a
 * token, build the link around it and call it with or without login cookies, then read the session
 * row, the token's used_at and the stored login token. The template set is shared by the whole
 * process, so SetUp puts its own in place and TearDown drops it again.
 */
#include "handlers/agent/agent_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "handlers/agent/agent_api.h"
#include "handlers/agent_test_env.h"
#include "handlers/page_data_templates.h"
#include "platform/http/url.h"
#include "services/alerts/agent_links.h"
#include "services/pages/templates.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The list test expects the site name "Site " followed by this key, so its expected row is built
// from the constant.
constexpr const char* kKeyA = "sk_quendal_agentpageaaaaaaaaaaaaaaaa";
constexpr const char* kKeyB = "sk_quendal_agentpagebbbbbbbbbbbbbbbb";

// The console page over a template set of its own whose agent/index.html
// shows the page data as JSON, so the tests read what the page was given.
class AgentPageTest : public testing::AgentRoutesTest {
 protected:
  void SetUp() override {
    AgentRoutesTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that call alone, so it is asked for
    // here; going on would use a database that may not be open.
    if (IsSkipped() || HasFatalFailure()) return;
    // Written under the test's own config directory, apart from template/default, which the last
    // test loads.
    testing::WritePageDataTemplates(fs::path(config_.dir()) / "templates",
                                    {{"agent/index.html", testing::kPageDataScript}});

    // site_ is 0 until this has run, so the visitor and the session have to come after it.
    AddTwoOwnersAndAdmin(kKeyA, kKeyB);
    session_ = AddSession(site_, AddVisitor(site_, "tok-1"));
  }
  void TearDown() override {
    // The template files lie in the fixture's config directory, so the set is dropped before the
    // base fixture is taken down.
    ResetTemplatesForTesting();
    AgentRoutesTest::TearDown();
  }

  // The page data a rendered page was given.
  static json PageData(const http::Response& w) { return testing::PageDataOf(w.body); }

  // The token of a new deep link.
  std::string NewToken(int64_t session, int64_t user, const std::string& action) {
    const std::string link = BuildAgentDeepLink(db(), session, user, action, "dingtalk", testing::Now());
    // Cuts out what stands between "&t=" and the next '&'; the 3 is the length of "&t=". From
    // "...&t=abc&action=accept" this gives "abc". It relies on t not being the first parameter of
    // the link.
    const std::size_t at = link.find("&t=");
    const std::size_t end = link.find('&', at + 3);
    return link.substr(at + 3, end - at - 3);
  }
  // The action goes in unescaped and need not be the one the token was made for, which lets a test
  // send spaces or an unknown action.
  static std::string LinkPath(int64_t session, const std::string& token, const std::string& action) {
    return "/agent?session_id=" + std::to_string(session) + "&from=dingtalk&t=" + token + "&action=" + action;
  }

  // The column name is pasted into the SQL because a placeholder can bind only values, so pass
  // literals here.
  int64_t SessionInt(const std::string& column, int64_t session) {
    return Int("SELECT " + column + " FROM qd_sessions WHERE id = ?", {session});
  }
  // The tests read a value above 0 as a spent token.
  int64_t TokenUsedAt(const std::string& token) {
    return Int("SELECT used_at FROM qd_agent_link_tokens WHERE token = ?", {token});
  }
  int64_t LoginEvents() { return Int("SELECT COUNT(*) FROM qd_notify_events WHERE event_type = 'link_auto_login'"); }
  std::string StoredLoginToken(int64_t user) {
    auto row = db_->Row("SELECT login_token FROM qd_users WHERE id = ?", {user});
    // A lookup without a result gives "?", which cannot pass for the "" expected of a user who has
    // no login.
    return row ? RowText(*row, "login_token") : "?";
  }

  // Escapes the whole path and query, so that its own '?' and '&' stay inside the redirect value.
  static std::string LoginRedirectOf(const std::string& path_and_query) {
    return "/login?redirect=" + http::QueryEscape(path_and_query);
  }

  // A queued session on site_ from visitor "tok-1", made anew for each test.
  int64_t session_ = 0;
};

TEST_F(AgentPageTest, AnonymousVisitorIsSentToTheLogin) {
  for (const std::string& target :
       {std::string("/agent"), std::string("/agent/"), std::string("/agent?session_id=5")}) {
    SCOPED_TRACE(target);
    const http::Response w = Call("GET", target);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.headers.Get("Location"), LoginRedirectOf(target));
    EXPECT_TRUE(w.headers.Values("Set-Cookie").empty());
  }
  // The checks above build their expected value with QueryEscape; this one spells it out, so a
  // change in the escaping shows here.
  EXPECT_EQ(LoginRedirectOf("/agent?session_id=5"), "/login?redirect=%2Fagent%3Fsession_id%3D5");
}

// Uses one queued session, one already taken by the owner and one on the other owner's site. One
// row in each list therefore shows both the split by status and the limit to the owner's sites.
TEST_F(AgentPageTest, PageDataHoldsTheListsAsPlainRows) {
  const int64_t mine = AddSession(site_, AddVisitor(site_, "tok-2"), 1, owner_);
  Set("qd_visitors", Int("SELECT visitor_id FROM qd_sessions WHERE id = ?", {mine}),
      "name = 'Ann', lead_level = 2, browser = 'Firefox'");
  // A created_at of 0 is the edge case for the time text, which must then be empty instead of
  // showing a date.
  Set("qd_sessions", session_, "created_at = 0, unread_agent = 2");
  AddSession(other_site_, AddVisitor(other_site_, "tok-3"));  // not the owner's

  const std::string cookies = Login(owner_, "owner_a");
  // %20 decodes to a space, so the expected " 42" shows that the value is neither trimmed nor
  // turned into a number.
  const http::Response w = Call("GET", "/agent?session_id=%2042", cookies);
  ASSERT_EQ(w.status, 200) << w.body;
  const json data = PageData(w);
  EXPECT_EQ(data["ActiveNav"], "agent");
  EXPECT_EQ(data["SessionID"], " 42");  // as given: no deep link here

  const std::set<std::string> keys = {
      "id",           "visitor_label",   "site_name",        "browser", "created_at", "created_at_text",
      "unread_agent", "lead_level_name", "lead_level_color", "status"};
  // Asserted, not expected: reading [0] of an empty const json array is undefined behaviour.
  ASSERT_EQ(data["Queued"].size(), 1u);
  ASSERT_EQ(data["Mine"].size(), 1u);
  for (const json& row : {data["Queued"][0], data["Mine"][0]}) {
    // Comparing whole key sets catches an extra column as well as a missing one.
    std::set<std::string> got;
    for (const auto& [k, v] : row.items()) got.insert(k);
    EXPECT_EQ(got, keys);  // never the joined row with its tokens
  }
  EXPECT_EQ(data["Queued"][0]["id"], session_);
  EXPECT_EQ(data["Queued"][0]["created_at_text"], "");
  EXPECT_EQ(data["Queued"][0]["unread_agent"], 2);
  EXPECT_EQ(data["Queued"][0]["status"], 0);
  // No lead level was set for this visitor, so the label for an unmarked one appears; level 2
  // gives Ann the label and colour below.
  EXPECT_EQ(data["Queued"][0]["lead_level_name"], "未标记");
  // The time text is computed with AgentListTimeText, so this checks that the page uses that
  // function, not how it formats.
  EXPECT_EQ(data["Mine"][0], (json{{"id", mine},
                                   {"visitor_label", "Ann"},
                                   {"site_name", std::string("Site ") + kKeyA},
                                   {"browser", "Firefox"},
                                   {"created_at", 1},
                                   {"created_at_text", AgentListTimeText(1)},
                                   {"unread_agent", 0},
                                   {"lead_level_name", "高意向"},
                                   {"lead_level_color", "#f97316"},
                                   {"status", 1}}));
}

TEST_F(AgentPageTest, DeepLinkLogsTheOwnerInForFourHoursAndAcceptsOnce) {
  const std::string token = NewToken(session_, owner_, "accept");
  const std::string path = LinkPath(session_, token, "accept");
  // The request falls between the two clock readings, so the stored expiry must lie between before
  // + 14400 and after + 14400 (4 * 3600 seconds).
  const int64_t before = testing::Now();
  const http::Response w = Call("GET", path);
  const int64_t after = testing::Now();
  ASSERT_EQ(w.status, 200) << w.body;

  // The 4-hour login: cookies and stored expiry.
  const std::vector<std::string> set = w.headers.Values("Set-Cookie");
  ASSERT_EQ(set.size(), 3u);
  for (const std::string& cookie : set) EXPECT_NE(cookie.find("Max-Age=14400"), std::string::npos) << cookie;
  const int64_t expire = Int("SELECT token_expire_at FROM qd_users WHERE id = ?", {owner_});
  EXPECT_GE(expire, before + 14400);
  EXPECT_LE(expire, after + 14400);
  const std::string cookies = testing::CookieHeaderOf(set);
  // Calls a route that needs a login, to show that the cookies work and do not merely exist.
  EXPECT_EQ(Call("GET", "/api/agent/session-lists", cookies).status, 200);

  auto event = db_->Row("SELECT channel, target, sent, session_id FROM qd_notify_events WHERE event_type = ?",
                        {std::string("link_auto_login")});
  ASSERT_TRUE(event && !event->empty());
  EXPECT_EQ(RowText(*event, "channel"), "agent_link");
  EXPECT_EQ(RowText(*event, "target"), "user:" + std::to_string(owner_) + " ip:203.0.113.7");
  EXPECT_EQ(RowInt(*event, "session_id"), session_);

  EXPECT_EQ(SessionInt("status", session_), 1);
  EXPECT_EQ(SessionInt("agent_id", session_), owner_);
  // Accepting alone sets no snooze; the next test covers the action that does.
  EXPECT_EQ(SessionInt("im_snooze_until", session_), 0);
  const json data = PageData(w);
  EXPECT_EQ(data["SessionID"], std::to_string(session_));
  // The session is already in Mine in this same answer, so the link is handled before the lists
  // are read.
  ASSERT_EQ(data["Mine"].size(), 1u);
  EXPECT_EQ(data["Mine"][0]["id"], session_);

  // The same link again: the token is spent. Put the session back in the
  // queue to see that nothing takes it.
  Set("qd_sessions", session_, "status = 0, agent_id = 0");
  const http::Response again = Call("GET", path);
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.headers.Get("Location"), LoginRedirectOf(path));
  EXPECT_TRUE(again.headers.Values("Set-Cookie").empty());
  // The cookies of the first visit outlive the token: the page renders, yet the session stays
  // queued.
  const http::Response logged_in = Call("GET", path, cookies);
  EXPECT_EQ(logged_in.status, 200);
  EXPECT_EQ(PageData(logged_in)["SessionID"], std::to_string(session_));
  EXPECT_EQ(SessionInt("status", session_), 0);
  // Still the one event of the first visit.
  EXPECT_EQ(LoginEvents(), 1);
}

TEST_F(AgentPageTest, SnoozeAcceptsAndHoldsTheAlertsBack) {
  const std::string token = NewToken(session_, owner_, "snooze");
  const int64_t before = testing::Now();
  const http::Response w = Call("GET", LinkPath(session_, token, "snooze"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(SessionInt("status", session_), 1);
  EXPECT_EQ(SessionInt("agent_id", session_), owner_);
  // Only a lower bound is checked, since the request may have run a little later than the time
  // taken before it.
  EXPECT_GE(SessionInt("im_snooze_until", session_), before + SessionTakeoverSnoozeSeconds(db(), session_));
}

TEST_F(AgentPageTest, DeepLinkNeverLogsInAnAdministrator) {
  // The session was taken by the administrator: a token without a user
  // resolves to the administrator, as does one naming them.
  Set("qd_sessions", session_, "status = 1, agent_id = " + std::to_string(admin_));
  struct Case {
    const char* name;
    int64_t token_user;
  };
  for (const Case& c :
       {Case{"token resolved to the session's agent", 0}, Case{"token naming the administrator", admin_}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a new token, because the request spends it even though the login is refused.
    const std::string token = NewToken(session_, c.token_user, "accept");
    const std::string path = LinkPath(session_, token, "accept");
    const http::Response w = Call("GET", path);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.headers.Get("Location"), LoginRedirectOf(path));
    EXPECT_TRUE(w.headers.Values("Set-Cookie").empty());
    EXPECT_GT(TokenUsedAt(token), 0);  // spent all the same
  }
  EXPECT_EQ(StoredLoginToken(admin_), "");
  EXPECT_EQ(LoginEvents(), 0);
  // The session stays with the administrator, as the test set it up.
  EXPECT_EQ(SessionInt("agent_id", session_), admin_);
}

TEST_F(AgentPageTest, DeepLinkForAnotherOwnersSessionLogsNobodyIn) {
  // A token naming the owner of another site (the row holds that user).
  const std::string token = NewToken(session_, other_, "accept");
  const http::Response w = Call("GET", LinkPath(session_, token, "accept"));
  EXPECT_EQ(w.status, 302);
  EXPECT_TRUE(w.headers.Values("Set-Cookie").empty());
  EXPECT_GT(TokenUsedAt(token), 0);
  EXPECT_EQ(StoredLoginToken(other_), "");
  EXPECT_EQ(SessionInt("status", session_), 0);
}

// The page still opens with the session id filled in, but the session row must not change for
// either action.
TEST_F(AgentPageTest, LoggedInUserWithoutAccessSpendsTheTokenOnly) {
  const std::string cookies = Login(other_, "owner_b");
  for (const std::string action : {"accept", "snooze"}) {
    SCOPED_TRACE(action);
    const std::string token = NewToken(session_, owner_, action);
    const http::Response w = Call("GET", LinkPath(session_, token, action), cookies);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(w.headers.Values("Set-Cookie").empty());  // the login stays the other owner's
    EXPECT_EQ(PageData(w)["SessionID"], std::to_string(session_));
    EXPECT_GT(TokenUsedAt(token), 0);
    EXPECT_EQ(SessionInt("status", session_), 0);
    EXPECT_EQ(SessionInt("agent_id", session_), 0);
    EXPECT_EQ(SessionInt("im_snooze_until", session_), 0);
  }
  EXPECT_EQ(LoginEvents(), 0);
}

TEST_F(AgentPageTest, LoggedInUserKeepsTheLoginAndTakesAnAccessibleSession) {
  // The administrator follows the owner's link: the session is accepted for
  // the administrator, who stays logged in as before.
  const std::string cookies = Login(admin_, "root");
  const std::string token = NewToken(session_, owner_, "accept");
  // The raw spaces reach the handler because no HTTP parser is involved; the accept below shows
  // that the action is trimmed.
  const http::Response w = Call("GET", LinkPath(session_, token, " accept "), cookies);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(w.headers.Values("Set-Cookie").empty());
  EXPECT_EQ(SessionInt("agent_id", session_), admin_);
  // The link was made for the owner, who must not get a login from somebody else's visit.
  EXPECT_EQ(StoredLoginToken(owner_), "");

  // An unknown action takes nothing.
  const int64_t other_session = AddSession(site_, AddVisitor(site_, "tok-9"));
  const std::string token2 = NewToken(other_session, owner_, "accept");
  // The token was made for "accept" but the query says "look", and the query decides: the token is
  // spent and the session stays queued.
  EXPECT_EQ(Call("GET", LinkPath(other_session, token2, "look"), cookies).status, 200);
  EXPECT_GT(TokenUsedAt(token2), 0);
  EXPECT_EQ(SessionInt("status", other_session), 0);
}

TEST_F(AgentPageTest, ShippedTemplateRendersThePage) {
  // Drops the JSON template set from SetUp before the directory changes, so that the real page is
  // the one rendered.
  ResetTemplatesForTesting();
  SetTemplateDir((testing::RepoRoot() / "template/default").string());
  const std::string cookies = Login(owner_, "owner_a");
  const http::Response w = Call("GET", "/agent/", cookies);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.headers.Get("Content-Type").find("text/html"), std::string::npos);
}

}  // namespace
}  // namespace quendal
