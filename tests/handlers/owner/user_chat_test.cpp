/*
 * Exercises the owner's chat endpoints for one session and for one visitor, through real logins
 * and a real database, and also calls the payload builders directly. A test puts rows in with the
 * fixture's helpers, sends a GET as an owner, the administrator or nobody, and compares the JSON
 * answer with what was stored. Both endpoints share one refusal format, so both are checked with
 * the same helper. Rows are overwritten after they are inserted wherever a test needs exact
 * timestamps or visitor details, so the order of these calls matters.
 */
#include "handlers/owner/user_chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/agent_test_env.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/chat/chat_messages.h"
#include "services/common/opaque_ref.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::En;

// The key is also part of the site's name: the payload tests expect "Site " followed by this text
// as site_name.
constexpr const char* kKeyA = "sk_quendal_userchataaaaaaaaaaaaaaaaa";
constexpr const char* kKeyB = "sk_quendal_userchatbbbbbbbbbbbbbbbbb";

// Two owners with one site each, and the administrator.
class UserChatTest : public testing::AgentRoutesTest {
 protected:
  // The accounts must exist before Login can produce cookies for them, so AddTwoOwnersAndAdmin
  // comes first.
  void SetUp() override {
    AgentRoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the database or the users are touched.
    if (IsSkipped() || HasFatalFailure()) return;
    AddTwoOwnersAndAdmin(kKeyA, kKeyB);
    owner_cookies_ = Login(owner_, "owner_a");
    admin_cookies_ = Login(admin_, "root");
  }

  http::Response SessionChat(const std::string& id, const std::string& cookies) {
    return Call("GET", "/api/user/sessions/" + id + "/chat", cookies);
  }
  http::Response VisitorChat(const std::string& id, const std::string& cookies) {
    return Call("GET", "/api/user/visitors/" + id + "/chat", cookies);
  }

  // Compares the whole body, so a refusal carrying one extra key, such as data, fails the test.
  // The inner parentheses keep the commas of the JSON literal from splitting the macro's
  // arguments.
  static void ExpectRefused(const http::Response& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(Body(w), (json{{"message", message}, {"success", false}}));
  }

  // Numbers the texts from m1 so that a test can tell which end of a conversation was cut. Odd
  // messages get sender type 1 and even ones type 2. A failed ASSERT leaves only this helper, not
  // the calling test, which then runs on and sees a shorter conversation.
  void AddMessages(int64_t session, int count) {
    for (int i = 1; i <= count; ++i) {
      ASSERT_TRUE(
          InsertMessageTyped(db(), session, i % 2 ? 1 : 2, 1, "text", "m" + std::to_string(i), testing::Now()).ok());
    }
  }

  std::string owner_cookies_, admin_cookies_;
};

TEST_F(UserChatTest, SessionChatPayload) {
  const int64_t visitor = AddVisitor(site_, "tok-1");
  // The values are chosen to show processing: the name has spaces around it that the payload
  // drops, and country, region and city are all Singapore, which must collapse into the single
  // geo_label "Singapore".
  Set("qd_visitors", visitor,
      "name = '  Ann ', email = 'ann@example.com', phone = '555', browser = 'Chrome', os = 'Windows',"
      " device_type = 'desktop', referrer = 'https://search.example/', landing_url = 'https://shop.test/l',"
      " ip_last = '203.0.113.57', ip_country = 'Singapore', ip_region = 'Singapore', ip_city = 'Singapore',"
      " ip_country_code = 'SG'");
  const int64_t session = AddSession(site_, visitor, 1, owner_);
  // The session gets a referrer different from the visitor's, so the check below can tell which of
  // the two was used. This must run before the messages are added, since they move updated_at.
  Set("qd_sessions", session,
      "source_url = 'https://shop.test/p', referrer = 'https://session-ref.example/', created_at = 11");
  AddMessages(session, 250);

  const http::Response w = SessionChat(std::to_string(session), owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  const json body = Body(w);
  ASSERT_EQ(body["success"], true);
  const json& data = body["data"];

  // The payload carries both the plain id and the encoded reference; encoding the id here again
  // gives the expected value without fixing its format in the test.
  Result<std::string> ref = EncodeSessionRef(session);
  ASSERT_TRUE(ref.ok());
  const json& s = data["session"];
  EXPECT_EQ(s["id"], session);
  EXPECT_EQ(s["session_ref"], *ref);
  EXPECT_EQ(s["status"], 1);
  EXPECT_EQ(s["status_text"], En("handlers.session.status.open"));
  EXPECT_EQ(s["site_name"], std::string("Site ") + kKeyA);
  EXPECT_EQ(s["source_url"], "https://shop.test/p");
  EXPECT_EQ(s["referrer"], "https://search.example/");  // the visitor's, not the session's
  EXPECT_EQ(s["created_at"], 11);
  // A lower bound with 60 seconds of slack, because the insert time is taken from the clock and
  // the run may be slow.
  EXPECT_GE(s["updated_at"].get<int64_t>(), testing::Now() - 60);  // moved by the messages

  EXPECT_EQ(data["visitor"], (json{{"id", visitor},
                                   {"name", "Ann"},
                                   {"email", "ann@example.com"},
                                   {"phone", "555"},
                                   {"browser", "Chrome"},
                                   {"os", "Windows"},
                                   {"device_type", "desktop"},
                                   {"referrer", "https://search.example/"},
                                   {"landing_url", "https://shop.test/l"},
                                   {"ip_masked", "203.0.*.*"},
                                   {"geo_label", "Singapore"}}));

  const json& messages = data["messages"];
  // Of 250 messages the payload holds 200, and they are the first ones: m1 to m200 stay, m201 to
  // m250 are left out.
  ASSERT_EQ(messages.size(), 200u);
  EXPECT_EQ(messages.front()["content"], "m1");
  EXPECT_EQ(messages.back()["content"], "m200");
  EXPECT_LT(messages.front()["id"].get<int64_t>(), messages.back()["id"].get<int64_t>());
}

TEST_F(UserChatTest, NamesStatusesAndAddresses) {
  struct Case {
    int status;
    std::string key;
    std::string stored_name, shown_name_suffix;  // "" suffix: the prefix and the id
    std::string ip, masked;
  };
  // Status 9 stands for an unknown value and reads as closed. An empty name and one of blanks both
  // fall back to the prefix and the id. The IPv4 address keeps its first two parts, 198.51, while
  // the IPv6 address comes back unchanged and an empty one stays empty.
  const std::vector<Case> cases = {
      {0, "handlers.session.status.queued", "", "", "198.51.100.23", "198.51.*.*"},
      {1, "handlers.session.status.open", "   ", "", "2001:db8::7", "2001:db8::7"},
      {2, "handlers.session.status.closed", "Bo", "Bo", "", ""},
      {9, "handlers.session.status.closed", "Bo", "Bo", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The status is unique among the cases, so it also makes each visitor token unique.
    const int64_t visitor = AddVisitor(site_, "tok-" + std::to_string(c.status));
    Set("qd_visitors", visitor, "name = '" + c.stored_name + "', ip_last = '" + c.ip + "'");
    const int64_t session = AddSession(site_, visitor, c.status);
    const json data = Body(SessionChat(std::to_string(session), owner_cookies_))["data"];
    EXPECT_EQ(data["session"]["status_text"], En(c.key));
    {
      // This call runs outside a request, so the test has to set the language itself; the inner
      // block limits it to this one check.
      ScopedRequestLocale locale("en");
      EXPECT_EQ(UserSessionStatusText(c.status), En(c.key));
    }
    const std::string name = c.shown_name_suffix.empty()
                                 ? En("handlers.leads.visitor_prefix") + std::to_string(visitor)
                                 : c.shown_name_suffix;
    EXPECT_EQ(data["visitor"]["name"], name);
    EXPECT_EQ(data["visitor"]["ip_masked"], c.masked);
    // Without messages the key is still there and holds an empty array, not null.
    EXPECT_EQ(data["messages"], json::array());
  }
}

TEST_F(UserChatTest, SessionChatRefusals) {
  const int64_t foreign = AddSession(other_site_, AddVisitor(other_site_, "tok-f"));
  // For an owner a foreign session, a missing one and a malformed id all give the same 403, so the
  // answer does not reveal which ids exist.
  for (const std::string& id :
       {std::to_string(foreign), std::string("999999"), std::string("0"), std::string("-3"), std::string("abc")}) {
    SCOPED_TRACE(id);
    ExpectRefused(SessionChat(id, owner_cookies_), 403, En("handlers.err_forbidden"));
  }
  EXPECT_EQ(SessionChat(std::to_string(foreign), admin_cookies_).status, 200);
  // The administrator passes the ownership rule, so a missing row shows up as 404. Id 0 is still
  // 403, even for the administrator.
  ExpectRefused(SessionChat("999999", admin_cookies_), 404, En("handlers.session.not_found"));
  ExpectRefused(SessionChat("0", admin_cookies_), 403, En("handlers.err_forbidden"));
  EXPECT_EQ(SessionChat(std::to_string(foreign), "").status, 401);
}

TEST_F(UserChatTest, VisitorChatShowsTheLatestUpdatedSession) {
  const int64_t visitor = AddVisitor(site_, "tok-1");
  const int64_t older = AddSession(site_, visitor, 2);
  const int64_t latest = AddSession(site_, visitor, 2);
  const int64_t stale = AddSession(site_, visitor, 2);
  // The times contradict the order of insertion: the middle session gets 300, so picking either
  // the lowest or the highest id would fail.
  Set("qd_sessions", older, "updated_at = 100");
  Set("qd_sessions", latest, "updated_at = 300");
  Set("qd_sessions", stale, "updated_at = 200");
  ASSERT_TRUE(InsertMessageTyped(db(), latest, 1, visitor, "text", "hello", testing::Now()).ok());
  // Adding a message moves updated_at to the present, so it is put back and the choice rests on
  // 300 against 200 and 100.
  Set("qd_sessions", latest, "updated_at = 300");

  const http::Response w = VisitorChat(std::to_string(visitor), owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  const json data = Body(w)["data"];
  EXPECT_EQ(data["session"]["id"], latest);
  EXPECT_EQ(data["session"]["status_text"], En("handlers.session.status.closed"));
  // The no_session key is absent when a session was found, not merely false.
  EXPECT_FALSE(data.contains("no_session"));
  ASSERT_EQ(data["messages"].size(), 1u);
  EXPECT_EQ(data["messages"][0]["content"], "hello");
  EXPECT_TRUE(data["visitor"].contains("landing_url"));
}

TEST_F(UserChatTest, VisitorWithoutSessionsGetsTheNoSessionPayload) {
  const int64_t visitor = AddVisitor(site_, "tok-1");
  Set("qd_visitors", visitor,
      "name = '', email = 'e@example.com', browser = 'Safari', os = 'iOS', device_type = 'mobile',"
      " ip_last = '203.0.113.57', referrer = 'https://r.example/', landing_url = 'https://l.example/'");
  const http::Response w = VisitorChat(std::to_string(visitor), owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  // The visitor here has another shape than beside a session: site_name is added, while referrer
  // and landing_url are left out although both are stored. Comparing the whole body pins that
  // difference. The geo_label is empty because no place was stored.
  EXPECT_EQ(Body(w), (json{{"data",
                            {{"session", nullptr},
                             {"no_session", true},
                             {"messages", json::array()},
                             {"visitor",
                              {{"id", visitor},
                               {"name", En("handlers.leads.visitor_prefix") + std::to_string(visitor)},
                               {"email", "e@example.com"},
                               {"phone", ""},
                               {"site_name", std::string("Site ") + kKeyA},
                               {"browser", "Safari"},
                               {"os", "iOS"},
                               {"device_type", "mobile"},
                               {"ip_masked", "203.0.*.*"},
                               {"geo_label", ""}}}}},
                           {"success", true}}));
}

TEST_F(UserChatTest, VisitorChatRefusals) {
  const int64_t foreign = AddVisitor(other_site_, "tok-f");
  for (const std::string& id : {std::to_string(foreign), std::string("999999"), std::string("0"), std::string("x")}) {
    SCOPED_TRACE(id);
    ExpectRefused(VisitorChat(id, owner_cookies_), 403, En("handlers.err_forbidden"));
  }
  // This visitor has no session, so the 200 also shows that lacking one is not treated as not
  // found.
  EXPECT_EQ(VisitorChat(std::to_string(foreign), admin_cookies_).status, 200);
  ExpectRefused(VisitorChat("999999", admin_cookies_), 404, En("handlers.visitor.not_found"));
  EXPECT_EQ(VisitorChat(std::to_string(foreign), "").status, 401);

  // The visitors of an owner's deleted site stay reachable.
  const int64_t deleted_site = AddSite(owner_, "sk_quendal_userchatdddddddddddddddddd", "[]", "", 0);
  const int64_t visitor = AddVisitor(deleted_site, "tok-d");
  EXPECT_EQ(VisitorChat(std::to_string(visitor), owner_cookies_).status, 200);
}

TEST_F(UserChatTest, PayloadBuildersFindNothingWithoutTheRows) {
  // A session whose visitor row is gone, and one whose site row is gone.
  const int64_t v1 = AddVisitor(site_, "tok-1");
  const int64_t no_visitor = AddSession(site_, v1);
  // The row goes only after the session was created, which leaves a session pointing at a visitor
  // that no longer exists.
  db_->Exec("DELETE FROM qd_visitors WHERE id = " + std::to_string(v1));
  const int64_t gone_site = AddSite(owner_, "sk_quendal_userchatgggggggggggggggggg");
  const int64_t v2 = AddVisitor(gone_site, "tok-2");
  const int64_t no_site = AddSession(gone_site, v2);
  // Removes the site row itself, unlike the deleted site in the refusals test, whose row remains
  // and whose visitors can still be opened.
  db_->Exec("DELETE FROM qd_sites WHERE id = " + std::to_string(gone_site));

  for (const int64_t id : {no_visitor, no_site, int64_t{999999}}) {
    SCOPED_TRACE(id);
    Result<std::optional<json>> payload = BuildUserSessionChatPayload(db(), id);
    // Missing rows are a successful result without a value; an error is kept for queries that
    // fail. The ASSERT must come first because the next line reads through the result.
    ASSERT_TRUE(payload.ok()) << payload.error().message;
    EXPECT_FALSE(payload->has_value());
  }
  // The row of v2 still exists, but its site is gone, and that alone is enough for the visitor not
  // to be found.
  Result<std::optional<json>> visitor = LoadUserChatVisitor(db_->db(), v2);
  ASSERT_TRUE(visitor.ok()) << visitor.error().message;
  EXPECT_FALSE(visitor->has_value());
  // The administrator asking for the session of a vanished visitor.
  ExpectRefused(SessionChat(std::to_string(no_visitor), admin_cookies_), 404, En("handlers.session.not_found"));
}

// A conversation that cannot be read is a server error, never an empty one.
TEST_F(UserChatTest, AConversationThatCannotBeReadIsAServerError) {
  const int64_t visitor = AddVisitor(site_, "tok-1");
  const int64_t session = AddSession(site_, visitor);
  // Only the messages become unreadable. Session, visitor and site can still be loaded, so the
  // ownership check passes and the failure comes from reading the conversation.
  db_->Exec("RENAME TABLE qd_messages TO qd_messages_away");
  ExpectRefused(SessionChat(std::to_string(session), owner_cookies_), 500, En("handlers.err_load_failed"));
  ExpectRefused(VisitorChat(std::to_string(visitor), owner_cookies_), 500, En("handlers.err_load_failed"));
  // ExpectRefused uses EXPECT checks, so a failed comparison above does not stop the test before
  // the table has its name back.
  db_->Exec("RENAME TABLE qd_messages_away TO qd_messages");
}

}  // namespace
}  // namespace quendal
