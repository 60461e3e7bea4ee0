/*
 * Sends the widget's calls over real loopback connections to a server on a test database, then
 * checks the answers, the stored rows, the socket frames and the recorded hook calls. SetUp adds
 * one site, and a test usually gets a visitor token from init and passes it, with the site key, to
 * the later calls. The first message opens a session, and closing the chat replaces the token. The
 * refusals follow a fixed order: the body, the site, the origin, then the visitor and the session.
 * Failures are provoked by changing the database directly between calls.
 */
#include "handlers/widget/widget_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "services/chat_test_env.h"
#include "services/visitors/chat_visitors.h"
#include "services/visitors/visitor_identity.h"
#include "support/raw_http.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::Fetch;
using testing::RawResponse;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Key of the site that SetUp adds. The tests' other sites need keys of their own.
constexpr const char* kKey = "sk_quendal_aaaaaaaaaaaaaaaaaaaaaaaa";
// The Origin that Post sends by default. Its host is on the site's allowed list, so a call passes
// the origin check unless a test gives other headers.
constexpr const char* kOrigin = "https://shop.test";
constexpr int64_t kOwner = 10;

// The widget API behind a real server, as the route table binds it.
class WidgetAPITest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // The base SetUp may have skipped or failed, and either one only returns from that function;
    // without its database nothing below can work.
    if (IsSkipped() || HasFatalFailure()) return;
    // The list allows the bare domain and, through the wildcard, its subdomains. It names no port,
    // which matters to the origin test below.
    site_ = AddSite(kOwner, kKey, R"(["shop.test","*.shop.test"])", R"({"widget_locale":"en"})");

    ASSERT_TRUE(RegisterWidgetAPIRoutes(router_).ok());
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which the tests read back with server_->Port().
    options.port = 0;
    options.io_threads = 1;
    options.handler_threads = 4;
    // The rules come from the bound routes, so this has to follow their registration. They carry
    // the size caps that the test of oversized bodies relies on.
    options.body_rule = router_.BodyRules();
    server_ = std::make_unique<http::Server>(options, router_.AsHandler());
    ASSERT_TRUE(server_->Listen().ok());
    server_->Start();
  }

  void TearDown() override {
    // The server goes before the base fixture tears down the database that its handlers use.
    server_.reset();
    ChatDbTest::TearDown();
  }

  // A given header list replaces the default Origin instead of adding to it, so an empty list
  // sends a request with no Origin at all. No answer counts as a failure and gives an empty
  // response, so the test can go on.
  RawResponse Post(const std::string& path, const std::string& body, HeaderList headers = {{"Origin", kOrigin}}) {
    headers.emplace_back("Content-Type", "application/json");
    std::optional<RawResponse> r = Fetch(server_->Port(), "POST", path, headers, body);
    EXPECT_TRUE(r) << path;
    return r ? *r : RawResponse{};
  }
  // dump() throws on text that is not valid UTF-8, so tests that send broken bytes or malformed
  // JSON use the string overload above.
  RawResponse Post(const std::string& path, const nlohmann::json& body, HeaderList headers = {{"Origin", kOrigin}}) {
    return Post(path, body.dump(), std::move(headers));
  }

  // Parses without exceptions; a body that is not JSON gives a discarded value and fails the
  // check, with the body shown.
  static nlohmann::json Body(const RawResponse& r) {
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  // init for a new visitor; gives the data.
  nlohmann::json Init(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json body = {{"site_key", kKey}, {"page_url", "https://shop.test/p"}};
    // Fields in `extra` replace the defaults of the same name.
    body.update(extra);
    RawResponse r = Post("/api/widget/init", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"];
  }

  // Checks the shape that refusals share: the status, success false and the exact message. `what`
  // only labels the failure output.
  void ExpectRefused(const RawResponse& r, int status, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    const nlohmann::json body = Body(r);
    EXPECT_EQ(body["success"], false) << what;
    EXPECT_EQ(body["message"], message) << what;
  }

  int64_t site_ = 0;
  http::Router router_;
  // Runs the handler of router_ and is declared after it, so it would be destroyed first even
  // without the reset in TearDown.
  std::unique_ptr<http::Server> server_;
};

TEST_F(WidgetAPITest, InitGivesTheVisitorItsTokenAndSocket) {
  RawResponse r =
      Post("/api/widget/init",
           nlohmann::json{{"site_key", kKey}, {"page_url", "https://shop.test/p"}, {"referrer", "https://ref.test/"}},
           {{"Origin", kOrigin}, {"User-Agent", "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 Safari/537.36"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The caller's own origin is echoed rather than "*", so the answer differs between origins, and
  // Vary tells caches so.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(r.Header("Vary"), "Origin");
  // The visitor is known by the token in the body and not by a cookie, so the browser needs no
  // permission to send credentials.
  EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Credentials"));

  const nlohmann::json body = Body(r);
  EXPECT_EQ(body["success"], true);
  const nlohmann::json& d = body["data"];
  const std::string token = d["visitor_token"];
  EXPECT_TRUE(IsGeneratedVisitorToken(token)) << token;
  EXPECT_GT(d["visitor_id"].get<int64_t>(), 0);
  // Init opens no session. Until the first message the id is 0 and the status -1, which differs
  // from 0, the status of a queued session.
  EXPECT_EQ(d["session_id"], 0);
  EXPECT_EQ(d["session_status"], -1);
  // No agent console is connected here; with one connected, the message test below gets "queued".
  EXPECT_EQ(d["service_state"], "offline");
  // The socket address does not follow the random port this server listens on; the next test shows
  // that it is built from the configured public address.
  EXPECT_EQ(d["ws_url"], "ws://127.0.0.1:8020/ws/visitor");
  EXPECT_TRUE(d["brand"].contains("product_name"));
  EXPECT_EQ(d["visitor"],
            (nlohmann::json{{"name", ""}, {"email", ""}, {"external_user_id", ""}, {"identity_verified", false}}));

  const DbRow v = *db_->Row("SELECT * FROM qd_visitors WHERE visitor_token = ?", {token});
  EXPECT_EQ(RowText(v, "browser"), "Chrome");
  EXPECT_EQ(RowText(v, "ip_first"), "127.0.0.1");
  EXPECT_EQ(RowText(v, "landing_url"), "https://shop.test/p");
  EXPECT_EQ(RowText(v, "referrer"), "https://ref.test/");
  // Init itself reports the page view, once, with the visitor it has just created.
  ASSERT_EQ(calls_.page_events.size(), 1u);
  EXPECT_EQ(calls_.page_events[0].url, "https://shop.test/p");
  EXPECT_EQ(calls_.page_events[0].visitor_id, d["visitor_id"].get<int64_t>());

  // The same token again: the same visitor, counted once more.
  const nlohmann::json again = Init({{"visitor_token", token}});
  EXPECT_EQ(again["visitor_id"], d["visitor_id"]);
  EXPECT_EQ(RowInt(*db_->Row("SELECT visit_count FROM qd_visitors WHERE visitor_token = ?", {token}), "visit_count"),
            2);

  // An unknown token of the generated form is kept; any other is replaced.
  EXPECT_EQ(Init({{"visitor_token", "00112233445566778899aabbccddeeff"}})["visitor_token"],
            "00112233445566778899aabbccddeeff");
  const std::string chosen = Init({{"visitor_token", "admin"}})["visitor_token"];
  EXPECT_NE(chosen, "admin");
  EXPECT_TRUE(IsGeneratedVisitorToken(chosen));
}

// The page address ends in the first two bytes of a three-byte character, and the browser text
// holds two bytes that never occur in UTF-8. Each bad byte becomes a replacement character of its
// own, so both stored texts show two of them. The page address is sent as raw text because a JSON
// value holding it could not be dumped.
TEST_F(WidgetAPITest, ClientTextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  RawResponse r = Post("/api/widget/init",
                       "{\"site_key\":\"" + std::string(kKey) + "\",\"page_url\":\"https://shop.test/\xe4\xb8\"}",
                       {{"Origin", kOrigin}, {"User-Agent", "Mozilla/5.0 \xff\xfe Chrome/120.0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = Body(r)["data"]["visitor_token"];
  const DbRow v = *db_->Row("SELECT * FROM qd_visitors WHERE visitor_token = ?", {token});
  EXPECT_EQ(RowText(v, "ua_raw"), "Mozilla/5.0 \xEF\xBF\xBD\xEF\xBF\xBD Chrome/120.0");
  EXPECT_EQ(RowText(v, "landing_url"), "https://shop.test/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(WidgetAPITest, TheSocketAddressFollowsThePublicAddress) {
  for (const auto& [site_url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://chat.example", "wss://chat.example/ws/visitor"},
           // A trailing "/" would make the path //ws/visitor, which no socket reaches.
           {"https://chat.example/", "wss://chat.example/ws/visitor"},
           {"http://10.0.0.5:8020/", "ws://10.0.0.5:8020/ws/visitor"},
       }) {
    // The server keeps running while the address changes, so init has to work out the socket
    // address on each call. https gives wss and http gives ws.
    ASSERT_TRUE(UpdateAndSave([&](Config& c) {
                  c.admin.site_url = site_url;
                  return Status::Ok();
                }).ok());
    EXPECT_EQ(Init()["ws_url"], want) << site_url;
  }
}

// Follows one message through everything it touches: the answer, the session row, both sockets,
// the hooks, polling and the status call. The later steps build on the session that the first
// message opens.
TEST_F(WidgetAPITest, AMessageTravelsToTheRoomAndBack) {
  const nlohmann::json init = Init();
  const std::string token = init["visitor_token"];
  const int64_t visitor = init["visitor_id"];
  // The console has to connect before the message is sent: it makes the service state "queued"
  // rather than "offline", and it must be there to receive the session frame.
  auto console = AgentSocket(kOwner);
  auto widget = VisitorSocket(site_, visitor, 0);  // no session yet: in no room
  db_->Exec("INSERT INTO qd_webhooks (user_id, url, events, enabled) VALUES (" + std::to_string(kOwner) +
            ", 'https://hooks.example.com/in', '', 1)");

  RawResponse sent = Post("/api/widget/message",
                          nlohmann::json{{"site_key", kKey},
                                         {"visitor_token", token},
                                         {"content", " Hello <b>there</b> "},
                                         {"page_url", "https://shop.test/cart"}},
                          {{"Origin", kOrigin}, {"Referer", "https://shop.test/cart"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.Header("Access-Control-Allow-Origin"), kOrigin);
  const nlohmann::json data = Body(sent)["data"];
  const int64_t session = data["session_id"];
  ASSERT_GT(session, 0);
  // The stored text is trimmed and freed of markup: " Hello <b>there</b> " becomes "Hello there".
  // The notify hook checked below gets the text as it was sent.
  EXPECT_EQ(data["message"]["content"], "Hello there");
  EXPECT_EQ(data["message"]["sender_type"], 1);
  EXPECT_EQ(data["message"]["sender_id"], visitor);
  EXPECT_EQ(data["session_status"], 0);
  EXPECT_EQ(data["service_state"], "queued") << "the owner's console is connected";

  const DbRow s = *db_->Row("SELECT * FROM qd_sessions WHERE id = ?", {session});
  EXPECT_EQ(RowText(s, "source_url"), "https://shop.test/cart");
  EXPECT_EQ(RowText(s, "referrer"), "https://shop.test/cart");
  EXPECT_EQ(RowInt(s, "unread_agent"), 1);

  // The widget's socket was moved into the new room and got the message.
  const auto frames = Frames(*widget);
  ASSERT_EQ(FrameTypes(frames), (std::vector<std::string>{"message.new", "service.status"}));
  // The frame carries the same message object as the HTTP answer, including its id, and polling
  // below returns that object again.
  EXPECT_EQ(frames[0]["payload"], data["message"]);
  EXPECT_EQ(frames[1]["payload"]["service_state"], "queued");
  const auto agent_frames = Frames(*console);
  // The console is told that a session changed and that it is new; the message itself goes only to
  // the widget's socket.
  ASSERT_EQ(FrameTypes(agent_frames), std::vector<std::string>{"session.updated"});
  EXPECT_EQ(agent_frames[0]["payload"], (nlohmann::json{{"session_id", session}, {"is_new", true}}));

  // The hooks heard of it.
  ASSERT_EQ(calls_.notify.size(), 1u);
  EXPECT_EQ(calls_.notify[0].session_id, session);
  EXPECT_EQ(calls_.notify[0].text, " Hello <b>there</b> ");
  EXPECT_TRUE(calls_.notify[0].is_new);
  ASSERT_EQ(calls_.webhooks.size(), 2u);
  EXPECT_EQ(calls_.webhooks[0].owner, kOwner);
  EXPECT_EQ(calls_.webhooks[1].event, "session.created");
  ASSERT_EQ(calls_.faq.size(), 1u) << "queued without an agent: an automatic answer is tried";
  EXPECT_EQ(calls_.faq[0].site_id, site_);

  // A second message goes into the same session.
  RawResponse second =
      Post("/api/widget/message", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"content", "Anyone?"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(Body(second)["data"]["session_id"], session);
  EXPECT_FALSE(calls_.notify[1].is_new);

  // Polling returns both, in order.
  RawResponse listed = Post("/api/widget/messages", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const nlohmann::json list = Body(listed)["data"];
  EXPECT_EQ(list["session_id"], session);
  ASSERT_EQ(list["messages"].size(), 2u);
  EXPECT_EQ(list["messages"][0], data["message"]);
  EXPECT_EQ(list["messages"][1]["content"], "Anyone?");
  const int64_t first_id = list["messages"][0]["id"];
  // since_id is exclusive: with the id of the first message, only the second one comes back.
  RawResponse newer = Post(
      "/api/widget/messages",
      nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"session_id", session}, {"since_id", first_id}});
  ASSERT_EQ(Body(newer)["data"]["messages"].size(), 1u);

  // The status call shows the queued session.
  RawResponse status = Post("/api/widget/status", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}});
  ASSERT_EQ(status.status, 200);
  const nlohmann::json st = Body(status)["data"];
  EXPECT_EQ(st["session_id"], session);
  EXPECT_EQ(st["session_status"], 0);
  EXPECT_EQ(st["service_state"], "queued");

  // init now reports the open session and moves the visitor's sockets there.
  auto later_widget = VisitorSocket(site_, visitor, 0);
  EXPECT_EQ(Init({{"visitor_token", token}})["session_id"], session);
  EXPECT_EQ(WSHub().SessionOf(*later_widget), session);
}

TEST_F(WidgetAPITest, ReadMarksAndFullLoadsResetTheVisitorsCounter) {
  const nlohmann::json init = Init();
  const std::string token = init["visitor_token"];
  // A session in status 1 with agent 7, which is why the read call below reports the service as
  // "active".
  const int64_t session = AddSession(site_, init["visitor_id"], 1, 7);
  for (int i = 0; i < 2; ++i) {
    db_->Exec("INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content) VALUES (" +
              std::to_string(session) + ", 2, 7, 'text', 'answer')");
  }
  // Reads the counter from the database, so that each step checks the stored value as well as the
  // one in the answer.
  auto unread = [&] {
    return RowInt(*db_->Row("SELECT unread_visitor FROM qd_sessions WHERE id = ?", {session}), "unread_visitor");
  };
  // The messages were inserted directly and not through a send, so the counter is set by hand to
  // match the two of them.
  db_->Exec("UPDATE qd_sessions SET unread_visitor = 2");
  // A load with since_id is a poll for news and leaves the counter at 2. Only the full load that
  // follows, without since_id, takes it to 0.
  RawResponse partial =
      Post("/api/widget/messages", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"since_id", 1}});
  EXPECT_EQ(Body(partial)["data"]["unread_visitor"], 2);
  EXPECT_EQ(unread(), 2);
  RawResponse full = Post("/api/widget/messages", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}});
  EXPECT_EQ(Body(full)["data"]["unread_visitor"], 0);
  EXPECT_EQ(unread(), 0);

  db_->Exec("UPDATE qd_sessions SET unread_visitor = 5");
  // Marking as read clears the counter without loading any message, here from 5 to 0.
  RawResponse read =
      Post("/api/widget/read", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"session_id", session}});
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Body(read)["data"]["unread_visitor"], 0);
  EXPECT_EQ(Body(read)["data"]["service_state"], "active");
  EXPECT_EQ(unread(), 0);
}

// Closing gives the visitor a new token and session 0. The old token stops working for every call
// tried below, so whoever still holds it cannot read the closed chat.
TEST_F(WidgetAPITest, ClosingTheChatReplacesTheToken) {
  const std::string token = Init()["visitor_token"];
  ASSERT_EQ(Post("/api/widget/message", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"content", "hi"}})
                .status,
            200);
  RawResponse closed = Post("/api/widget/session/close", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  const nlohmann::json d = Body(closed)["data"];
  EXPECT_EQ(d["session_id"], 0);
  const std::string fresh = d["visitor_token"];
  EXPECT_TRUE(IsGeneratedVisitorToken(fresh));
  EXPECT_NE(fresh, token);

  // One body serves all five calls; those that need no content ignore it.
  for (const char* path : {"/api/widget/messages", "/api/widget/message", "/api/widget/status", "/api/widget/read",
                           "/api/widget/session/close"}) {
    ExpectRefused(Post(path, nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"content", "x"}}), 404,
                  "visitor not found", path);
  }
  // The new token belongs to a known visitor, so the answer is an empty conversation and not
  // "visitor not found".
  RawResponse listed = Post("/api/widget/messages", nlohmann::json{{"site_key", kKey}, {"visitor_token", fresh}});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(Body(listed)["data"], (nlohmann::json{{"session_id", 0}, {"messages", nlohmann::json::array()}}));
}

// A visitor table that cannot be read is a failure, never an unknown
// visitor: the widget answers "visitor not found" by dropping its token and
// starting over as somebody new.
TEST_F(WidgetAPITest, AVisitorLookupThatFailsIsAnErrorNotAnUnknownVisitor) {
  // The token is issued while the table still exists, so each call below sends one that was valid
  // and cannot be excused as unknown.
  const std::string token = Init()["visitor_token"];
  db_->Exec("DROP TABLE qd_visitors");
  struct Case {
    const char* path;
    std::string message;
  };
  // The close call reports a failed lookup under its own message; the other five share "visitor
  // error".
  for (const Case& c : std::vector<Case>{
           {"/api/widget/messages", "visitor error"},
           {"/api/widget/message", "visitor error"},
           {"/api/widget/status", "visitor error"},
           {"/api/widget/read", "visitor error"},
           {"/api/widget/init", "visitor error"},
           {"/api/widget/session/close", "close failed"},
       }) {
    ExpectRefused(Post(c.path, nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"content", "x"}}), 500,
                  c.message, c.path);
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sessions"), 0) << "no session was opened for the message";
}

TEST_F(WidgetAPITest, OriginsOutsideTheAllowedDomainsAreRefused) {
  const std::string body = nlohmann::json{{"site_key", kKey}}.dump();
  struct Case {
    HeaderList headers;
    // acao is the expected Access-Control-Allow-Origin value, with "" for a missing header.
    int status;
    std::string acao;
  };
  // Hosts match regardless of case, but the header repeats the origin as it was sent, capitals
  // included. An Origin of "null" is refused even beside an allowed Referer, and a Referer on its
  // own is not checked, which is why the last case passes with a foreign one.
  for (const Case& c : std::vector<Case>{
           {{{"Origin", "https://shop.test"}}, 200, "https://shop.test"},
           {{{"Origin", "https://m.SHOP.test"}}, 200, "https://m.SHOP.test"},
           {{{"Origin", "https://evil.test"}}, 403, ""},
           {{{"Origin", "http://shop.test:8080"}}, 403, ""},  // the port counts
           {{{"Origin", "null"}, {"Referer", "https://shop.test/p"}}, 403, ""},
           {{{"Origin", "null"}}, 403, ""},
           {{}, 200, ""},  // no Origin: a server-side caller
           {{{"Referer", "https://evil.test/"}}, 200, ""},
       }) {
    const std::string what = c.headers.empty() ? "(none)" : c.headers[0].second;
    RawResponse r = Post("/api/widget/ping", body, c.headers);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.acao) << what;
    if (c.status == 403) {
      // A refused origin gets no cross-origin headers, so a browser keeps the answer from the
      // page.
      ExpectRefused(r, 403, "domain not allowed", what);
      EXPECT_FALSE(r.HasHeader("Vary")) << what;
    }
  }

  // Sites without a list accept every origin; a port in the pattern is matched.
  AddSite(kOwner, "sk_quendal_bbbbbbbbbbbbbbbbbbbbbbbb", "");
  AddSite(kOwner, "sk_quendal_cccccccccccccccccccccccc", "[]");
  AddSite(kOwner, "sk_quendal_dddddddddddddddddddddddd", "shop.test:8080");
  for (const char* key : {"sk_quendal_bbbbbbbbbbbbbbbbbbbbbbbb", "sk_quendal_cccccccccccccccccccccccc"}) {
    for (const char* origin : {"https://anything.test", "null"}) {
      RawResponse r = Post("/api/widget/ping", nlohmann::json{{"site_key", key}}, {{"Origin", origin}});
      EXPECT_EQ(r.status, 200) << key << " " << origin;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), origin);
    }
  }
  // The main site refused this same origin because its patterns name no port; here the pattern has
  // 8080 and matches.
  EXPECT_EQ(Post("/api/widget/ping", nlohmann::json{{"site_key", "sk_quendal_dddddddddddddddddddddddd"}},
                 {{"Origin", "http://shop.test:8080"}})
                .status,
            200);
}

// A preflight has no body and so names no site, which leaves no list to check the origin against.
// Any origin is echoed, and the POST that follows is the one that gets checked.
TEST_F(WidgetAPITest, PreflightsAnswerForAnySite) {
  for (const char* path : {"/api/widget/init", "/api/widget/message", "/api/widget/ping", "/api/widget/set-user"}) {
    auto r = Fetch(server_->Port(), "OPTIONS", path,
                   {{"Origin", "https://unknown.test"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "https://unknown.test");
    EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  }
  // Without an Origin there is nothing to echo, so the header is left out, yet the answer is still
  // 204.
  auto bare = Fetch(server_->Port(), "OPTIONS", "/api/widget/status");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 204);
  EXPECT_FALSE(bare->HasHeader("Access-Control-Allow-Origin"));
}

TEST_F(WidgetAPITest, BadRequestsAreRefusedInOrder) {
  const nlohmann::json init = Init();
  const std::string token = init["visitor_token"];
  const int64_t other_visitor = AddVisitor(site_, "ffffffffffffffffffffffffffffffff");
  // A session of another visitor on the same site. Asking for it must give the same 404 as the id
  // 999999 that does not exist, so that the answer does not reveal which sessions exist.
  const int64_t foreign_session = AddSession(site_, other_visitor, 0);
  const std::string unknown_site = "sk_quendal_eeeeeeeeeeeeeeeeeeeeeeee";

  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  // The body is checked before the site: the cases with the key "k", which no site has, get 400
  // and not 404. A known field of the wrong type counts as malformed, such as a session_id of "7"
  // or a since_id of 1.5. A blank key is "invalid" to ping but "site not found" to init.
  const std::vector<Case> cases = {
      {"/api/widget/init", "{", 400, "invalid json"},
      {"/api/widget/set-user", "[1]", 400, "invalid json"},
      {"/api/widget/init", R"({"site_key":5})", 400, "invalid json"},
      {"/api/widget/init", R"({"site_key":")" + std::string(kKey) + R"(","name":["x"]})", 400, "invalid json"},
      {"/api/widget/messages", "", 400, "invalid"},
      {"/api/widget/messages", R"({"site_key":"k","session_id":"7"})", 400, "invalid"},
      {"/api/widget/messages", R"({"site_key":"k","since_id":1.5})", 400, "invalid"},
      {"/api/widget/message", R"({"site_key":"k","content":42})", 400, "invalid"},
      {"/api/widget/session/close", "null", 400, "invalid"},
      {"/api/widget/ping", R"({"site_key":"  "})", 400, "invalid"},
      {"/api/widget/status", "{}", 400, "invalid"},
      {"/api/widget/read", R"({"visitor_token":"x"})", 400, "invalid"},
      {"/api/widget/init", R"({"site_key":"  "})", 404, "site not found"},
      {"/api/widget/init", R"({"site_key":")" + unknown_site + R"("})", 404, "site not found"},
      {"/api/widget/message", R"({"site_key":")" + unknown_site + R"("})", 404, "site not found"},
      {"/api/widget/ping", R"({"site_key":")" + unknown_site + R"("})", 404, "site not found"},
      {"/api/widget/messages", R"({"site_key":")" + std::string(kKey) + R"(","visitor_token":""})", 404,
       "visitor not found"},
      {"/api/widget/session/close", R"({"site_key":")" + std::string(kKey) + R"(","visitor_token":"   "})", 404,
       "visitor not found"},
      {"/api/widget/messages",
       R"({"site_key":")" + std::string(kKey) + R"(","visitor_token":")" + token + R"(","session_id":)" +
           std::to_string(foreign_session) + "}",
       404, "session not found"},
      {"/api/widget/status",
       R"({"site_key":")" + std::string(kKey) + R"(","visitor_token":")" + token + R"(","session_id":)" +
           std::to_string(foreign_session) + "}",
       404, "session not found"},
      {"/api/widget/read",
       R"({"site_key":")" + std::string(kKey) + R"(","visitor_token":")" + token + R"(","session_id":999999})", 404,
       "session not found"},
      {"/api/widget/set-user", R"({"site_key":")" + std::string(kKey) + R"(","visitor_token":")" + token + R"("})", 400,
       "empty identity"},
      {"/api/widget/init", R"({"site_key":")" + std::string(kKey) + R"(","email":"not-an-address"})", 400,
       "invalid email"},
      {"/api/widget/init",
       R"({"site_key":")" + std::string(kKey) + R"(","meta":{"x":")" + std::string(3000, 'a') + R"("}})", 400,
       "meta too large"},
  };
  for (const Case& c : cases) {
    RawResponse r = Post(c.path, c.body);
    ExpectRefused(r, c.status, c.message, c.path + " " + c.body.substr(0, 80));
    // Refusals before the origin check carry no cross-origin headers; later
    // ones do, so that the widget can read them.
    const bool after_origin_check =
        c.message != "site not found" && c.message != "invalid" && c.message != "invalid json";
    EXPECT_EQ(r.HasHeader("Access-Control-Allow-Origin"), after_origin_check) << c.path << " " << c.body.substr(0, 80);
  }

  // The method guard, reached only when a handler is called directly.
  http::Request get = testing::MakeRequest("GET", "/api/widget/init");
  http::Response w;
  HandleWidgetInit(get, w, RequestDeps{.db = db(), .hub = hub()});
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(nlohmann::json::parse(w.body)["message"], "method");
}

// Each step breaks one table, expects the message of that failure and restores the table before
// the next step. Tables are renamed and not dropped, so their rows survive and the token stays
// valid throughout.
TEST_F(WidgetAPITest, DatabaseFailuresAreReportedAsServerErrors) {
  const std::string token = Init()["visitor_token"];
  const nlohmann::json msg = {{"site_key", kKey}, {"visitor_token", token}, {"content", "hi"}};

  // The trigger makes updates of visitors fail while reads still work, so the close call finds its
  // visitor and fails only when it stores the new token.
  db_->Exec(
      "CREATE TRIGGER qd_test_no_visitor_update BEFORE UPDATE ON qd_visitors FOR EACH ROW"
      " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  ExpectRefused(Post("/api/widget/session/close", msg), 500, "close failed", "token not stored");
  db_->Exec("DROP TRIGGER qd_test_no_visitor_update");

  db_->Exec("RENAME TABLE qd_messages TO qd_messages_away");
  ExpectRefused(Post("/api/widget/message", msg), 500, "message error", "no messages table");
  db_->Exec("RENAME TABLE qd_messages_away TO qd_messages");

  // Clears the sessions left by the earlier steps, so that the final message starts without an
  // open one.
  db_->Exec("DELETE FROM qd_sessions");
  db_->Exec("RENAME TABLE qd_sessions TO qd_sessions_away");
  ExpectRefused(Post("/api/widget/message", msg), 500, "session error", "no sessions table");
  db_->Exec("RENAME TABLE qd_sessions_away TO qd_sessions");

  db_->Exec("RENAME TABLE qd_visitors TO qd_visitors_away");
  ExpectRefused(Post("/api/widget/init", nlohmann::json{{"site_key", kKey}}), 500, "visitor error", "no visitors");
  ExpectRefused(Post("/api/widget/set-user", nlohmann::json{{"site_key", kKey}, {"name", "Ann"}}), 500, "visitor error",
                "no visitors");
  db_->Exec("RENAME TABLE qd_visitors_away TO qd_visitors");

  // A conversation that cannot be read is an error, never an empty one.
  ASSERT_EQ(Post("/api/widget/message", msg).status, 200);
  db_->Exec("RENAME TABLE qd_messages TO qd_messages_away");
  ExpectRefused(Post("/api/widget/messages", msg), 500, "messages error", "no messages table");
  db_->Exec("RENAME TABLE qd_messages_away TO qd_messages");
}

TEST_F(WidgetAPITest, MarkupOnlyMessagesAreRefusedAndStoreNothing) {
  const std::string token = Init()["visitor_token"];
  // None of these leaves any text once tags and blanks are gone: an empty element, blanks only, a
  // lone image tag and a text that was empty to begin with.
  for (const char* content : {"<p></p>", "   ", "<img src=x onerror=alert(1)>", ""}) {
    RawResponse r =
        Post("/api/widget/message", nlohmann::json{{"site_key", kKey}, {"visitor_token", token}, {"content", content}});
    ExpectRefused(r, 400, std::string(kWidgetPlainTextOnly), content);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), kOrigin) << "the widget may read this refusal";
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sessions WHERE status = 0"), 1)
      << "the session opened for the first text remains, and is reused";
  EXPECT_TRUE(calls_.notify.empty());
}

TEST_F(WidgetAPITest, IdentityIsCheckedWithTheSiteSecret) {
  // Has to equal the secret that AddSite gives the site, or the signature below would not be
  // accepted.
  const std::string secret = "secret-of-" + std::string(kKey);
  // The signature covers the user id together with the name, so a caller that sends the hash must
  // send the name with it.
  const std::string good = SignUserIdentity(secret, "u-42", "Ann");
  struct Case {
    nlohmann::json extra;
    int status;
    std::string message;
  };
  // A wrong hash, a missing hash and a missing name are told apart by their messages. The id is
  // given as user_id, userId and id in turn, so each spelling is seen to lead to the check.
  for (const Case& c : std::vector<Case>{
           {{{"user_id", "u-42"}, {"name", "Ann"}, {"user_hash", "00"}}, 403, "identity_hash_invalid"},
           {{{"userId", "u-42"}, {"name", "Ann"}}, 403, "identity_hash_required"},
           {{{"id", "u-42"}, {"userHash", good}}, 403, "identity_name_required"},
       }) {
    nlohmann::json body = {{"site_key", kKey}};
    body.update(c.extra);
    ExpectRefused(Post("/api/widget/init", body), c.status, c.message, c.extra.dump());
  }

  // The right signature (through the aliases) verifies the visitor.
  nlohmann::json ok =
      Init({{"user_id", " "}, {"userId", "u-42"}, {"name", "Ann"}, {"user_hash", ""}, {"userHash", good}});
  EXPECT_EQ(
      ok["visitor"],
      (nlohmann::json{{"name", "Ann"}, {"email", ""}, {"external_user_id", "u-42"}, {"identity_verified", true}}));

  // set-user takes the name from "username" and stores the identity.
  const std::string token = ok["visitor_token"];
  // The token is sent with blanks around it and must still find the same visitor, not create a
  // second one.
  RawResponse set = Post("/api/widget/set-user", nlohmann::json{{"site_key", kKey},
                                                                {"visitor_token", " " + token + " "},
                                                                {"user_id", "u-42"},
                                                                {"username", "Ann"},
                                                                {"user_hash", good},
                                                                {"email", "ann@shop.test"}});
  ASSERT_EQ(set.status, 200) << set.body;
  const nlohmann::json d = Body(set)["data"];
  EXPECT_EQ(d["visitor_token"], token);
  EXPECT_EQ(d["visitor_id"], ok["visitor_id"]);
  EXPECT_EQ(d["visitor"]["email"], "ann@shop.test");
  EXPECT_EQ(d["visitor"]["identity_verified"], true);
  // The answer describes the visitor only; unlike init it says nothing of a session.
  EXPECT_FALSE(d.contains("session_id"));

  // In "off" mode the user id is stored unverified.
  db_->Exec("UPDATE qd_sites SET widget_config = '{\"identity_verify\":\"off\"}', updated_at = updated_at + 10");
  nlohmann::json off = Init({{"user_id", "u-7"}, {"name", "Bo"}});
  EXPECT_EQ(off["visitor"]["external_user_id"], "u-7");
  EXPECT_EQ(off["visitor"]["identity_verified"], false);
}

TEST_F(WidgetAPITest, PingsMoveTheLastSeenTimeAtMostEveryFiveMinutes) {
  auto seen = [&] {
    return RowInt(*db_->Row("SELECT widget_last_seen_at FROM qd_sites WHERE id = ?", {site_}), "widget_last_seen_at");
  };
  const nlohmann::json ping = {{"site_key", kKey}, {"page_url", "https://shop.test/"}};
  RawResponse r = Post("/api/widget/ping", ping);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["data"], (nlohmann::json{{"ok", true}}));
  const int64_t first = seen();
  // Five seconds of leeway allow for the time between the server's write and this check.
  EXPECT_GE(first, testing::Now() - 5);

  // 100 seconds ago is well inside the 300 second interval, so neither of the two pings may write
  // the row.
  const int64_t recent = testing::Now() - 100;
  db_->Exec("UPDATE qd_sites SET widget_last_seen_at = " + std::to_string(recent));
  Post("/api/widget/ping", ping);
  Post("/api/widget/ping", ping);
  EXPECT_EQ(seen(), recent) << "within 300 seconds nothing moves";

  // 400 seconds ago lies outside the interval, so a single ping brings the time up to now.
  db_->Exec("UPDATE qd_sites SET widget_last_seen_at = " + std::to_string(testing::Now() - 400));
  Post("/api/widget/ping", ping);
  EXPECT_GE(seen(), testing::Now() - 5);
}

TEST_F(WidgetAPITest, BodiesOverTheCapsAreRefusedFromTheirHeadAsUnparsable) {
  // The page address alone is 65536 bytes, so the whole body is longer than that; the smaller one
  // below exceeds 4096 in the same way. Ping and status are tested with the smaller body because
  // their cap is lower than that of the calls carrying visitor text.
  const std::string big_text = nlohmann::json{{"site_key", kKey}, {"page_url", std::string(65536, 'a')}}.dump();
  const std::string big_status = nlohmann::json{{"site_key", kKey}, {"page_url", std::string(4096, 'a')}}.dump();
  // As a body cut at the limit would be: 400 with the call's message, and,
  // like every refusal before the site is known, no cross-origin headers.
  const struct {
    const char* path;
    // A reference to one of the two bodies above, which outlive the table, so the large texts are
    // not copied for each case.
    const std::string& body;
    const char* message;
  } cases[] = {
      {"/api/widget/init", big_text, "invalid json"},
      {"/api/widget/set-user", big_text, "invalid json"},
      {"/api/widget/message", big_text, "invalid"},
      {"/api/widget/ping", big_status, "invalid"},
      {"/api/widget/status", big_status, "invalid"},
  };
  for (const auto& c : cases) {
    const RawResponse res = Post(c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(nlohmann::json::parse(res.body, nullptr, false), (nlohmann::json{{"message", c.message}, {"success", false}}))
        << c.path << res.body;
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "") << c.path;
  }
  // Just under the caps is read.
  const std::string fits = nlohmann::json{{"site_key", kKey}, {"page_url", std::string(3000, 'a')}}.dump();
  EXPECT_EQ(Post("/api/widget/ping", fits).status, 200);
  // 60000 characters are far more than ping accepts, yet init reads them, which shows that the two
  // groups of calls have separate caps.
  const std::string fits_text = nlohmann::json{{"site_key", kKey}, {"page_url", std::string(60000, 'a')}}.dump();
  EXPECT_EQ(Post("/api/widget/init", fits_text).status, 200);
}

TEST_F(WidgetAPITest, OddBodiesNeverFailTheServer) {
  const std::string token = Init()["visitor_token"];
  const std::string k = kKey;
  // Mixes empty input, valid JSON of the wrong kind, numbers out of range, broken UTF-8, a NUL in
  // the token, deep nesting and a trailing comma. Several carry the real site key and token, so
  // that they get past the first checks and reach the code behind them.
  const std::vector<std::string> bodies = {
      "",
      " ",
      "{}",
      "[]",
      "\"x\"",
      "1e999",
      "{\"site_key\":null}",
      "{\"site_key\":\"" + k + "\",\"meta\":null}",
      "{\"site_key\":\"" + k + "\",\"meta\":[1,{\"a\":[]}]}",
      "{\"SITE_KEY\":\"" + k + "\"}",
      "{\"site_key\":\"" + k + "\",\"visitor_token\":\"" + token + "\",\"session_id\":-5,\"since_id\":-1}",
      "{\"site_key\":\"" + k + "\",\"visitor_token\":\"" + token + "\",\"session_id\":99999999999999999999}",
      "{\"site_key\":\"" + k + "\",\"visitor_token\":\"" + token + "\",\"content\":\"\xff\xfe bad utf8\"}",
      "{\"site_key\":\"" + k + "\",\"visitor_token\":\"\\u0000\"}",
      "{\"site_key\":\"../../etc/passwd\"}",
      std::string(100, '['),
      "{\"site_key\":\"" + k + "\",\"visitor_token\":{}}",
      "{\"a\":1,}",
  };
  for (const char* path : {"/api/widget/init", "/api/widget/set-user", "/api/widget/messages", "/api/widget/message",
                           "/api/widget/session/close", "/api/widget/ping", "/api/widget/status", "/api/widget/read"}) {
    // Every call gets every body, 8 times 18 or 144 requests in all. Only the range of the status
    // is checked, since a refusal and a success are both acceptable; a status of 500 or more, or
    // no answer, is not.
    for (const std::string& body : bodies) {
      RawResponse r = Post(path, body);
      EXPECT_GT(r.status, 0) << path << " " << body;
      EXPECT_LT(r.status, 500) << path << " " << body << ": " << r.body;
    }
  }
}

}  // namespace
}  // namespace quendal
