/*
 * Exercises the agent console's HTTP endpoints against a real database: the session lists,
 * accepting a session, reading and sending messages, and the visitor panel. The fixture creates
 * two site owners and an administrator and logs them in; each test then adds sessions, adjusts
 * their rows directly in SQL, makes a call with one user's cookies and compares both the JSON
 * answer and the rows left behind. Session status runs through the tests as 0 for queued, 1 for
 * active and 2 for closed, and sender type as 1 for the visitor, 2 for an agent and 3 for a
 * notice. Access is checked throughout from three sides: the owner of the site, the owner of
 * another site and the administrator.
 */
#include "handlers/agent/agent_api.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "handlers/agent_test_env.h"
#include "infra/i18n/translate.h"
#include "services/chat/chat_messages.h"
#include "services/visitors/visitor_chat_stats.h"
#include "services/visitors/visitor_events.h"
#include "services/visitors/visitor_lead.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::En;

// Besides identifying the two owners' sites, the keys show up in the site names: the tests expect
// "Site " followed by the key.
constexpr const char* kKeyA = "sk_quendal_agentapiaaaaaaaaaaaaaaaaa";
constexpr const char* kKeyB = "sk_quendal_agentapibbbbbbbbbbbbbbbbb";

// Two owners with one site each, and the administrator.
class AgentAPITest : public testing::AgentRoutesTest {
 protected:
  void SetUp() override {
    AgentRoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // This fills in the user and site ids, so it has to run before the logins that use them.
    AddTwoOwnersAndAdmin(kKeyA, kKeyB);
    owner_cookies_ = Login(owner_, "owner_a");
    other_cookies_ = Login(other_, "owner_b");
    admin_cookies_ = Login(admin_, "root");
  }

  // A session of a new visitor of `site`.
  int64_t NewSession(int64_t site, int status = 0, int64_t agent = 0) {
    // The counter gives each visitor a new token, v1, v2 and so on, so two sessions share a
    // visitor only where a test calls AddSession itself.
    const int64_t visitor = AddVisitor(site, "v" + std::to_string(++visitors_));
    return AddSession(site, visitor, status, agent);
  }
  int64_t VisitorOf(int64_t session) { return Int("SELECT visitor_id FROM qd_sessions WHERE id = ?", {session}); }

  // POST a message as `cookies`.
  http::Response Send(int64_t session, const std::string& cookies, const std::string& body) {
    return Call("POST", "/api/agent/sessions/" + std::to_string(session) + "/messages", cookies, body);
  }
  // Building the body through the JSON library escapes quotes and control characters in the text,
  // so only the cases that write a body by hand send malformed JSON.
  static std::string Content(const std::string& text) { return json{{"content", text}}.dump(); }

  // (sender_type, content) of the session's messages in id order.
  std::vector<std::pair<int64_t, std::string>> Stored(int64_t session) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto rows = db_->db().GetAllPrepared(
        "SELECT sender_type, content FROM qd_messages WHERE session_id = ? ORDER BY id", {session});
    EXPECT_TRUE(rows.ok());
    for (const DbRow& row : *rows) out.emplace_back(RowInt(row, "sender_type"), RowText(row, "content"));
    return out;
  }

  // Checks the status code and the JSON body together, since a console may rely on either one.
  static void ExpectRefused(const http::Response& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    const json body = Body(w);
    EXPECT_EQ(body["success"], false) << w.body;
    EXPECT_EQ(body["message"], message) << w.body;
  }

  // Keeps the order of the items, so comparing the result with a list of ids also checks the
  // sorting.
  static std::vector<int64_t> Ids(const json& items) {
    std::vector<int64_t> ids;
    for (const json& item : items) ids.push_back(item["id"].get<int64_t>());
    return ids;
  }

  int visitors_ = 0;
  std::string owner_cookies_, other_cookies_, admin_cookies_;
};

TEST_F(AgentAPITest, EveryEndpointAnswersAnAnonymousCallWith401) {
  const int64_t session = NewSession(site_);
  const std::string id = std::to_string(session);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/agent/session-lists"},
                                                        {"POST", "/api/agent/sessions/" + id + "/accept"},
                                                        {"GET", "/api/agent/sessions/" + id + "/messages"},
                                                        {"POST", "/api/agent/sessions/" + id + "/messages"},
                                                        {"GET", "/api/agent/sessions/" + id + "/visitor"}}) {
    SCOPED_TRACE(method + " " + path);
    const http::Response w = Call(method, path, "", method == "POST" ? Content("hi") : "");
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(Body(w)["success"], false);
  }
  // A 401 must also mean that nothing happened: the accept did not take the session and the post
  // stored no message.
  EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {session}), 0);
  EXPECT_TRUE(Stored(session).empty());
}

TEST_F(AgentAPITest, QueuedListIsScopedToOwnSitesOldestFirstAndCappedAtFifty) {
  // 55 queued sessions of the owner's site, inserted newest first; the
  // other owner's two are older than all of them.
  std::vector<int64_t> own;
  for (int i = 0; i < 55; ++i) {
    const int64_t s = NewSession(site_);
    // Times fall as ids rise: i = 0 gets 1700000000 and i = 54 gets 1699996760. Sorting by id
    // instead of by waiting time would therefore give the wrong order.
    Set("qd_sessions", s, "created_at = " + std::to_string(1700000000 - i * 60));
    own.push_back(s);
  }
  std::vector<int64_t> foreign;
  for (int i = 0; i < 2; ++i) {
    const int64_t s = NewSession(other_site_);
    Set("qd_sessions", s, "created_at = " + std::to_string(1600000000 + i));
    foreign.push_back(s);
  }
  NewSession(site_, 1, other_);  // active: in nobody's queue
  NewSession(site_, 2);          // closed

  const http::Response w = Call("GET", "/api/agent/session-lists", owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  const json data = Body(w)["data"];
  // Walking backwards from i = 54 for 50 entries ends at i = 5. The five newest sessions, i = 0 to
  // 4, fall to the cap, so those who have waited longest stay visible.
  const std::vector<int64_t> expected(own.rbegin(), own.rbegin() + 50);  // oldest first
  EXPECT_EQ(Ids(data["queued"]), expected);
  EXPECT_TRUE(data["mine"].empty());

  const json admin = Body(Call("GET", "/api/agent/session-lists", admin_cookies_))["data"];
  std::vector<int64_t> admin_expected = foreign;
  // The cap applies to the whole list and not per site: the two foreign sessions come first and
  // leave room for 48 of the owner's, i = 54 down to 7.
  admin_expected.insert(admin_expected.end(), own.rbegin(), own.rbegin() + 48);
  EXPECT_EQ(Ids(admin["queued"]), admin_expected);
}

TEST_F(AgentAPITest, ListItemsCarryLabelsTimesAndLeads) {
  const int64_t named = NewSession(site_);
  Set("qd_visitors", VisitorOf(named),
      "name = '  Ann  ', browser = 'Firefox', lead_level = 1, tags_json = '[\"VIP\"]'");
  Set("qd_sessions", named, "created_at = 1700000000, unread_agent = 3");
  const int64_t unnamed = NewSession(site_);
  Set("qd_sessions", unnamed, "created_at = 0");
  const int64_t mine = NewSession(site_, 1, owner_);

  const json data = Body(Call("GET", "/api/agent/session-lists", owner_cookies_))["data"];
  // The size has to be asserted before indexing, because operator[] on a const JSON array does not
  // check its bounds.
  ASSERT_EQ(data["queued"].size(), 2u);
  const json& anon = data["queued"][0];  // created_at 0 waits longest
  const json& ann = data["queued"][1];
  ASSERT_EQ(ann["id"], named);

  std::time_t t = 1700000000;
  std::tm local{};
  // The server formats the time in the local zone, so the expected text is computed the same way;
  // a fixed string would hold in one time zone only.
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  // Comparing the whole object also catches a field that is added or dropped. The stored name has
  // blanks on both sides and must come back trimmed.
  EXPECT_EQ(ann, (json{{"id", named},
                       {"visitor_name", "Ann"},
                       {"site_name", std::string("Site ") + kKeyA},
                       {"browser", "Firefox"},
                       {"created_at", 1700000000},
                       {"created_at_text", when},
                       {"unread_agent", 3},
                       {"lead_level", 1},
                       {"lead_level_name", "重点客户"},
                       {"lead_level_color", "#ef4444"},
                       {"tags", {"VIP"}},
                       {"has_lead", true}}));

  // A creation time of 0 is shown as empty text and not as a date in 1970.
  EXPECT_EQ(anon["created_at_text"], "");
  const std::string digits = std::to_string(unnamed);
  // A visitor without a name is called by the translated word for visitor plus the last four
  // digits of the session id: 12345 gives 2345, and 12 stays 12. The size test is needed because
  // subtracting 4 from a shorter unsigned length would wrap around.
  EXPECT_EQ(anon["visitor_name"],
            En("handlers.chat.visitor") + digits.substr(digits.size() > 4 ? digits.size() - 4 : 0));
  EXPECT_EQ(anon["lead_level_name"], "未标记");
  // The key is left out altogether for a visitor without lead data, so a reader must test for its
  // presence and not expect false.
  EXPECT_FALSE(anon.contains("has_lead"));

  EXPECT_EQ(Ids(data["mine"]), std::vector<int64_t>{mine});
}

TEST_F(AgentAPITest, MineListHoldsOnlyTheUsersActiveSessionsLatestUpdateFirst) {
  const int64_t older = NewSession(site_, 1, owner_);
  const int64_t newer = NewSession(site_, 1, owner_);
  Set("qd_sessions", older, "updated_at = 100");
  Set("qd_sessions", newer, "updated_at = 200");
  NewSession(site_, 1, admin_);  // taken by the administrator
  NewSession(site_, 2, owner_);  // closed
  NewSession(other_site_, 0);    // another owner's queue

  const json data = Body(Call("GET", "/api/agent/session-lists", owner_cookies_))["data"];
  // Owning the site is not enough for this list: the session the administrator took is on the
  // owner's site, yet it appears neither here nor in the queue.
  EXPECT_EQ(Ids(data["mine"]), (std::vector<int64_t>{newer, older}));
  EXPECT_TRUE(data["queued"].empty());
}

TEST_F(AgentAPITest, AcceptTakesAnAccessibleSession) {
  const int64_t queued = NewSession(site_);
  http::Response w = Call("POST", "/api/agent/sessions/" + std::to_string(queued) + "/accept", owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Body(w), (json{{"data", {{"session_id", queued}}}, {"success", true}}));
  EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {queued}), 1);
  EXPECT_EQ(Int("SELECT agent_id FROM qd_sessions WHERE id = ?", {queued}), owner_);
  // The notice is stored as a translation key and not as finished text, with sender type 3.
  EXPECT_EQ(Stored(queued), (std::vector<std::pair<int64_t, std::string>>{{3, "handlers.chat.agent_joined"}}));

  // Foreign, unknown and unreadable ids are refused for an owner.
  const int64_t foreign = NewSession(other_site_);
  // For an owner, an id that does not exist gets the same answer as one on a foreign site, so the
  // reply does not reveal which sessions exist.
  for (const std::string& id : {std::to_string(foreign), std::string("999999"), std::string("abc")}) {
    SCOPED_TRACE(id);
    ExpectRefused(Call("POST", "/api/agent/sessions/" + id + "/accept", owner_cookies_), 403,
                  En("handlers.err_forbidden"));
  }
  EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {foreign}), 0);

  // The administrator takes over any session; a closed or missing one
  // succeeds without change.
  w = Call("POST", "/api/agent/sessions/" + std::to_string(queued) + "/accept", admin_cookies_);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(Int("SELECT agent_id FROM qd_sessions WHERE id = ?", {queued}), admin_);
  const int64_t closed = NewSession(site_, 2);
  // The cast gives both elements the same type, which the braced list needs for its type to be
  // deduced.
  for (const int64_t id : {closed, int64_t{999999}}) {
    w = Call("POST", "/api/agent/sessions/" + std::to_string(id) + "/accept", admin_cookies_);
    EXPECT_EQ(w.status, 200) << w.body;
  }
  // Accepting a closed session answers 200 but must not reopen it or add a joined notice.
  EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {closed}), 2);
  EXPECT_TRUE(Stored(closed).empty());
}

TEST_F(AgentAPITest, MessagesPageForwardAndMarkTheSessionRead) {
  const int64_t session = NewSession(site_, 1, owner_);
  // Makes 208 messages in one statement: a.n runs over 13 values and b.n over 16, and a.n * 16 +
  // b.n + 1 covers 1 to 208 without gaps. Inserting in the order of seq makes the ids rise with
  // the numbers in the text, which the paging checks rely on.
  db_->Exec(
      "INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content, created_at)"
      " SELECT " +
      std::to_string(session) +
      ", 1, 0, 'text', CONCAT('m', seq), 1 FROM (SELECT a.n * 16 + b.n + 1 AS seq FROM"
      " (SELECT 0 n UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6"
      "  UNION SELECT 7 UNION SELECT 8 UNION SELECT 9 UNION SELECT 10 UNION SELECT 11 UNION SELECT 12) a,"
      " (SELECT 0 n UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6"
      "  UNION SELECT 7 UNION SELECT 8 UNION SELECT 9 UNION SELECT 10 UNION SELECT 11 UNION SELECT 12"
      "  UNION SELECT 13 UNION SELECT 14 UNION SELECT 15) b) seqs ORDER BY seq");
  ASSERT_EQ(Int("SELECT COUNT(*) FROM qd_messages WHERE session_id = ?", {session}), 208);
  const std::string path = "/api/agent/sessions/" + std::to_string(session) + "/messages";

  // A missing, unreadable or empty since_id is not an error; reading then starts at the first
  // message.
  for (const std::string& query : {std::string(""), std::string("?since_id=abc"), std::string("?since_id=")}) {
    SCOPED_TRACE(query);
    // Set again in each round, because the previous read has already brought the counter to 0.
    Set("qd_sessions", session, "unread_agent = 5");
    const http::Response w = Call("GET", path + query, owner_cookies_);
    ASSERT_EQ(w.status, 200) << w.body;
    const json messages = Body(w)["data"]["messages"];
    ASSERT_EQ(messages.size(), 200u);
    EXPECT_EQ(messages[0]["content"], "m1");
    EXPECT_EQ(messages[199]["content"], "m200");
    EXPECT_EQ(Int("SELECT unread_agent FROM qd_sessions WHERE id = ?", {session}), 0);
  }

  // The next page starts after the highest id held, and still marks read.
  const int64_t last = Int("SELECT id FROM qd_messages WHERE session_id = ? AND content = 'm200'", {session});
  Set("qd_sessions", session, "unread_agent = 2");
  const json rest = Body(Call("GET", path + "?since_id=" + std::to_string(last), owner_cookies_))["data"]["messages"];
  // since_id is exclusive: 208 messages less the 200 already held leaves m201 to m208. If it were
  // inclusive, m200 would come back as a ninth.
  ASSERT_EQ(rest.size(), 8u);
  EXPECT_EQ(rest[0]["content"], "m201");
  EXPECT_EQ(Int("SELECT unread_agent FROM qd_sessions WHERE id = ?", {session}), 0);

  ExpectRefused(
      Call("GET", "/api/agent/sessions/" + std::to_string(NewSession(other_site_)) + "/messages", owner_cookies_), 403,
      En("handlers.err_forbidden"));
}

TEST_F(AgentAPITest, FirstAnswerTakesTheQueuedSessionAfterTheJoinedNotice) {
  const int64_t session = NewSession(site_);
  Set("qd_sessions", session, "unread_agent = 4");
  // The socket must be open before the answer is sent, or it would miss the frames that are
  // counted further down.
  auto room = AgentSocket(other_, session);  // a console watching the room

  const http::Response w = Send(session, owner_cookies_, Content("  Hello <b>there</b> "));
  ASSERT_EQ(w.status, 200) << w.body;
  const json message = Body(w)["data"]["message"];
  EXPECT_EQ(message["sender_type"], 2);
  EXPECT_EQ(message["sender_id"], owner_);
  EXPECT_EQ(message["session_id"], session);

  const auto stored = Stored(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (std::pair<int64_t, std::string>{3, "handlers.chat.agent_joined"}));
  EXPECT_EQ(stored[1].first, 2);
  // The reply is compared with the stored row and not with a fixed text, so the test holds
  // whatever the sanitiser makes of the markup and blanks, as long as both places show the same.
  EXPECT_EQ(message["content"], stored[1].second);
  EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {session}), 1);
  EXPECT_EQ(Int("SELECT agent_id FROM qd_sessions WHERE id = ?", {session}), owner_);
  EXPECT_EQ(Int("SELECT unread_agent FROM qd_sessions WHERE id = ?", {session}), 0);

  // Both the notice and the answer were published to the room.
  std::vector<json> published;
  for (const json& f : Frames(*room)) {
    // Frames of other types may arrive on the same socket, so only the new messages are collected.
    if (f["type"] == "message.new") published.push_back(f["payload"]);
  }
  ASSERT_EQ(published.size(), 2u);
  // The room gets the same JSON as the sender, and it comes after the joined notice in the order
  // of storing.
  EXPECT_EQ(published[1], message);

  const json lists = Body(Call("GET", "/api/agent/session-lists", owner_cookies_))["data"];
  EXPECT_EQ(Ids(lists["mine"]), std::vector<int64_t>{session});
  EXPECT_TRUE(lists["queued"].empty());
}

TEST_F(AgentAPITest, SendRules) {
  struct Case {
    const char* name;
    int status;       // of the session
    bool admin_took;  // agent_id: the administrator, else the owner (0 for queued/unassigned cases)
    bool unassigned;
    std::string who;  // "owner" or "admin"
    int want_status;
    std::string want_message;  // "" for success
  };
  const std::string not_yours = En("handlers.upload.not_yours");
  const std::vector<Case> cases = {
      {"owner answers a session the administrator took", 1, true, false, "owner", 403, not_yours},
      {"the administrator answers any session", 1, false, false, "admin", 200, ""},
      {"the agent of a closed session may still answer", 2, false, false, "owner", 200, ""},
      {"closed while queued: not the owner's", 2, false, true, "owner", 403, not_yours},
      {"closed while queued: the administrator may", 2, false, true, "admin", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unassigned case overrides admin_took and gives agent 0, as if the session had been closed
    // before anybody accepted it.
    const int64_t agent = c.unassigned ? 0 : (c.admin_took ? admin_ : owner_);
    const int64_t session = NewSession(site_, c.status, agent);
    const http::Response w = Send(session, c.who == "admin" ? admin_cookies_ : owner_cookies_, Content("reply"));
    if (c.want_message.empty()) {
      EXPECT_EQ(w.status, 200) << w.body;
      // Exactly one row is expected: a session that is not queued is answered without a joined
      // notice.
      EXPECT_EQ(Stored(session), (std::vector<std::pair<int64_t, std::string>>{{2, "reply"}}));
    } else {
      ExpectRefused(w, c.want_status, c.want_message);
      EXPECT_TRUE(Stored(session).empty());
    }
    // Sending changes neither status nor agent here. The administrator's answer does not take the
    // session from its owner, and a closed session stays closed.
    EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {session}), c.status);
    EXPECT_EQ(Int("SELECT agent_id FROM qd_sessions WHERE id = ?", {session}), agent);
  }
}

TEST_F(AgentAPITest, SendRefusals) {
  // The text says that HTML tags are not supported and plain text is wanted. Content that is
  // missing altogether gets this same message.
  const std::string plain_only = "不支持 HTML 标签，请输入纯文本内容";
  struct Case {
    const char* name;
    std::string body;
    int want_status;
    std::string want_message;
  };
  // The long body is valid JSON when it leaves the test. It becomes invalid only because reading
  // stops at the size cap and loses the closing quote and brace, so the case works only while the
  // cap is below its 70014 bytes.
  const std::vector<Case> cases = {
      {"not JSON", "content=hi", 400, "invalid"},
      {"not an object", R"(["hi"])", 400, "invalid"},
      {"content of the wrong type", R"({"content":42})", 400, "invalid"},
      {"a valid body cut at the cap", Content(std::string(70000, 'a')), 400, "invalid"},
      {"markup only", Content("<p><br></p>"), 400, plain_only},
      {"no content", "{}", 400, plain_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t session = NewSession(site_);
    ExpectRefused(Send(session, owner_cookies_, c.body), c.want_status, c.want_message);
    // A body that does not parse leaves the session queued; text refused
    // after sanitising comes after the session was taken.
    const bool taken = c.want_message == plain_only;
    EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {session}), taken ? 1 : 0);
    const auto stored = Stored(session);
    EXPECT_EQ(stored.size(), taken ? 1u : 0u);
    // The one row left after a refused text is the joined notice; the refused answer itself must
    // not be stored.
    for (const auto& [sender, content] : stored) EXPECT_EQ(sender, 3);
  }

  ExpectRefused(Send(NewSession(other_site_), owner_cookies_, Content("x")), 403, En("handlers.err_forbidden"));
  // The administrator passes the access check for any id, so a missing session shows as 404 here,
  // while accepting the same id succeeds.
  ExpectRefused(Send(999999, admin_cookies_, Content("x")), 404, "not found");
}

// The limit is 256 bytes, not characters. A longer string is cut back to the last whole UTF-8
// character that fits, and the ellipsis is added on top of the limit.
TEST(VisitorPanelUA, CutsAtWholeCharacters) {
  const std::string a255(255, 'a');
  const std::string a254(254, 'a');
  struct Case {
    const char* name;
    std::string raw;
    std::string shown;
  };
  // After 255 letters a two-byte character would take bytes 256 and 257, so it is dropped whole.
  // After 253 letters a three-byte one ends exactly at 256 and stays. Of 86 Chinese characters 85
  // fit, since 85 * 3 is 255 and the next would end at 258.
  const std::vector<Case> cases = {
      {"short, trimmed", "  Mozilla/5.0 \n", "Mozilla/5.0"},
      {"exactly 256 bytes", std::string(256, 'a'), std::string(256, 'a')},
      {"300 ASCII characters", std::string(300, 'a'), std::string(256, 'a') + "…"},
      {"a two-byte character across the limit", a255 + "é" + "tail", a255 + "…"},
      {"a three-byte character across the limit", a254 + "中" + "tail", a254 + "…"},
      {"a three-byte character ending at the limit", std::string(253, 'a') + "中" + "tail",
       std::string(253, 'a') + "中…"},
      {"only Chinese: 86 characters, 258 bytes",
       [] {
         // The fill constructor of std::string repeats a single byte, so a multi-byte character
         // has to be appended in a loop.
         std::string s;
         for (int i = 0; i < 86; ++i) s += "中";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "中";
         return s + "…";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VisitorPanelUA(c.raw), c.shown);
  }
}

TEST_F(AgentAPITest, VisitorPanelDescribesTheVisitorOfTheSession) {
  const int64_t session = NewSession(site_, 1, owner_);
  const int64_t visitor = VisitorOf(session);
  std::string ua;
  for (int i = 0; i < 100; ++i) ua += "中";  // 300 bytes
  // The values are placed directly in the SQL text, so none of them may contain a single quote.
  // The row fills nearly every field of the panel; the empty name is there to bring out the
  // fallback.
  Set("qd_visitors", visitor,
      "visitor_token = '0123456789abcdef0123456789abcdef', name = '', email = 'ann@example.com',"
      " phone = '123', external_user_id = 'u-1', identity_verified = 1, ip_last = '203.0.113.57',"
      " ip_first = '2001:db8::1', ip_country = 'Singapore', ip_region = 'Singapore', ip_city = 'Singapore',"
      " ip_country_code = 'SG', ua_raw = '" +
          ua +
          "', browser = 'Chrome', os = 'Android', device_type = 'mobile',"
          " referrer = 'https://search.example/', landing_url = 'https://shop.test/landing', utm_source = 'news',"
          " visit_count = 4, first_seen_at = 1000, last_seen_at = 2000, lead_level = 3,"
          " tags_json = '[\"需回访\"]', agent_notes = ' note ', lead_updated_at = 1500");
  Set("qd_sessions", session, "source_url = 'https://shop.test/p', referrer = '   ', last_message_at = 77");
  // Three sessions today (this one and two more), none before.
  const int64_t now = testing::Now();
  // The day is counted from local midnight. The first session lies exactly on that boundary and
  // must still count as today, and as the earliest one it also gives first_consult_at.
  const int64_t today = static_cast<int64_t>(LocalMidnight(static_cast<std::time_t>(now)));
  const int64_t second = AddSession(site_, visitor, 2);
  const int64_t third = AddSession(site_, visitor, 2);
  Set("qd_sessions", session, "created_at = " + std::to_string(today));
  Set("qd_sessions", second, "created_at = " + std::to_string(today + 1));
  Set("qd_sessions", third, "created_at = " + std::to_string(now));
  ASSERT_TRUE(InsertMessageTyped(db(), session, 1, visitor, "text", "hi", now).ok());
  ASSERT_TRUE(InsertMessageTyped(db(), session, 1, visitor, "text", "still there?", now).ok());
  ASSERT_TRUE(InsertMessageTyped(db(), session, 2, owner_, "text", "yes", now).ok());
  // This message in another session separates the two counts: visitor_msg_count is 2, the
  // visitor's messages in the opened session, while total_msg_count is 4 and takes in the agent's
  // answer and this one.
  ASSERT_TRUE(InsertMessageTyped(db(), second, 1, visitor, "text", "earlier", now).ok());

  const http::Response w = Call("GET", "/api/agent/sessions/" + std::to_string(session) + "/visitor", owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  const json p = Body(w)["data"];
  std::string ua_shown;
  for (int i = 0; i < 85; ++i) ua_shown += "中";
  ua_shown += "…";
  const std::string digits = std::to_string(session);

  // Several values are derived. The last address is masked to its first two parts while the first
  // address is shown whole, the token is cut to eight characters, the notes are trimmed, and equal
  // country, region and city collapse into one "Singapore".
  const json expected = {
      {"session_id", session},
      {"session_status", 1},
      {"session_created_at", today},
      {"last_message_at", p["last_message_at"]},  // moved by the inserts
      {"source_url", "https://shop.test/p"},
      {"landing_url", "https://shop.test/landing"},
      {"site_name", std::string("Site ") + kKeyA},
      {"referrer", "https://search.example/"},  // the session's is blank
      {"visitor_id", visitor},
      {"visitor_token_short", "01234567"},
      {"external_user_id", "u-1"},
      {"email", "ann@example.com"},
      {"phone", "123"},
      {"identity_verified", true},
      {"name", En("handlers.chat.visitor") + digits.substr(digits.size() > 4 ? digits.size() - 4 : 0)},
      {"ip", "203.0.*.*"},
      {"ip_first", "2001:db8::1"},
      {"ip_country", "Singapore"},
      {"ip_region", "Singapore"},
      {"ip_city", "Singapore"},
      {"ip_country_code", "SG"},
      {"geo_label", "Singapore"},
      {"geo_short", "Singapore"},
      {"ua", ua_shown},
      {"browser", "Chrome"},
      {"os", "Android"},
      {"device_type", "mobile"},
      {"device_label", "手机"},
      {"utm_source", "news"},
      {"utm_medium", ""},
      {"utm_campaign", ""},
      {"visit_count", 4},
      {"first_seen_at", 1000},
      {"last_seen_at", 2000},
      {"first_consult_at", today},
      {"sessions_today", 3},
      {"total_sessions", 3},
      {"consecutive_days", 1},
      {"visitor_msg_count", 2},
      {"total_msg_count", 4},
      {"trail", json::array()},
      {"lead_level", 3},
      {"lead_level_name", "待跟进"},
      {"lead_level_color", "#eab308"},
      {"tags", {"需回访"}},
      {"agent_notes", "note"},
      {"lead_updated_at", 1500},
      {"lead_levels", json(VisitorLeadLevelsJSON())},
      {"preset_tags", VisitorLeadPresetTags()},
  };
  EXPECT_EQ(p, expected);
  // The expected object took this value from the answer itself, so only this line tests it: the
  // inserts must have moved it on from the stored 77.
  EXPECT_GE(p["last_message_at"].get<int64_t>(), now);
}

// The trail: the visitor's ten newest page events across the event tables,
// newest first, whichever site recorded them.
TEST_F(AgentAPITest, VisitorPanelShowsTheNewestPageEventsOfTheVisitor) {
  const int64_t session = NewSession(site_, 1, owner_);
  const int64_t visitor = VisitorOf(session);
  // Events are spread over several tables. This one is created by hand so that the trail has an
  // older table to deal with besides the one InsertVisitorEvent writes to.
  ASSERT_TRUE(EnsureVisitorEventTable(db(), "qd_visitor_events_202501").ok());
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO qd_visitor_events_202501 (visitor_id, site_id, event_type, url,"
                                  " title, created_at) VALUES (?, ?, 'page_view', 'https://shop.test/old', 'Old', 5)",
                                  {visitor, site_})
                  .ok());
  // Pages 1 to 11 get the times 101 to 111, which with the old event at 5 makes twelve. The ten
  // newest are p11 down to p2, so p1 and the old event drop out.
  for (int i = 1; i <= 11; ++i) {
    ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = visitor, .site_id = site_, .url = "https://shop.test/p" +
                                          std::to_string(i), .title = "Page " + std::to_string(i), .created_at = 100 + i})
                    .ok());
  }
  // Belongs to another visitor and is newer than the rest, so it would head the trail if the query
  // did not filter by visitor.
  ASSERT_TRUE(InsertVisitorEvent(db(), {.visitor_id = visitor + 1, .site_id = site_, .created_at = 500}).ok());

  const http::Response w = Call("GET", "/api/agent/sessions/" + std::to_string(session) + "/visitor", owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  const json trail = Body(w)["data"]["trail"];
  ASSERT_EQ(trail.size(), 10u);
  EXPECT_EQ(trail[0], json({{"event_type", "page_view"}, {"url", "https://shop.test/p11"}, {"title", "Page 11"},
                            {"created_at", 111}}));
  EXPECT_EQ(trail[9]["url"], "https://shop.test/p2");
}

TEST_F(AgentAPITest, VisitorPanelFallbacks) {
  struct Case {
    const char* name;
    std::string device_type;
    std::string device_label;
    std::string session_referrer, visitor_referrer, referrer;
  };
  // The session's referrer comes before the visitor's, and one made only of blanks counts as
  // missing. An empty device type gets the label for unknown, while a type without a label of its
  // own, such as tv, is shown as stored.
  const std::vector<Case> cases = {
      {"tablet, session referrer wins", "tablet", "平板", "https://a.example/", "https://b.example/",
       "https://a.example/"},
      {"desktop, no referrer at all", "desktop", "电脑", "", " ", ""},
      {"empty device", "", "未知", "", "", ""},
      {"another stored device", "tv", "tv", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t session = NewSession(site_);
    Set("qd_visitors", VisitorOf(session),
        "device_type = '" + c.device_type + "', referrer = '" + c.visitor_referrer + "', first_seen_at = 42");
    // A creation time of 0 gives no usable first contact, which forces the fallback to
    // first_seen_at.
    Set("qd_sessions", session, "referrer = '" + c.session_referrer + "', created_at = 0");
    const json p =
        Body(Call("GET", "/api/agent/sessions/" + std::to_string(session) + "/visitor", admin_cookies_))["data"];
    EXPECT_EQ(p["device_label"], c.device_label);
    EXPECT_EQ(p["referrer"], c.referrer);
    // Without a session before, the first contact is the first visit.
    EXPECT_EQ(p["first_consult_at"], 42);
    EXPECT_EQ(p["lead_level_name"], "未标记");
    EXPECT_EQ(p["tags"], json::array());
  }

  ExpectRefused(
      Call("GET", "/api/agent/sessions/" + std::to_string(NewSession(other_site_)) + "/visitor", owner_cookies_), 403,
      En("handlers.err_forbidden"));
  ExpectRefused(Call("GET", "/api/agent/sessions/999999/visitor", admin_cookies_), 404, "not found");
  // A session whose visitor row is gone.
  const int64_t orphan = NewSession(site_);
  // Only the visitor row goes. The session stays, so the owner still passes the access check and
  // the 404 comes from the missing visitor.
  db_->Exec("DELETE FROM qd_visitors WHERE id = " + std::to_string(VisitorOf(orphan)));
  ExpectRefused(Call("GET", "/api/agent/sessions/" + std::to_string(orphan) + "/visitor", owner_cookies_), 404,
                "not found");
}

// Reads that fail are server errors: a console must not show an empty list
// or conversation for rows it could not read.
TEST_F(AgentAPITest, FailedReadsAreServerErrors) {
  const int64_t session = NewSession(site_, 1, owner_);
  const std::string base = "/api/agent/sessions/" + std::to_string(session);

  // Renaming the table makes its reads fail while keeping the rows. The checks in between do not
  // end the test when they fail, so the table still gets its name back for the steps that follow.
  db_->Exec("RENAME TABLE qd_messages TO qd_messages_away");
  ExpectRefused(Call("GET", base + "/messages", owner_cookies_), 500, En("handlers.err_load_failed"));
  db_->Exec("RENAME TABLE qd_messages_away TO qd_messages");

  db_->Exec("RENAME TABLE qd_visitors TO qd_visitors_away");
  // The lists and the panel both read the visitors table, so one rename covers both endpoints.
  ExpectRefused(Call("GET", "/api/agent/session-lists", owner_cookies_), 500, En("handlers.err_load_failed"));
  ExpectRefused(Call("GET", base + "/visitor", owner_cookies_), 500, En("handlers.err_load_failed"));
  db_->Exec("RENAME TABLE qd_visitors_away TO qd_visitors");
}

}  // namespace
}  // namespace quendal
