/*
 * Runs the visitor and agent chat sockets end to end, from handshake through frames to stored
 * rows, and checks the frame parser separately. A fixture starts a real server on loopback,
 * blocking clients talk to it, and the tests compare three views: the frames received, the
 * database rows, and the hub's connection and room counts. The hub lives in the same process as
 * the tests, so counts are taken relative to a baseline. The server works on its own threads, so a
 * state change that no frame announces is polled for rather than checked at once. Frames are
 * consumed as they are read, so the order of reads in a test matters as much as the order of
 * sends.
 */
#include "handlers/chat/ws_handlers.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlers/common/auth_session.h"
#include "handlers/served_router.h"
#include "handlers/widget/widget_api.h"
#include "infra/ws/hub.h"
#include "infra/i18n/request_locale.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_sessions.h"
#include "services/chat_test_env.h"
#include "support/raw_http.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using testing::Fetch;
using testing::RawResponse;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The fixture registers its site under kKey. Tests that need a second site use kOtherKey, and the
// two must differ because a handshake picks its site by key.
constexpr const char* kKey = "sk_quendal_wwwwwwwwwwwwwwwwwwwwwwww";
constexpr const char* kOtherKey = "sk_quendal_oooooooooooooooooooooooo";

// Waits (bounded) until `done` holds; false when it never did.
bool Eventually(const std::function<bool()>& done) {
  // 1000 tries with 10 ms between them give a limit of at least 10 seconds. A condition that
  // already holds returns without sleeping, so the limit costs time only when a test fails.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more try, because the condition may have come true during the last sleep.
  return done();
}

// Changes only ASCII a to z, independent of the locale; digits and other bytes stay. Used to build
// a token that differs from a valid one in case alone.
std::string Upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// A WebSocket client as a browser would open one.
class WsPeer {
 public:
  // Opens `target`; gives 101 when open (a refused handshake gives some
  // other status: use a raw request to see the refusal itself).
  int Open(uint16_t port, const std::string& target, const HeaderList& headers = {}) {
    net::ip::tcp::resolver resolver(ioc_);
    // A failed TCP connect throws here; only the WebSocket handshake below reports its failure
    // through a status.
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // The decorator runs later, while the handshake request is built, and the stream keeps it, so
    // the headers are captured by copy. set() replaces a field of the same name, so a name listed
    // twice would send only its last value.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    beast::error_code ec;
    // The error code overload keeps a refused handshake from throwing. The server's answer lands
    // in answer_ either way, which lets tests look at its headers.
    ws_.handshake(answer_, "127.0.0.1:" + std::to_string(port), target, ec);
    open_ = !ec;
    return answer_.result_int();
  }

  // The temporary string lives until the end of the full expression, and write() blocks until the
  // frame is sent, so the buffer stays valid.
  void Send(const json& frame) { ws_.write(net::buffer(frame.dump())); }
  void SendRaw(const std::string& text) { ws_.write(net::buffer(text)); }

  // The next frame, or nothing when the connection ended (or, as a guard
  // against a hanging test, nothing came for a long while).
  std::optional<json> Read() {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    // Asynchronous only so that the wait can be bounded; to the caller Read() still blocks. The
    // handler refers to the local buffer and result, so it must have run before this function
    // returns.
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    // An io_context that ran out of work stays stopped, and a later run would return at once
    // without reading. Restarting it makes each Read() after the first work.
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(20));
    if (!result) {
      // On a timeout the read is still pending. Cancelling it and running the context again lets
      // the handler finish while the locals it writes to still exist.
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
      ADD_FAILURE() << "no frame came";
      return std::nullopt;
    }
    // A close from the server and a broken connection look the same here: both give nothing and
    // record no test failure. Only the timeout above does.
    if (*result) return std::nullopt;
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  // The next frame of that type (others are skipped), matching `pred`.
  json ReadUntil(const std::string& type, const std::function<bool(const json&)>& pred = {}) {
    // Skipped frames are gone for good. A test that expects two frames must therefore ask for them
    // in the order the server sends them, or the first call swallows the frame the second one
    // waits for.
    while (std::optional<json> f = Read()) {
      if ((*f)["type"] == type && (!pred || pred((*f)["payload"]))) return (*f)["payload"];
    }
    ADD_FAILURE() << "no " << type << " frame";
    return json();
  }

  void Close() {
    // Lets a test close a peer explicitly and the destructor call Close() again without a second
    // closing handshake.
    if (!open_) return;
    open_ = false;
    beast::error_code ec;
    // The error is dropped because the server may already have ended the connection, as it does
    // after an oversized frame.
    ws_.close(websocket::close_code::normal, ec);
  }
  ~WsPeer() { Close(); }

  const websocket::response_type& answer() const { return answer_; }
  bool is_open() const { return open_; }

 private:
  net::io_context ioc_;
  // Must stay below ioc_: the stream is built from that context, and members are destroyed in
  // reverse order, so the stream goes first.
  websocket::stream<net::ip::tcp::socket> ws_{ioc_};
  websocket::response_type answer_;
  bool open_ = false;
};

// The widget API and both sockets behind a real server; requests are served
// in the language of their X-Test-Lang header (en when absent), and
// POST /test/login?uid=&name= logs a user in.
class WSHandlersTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Taken before the server starts, so every connection this test opens counts on top of it.
    baseline_connections_ = WSHub().ConnectionCount();
    owner_ = AddUser("owner");
    site_ = AddSite(owner_, kKey, "[]", R"({"widget_locale":"en"})");
    // The routes are registered before Start(), so no request can meet a half-filled router.
    ASSERT_TRUE(RegisterWidgetAPIRoutes(served_.router).ok());
    ASSERT_TRUE(RegisterWebSocketRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start(2, 8));
  }

  void TearDown() override {
    // The order matters: the clients close first, the hub then drops back to the baseline, the
    // server stops, and only then does the base class tear down its part. Waiting for the hub
    // keeps a leftover connection from raising the baseline of the next test. TearDown() also runs
    // after a skipped or failed SetUp(), hence the check that the server is serving.
    peers_.clear();  // closes every socket
    if (served_.serving()) {
      EXPECT_TRUE(Eventually([&] { return WSHub().ConnectionCount() == baseline_connections_; }));
    }
    served_.Stop();
    ChatDbTest::TearDown();
  }

  uint16_t port() const { return served_.Port(); }

  // A new widget visitor (init); gives its token.
  std::string InitVisitor() {
    auto r = Fetch(port(), "POST", "/api/widget/init", {{"Content-Type", "application/json"}},
                   json{{"site_key", kKey}}.dump());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
    return json::parse(r->body)["data"]["visitor_token"];
  }

  WsPeer& NewPeer() {
    // Each peer has its own allocation, so the references handed out stay valid when the vector
    // grows.
    peers_.push_back(std::make_unique<WsPeer>());
    return *peers_.back();
  }

  // True once the hub holds exactly the sockets the test has open.
  bool HubSettled() {
    // Counts by the client's own flag, which only Close() clears. With a baseline of 0, two open
    // peers and one closed one, the hub must reach exactly 2. A connection ended by the server
    // still counts as open here until the test closes that peer, so call this only when both sides
    // should agree.
    std::size_t open = 0;
    for (const auto& p : peers_) open += p->is_open() ? 1 : 0;
    return Eventually([&] { return WSHub().ConnectionCount() == baseline_connections_ + open; });
  }

  // An open visitor socket, registered in the hub.
  WsPeer& OpenVisitor(const std::string& token) {
    WsPeer& p = NewPeer();
    // A 101 only shows that the handshake was answered. Waiting for the hub as well means that
    // frames published after this call can reach the socket.
    EXPECT_EQ(p.Open(port(), std::string("/ws/visitor?site_key=") + kKey + "&visitor_token=" + token), 101);
    EXPECT_TRUE(HubSettled());
    return p;
  }

  // An open agent console of the user, registered in the hub.
  WsPeer& OpenAgent(const std::string& cookies, const std::string& lang = "en") {
    WsPeer& p = NewPeer();
    EXPECT_EQ(p.Open(port(), "/ws/agent", {{"Cookie", cookies}, {"X-Test-Lang", lang}}), 101);
    EXPECT_TRUE(HubSettled());
    return p;
  }

  // Closes the socket and waits until the server has let it go.
  void ClosePeer(WsPeer& p) {
    // The peer stays in peers_ with its flag cleared, so HubSettled() now expects one connection
    // less.
    p.Close();
    EXPECT_TRUE(HubSettled());
  }

  DbRow AgentRow(int64_t uid) {
    // A user without a row gives an empty DbRow instead of failing, so callers can poll this until
    // the row appears.
    return db_->Row("SELECT status, last_heartbeat_at FROM qd_agents WHERE user_id = ?", {uid}).value_or(DbRow{});
  }
  int64_t Messages(int64_t session) {
    return db_->Count("SELECT COUNT(*) FROM qd_messages WHERE session_id = ?", {session});
  }
  DbRow SessionRow(int64_t session) {
    return db_->Row("SELECT status, agent_id FROM qd_sessions WHERE id = ?", {session}).value_or(DbRow{});
  }

  int64_t owner_ = 0;
  int64_t site_ = 0;
  std::size_t baseline_connections_ = 0;
  testing::ServedRouter served_;
  std::vector<std::unique_ptr<WsPeer>> peers_;
};

TEST_F(WSHandlersTest, VisitorAndAgentTalkInRealTime) {
  const std::string token = InitVisitor();
  const std::string cookies = served_.Login(owner_, "owner");
  WsPeer& agent = OpenAgent(cookies);
  // The handshake answer renews the login cookies.
  EXPECT_NE(std::string(agent.answer()[beast::http::field::set_cookie]).find("qd_"), std::string::npos);

  // A visitor without an open session is in no room; its first text opens a
  // queued session, which it joins and so sees its own message.
  WsPeer& visitor = OpenVisitor(token);
  // The markup separates two paths: the published message has its tags stripped, while the notify
  // call checked below receives the text as it was typed.
  visitor.Send({{"type", "message.send"}, {"payload", {{"content", "<b>hello</b> there"}}}});
  const json mine = visitor.ReadUntil("message.new");
  EXPECT_EQ(mine["content"], "hello there");
  EXPECT_EQ(mine["sender_type"], SenderVisitor);
  const int64_t session = mine["session_id"];
  ASSERT_GT(session, 0);
  // The agent has joined no room yet, so this shows that session.updated reaches consoles outside
  // the session's room.
  EXPECT_EQ(agent.ReadUntil("session.updated"), (json{{"session_id", session}, {"is_new", true}}));
  // The notify call is recorded on another thread, so it is polled for. The lock is taken anew on
  // each try and released during the sleep; holding it throughout would keep the recorder from
  // ever adding its entry.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(calls_.mu);
    return calls_.notify.size() == 1;
  }));
  {
    std::lock_guard lock(calls_.mu);
    EXPECT_EQ(calls_.notify[0].text, "<b>hello</b> there");
    EXPECT_TRUE(calls_.notify[0].is_new);
  }

  // The agent watches the session and answers it: the queued session is
  // taken by that first answer, and the visitor receives the text.
  agent.Send({{"type", "session.join"}, {"payload", {{"session_id", session}}}});
  agent.Send({{"type", "message.send"}, {"payload", {{"session_id", session}, {"content", "hi, how can I help?"}}}});
  const json answer =
      visitor.ReadUntil("message.new", [](const json& p) { return p["sender_type"] == SenderAgent; });
  EXPECT_EQ(answer["content"], "hi, how can I help?");
  EXPECT_EQ(answer["sender_id"], owner_);
  // Equal ids show that both sides were sent the same message and not two separate ones.
  EXPECT_EQ(agent.ReadUntil("message.new", [](const json& p) { return p["sender_type"] == SenderAgent; })["id"],
            answer["id"]);
  EXPECT_EQ(RowInt(SessionRow(session), "status"), SessionStatusActive);
  EXPECT_EQ(RowInt(SessionRow(session), "agent_id"), owner_);

  // The visitor's next text reaches the agent in the room, not as a new session.
  visitor.Send({{"type", "message.send"}, {"payload", {{"content", "thanks"}}}});
  // Reading up to this frame also discards any session.updated that came before it, such as one
  // caused by the agent's own answer, so the check below sees one that follows.
  EXPECT_EQ(agent.ReadUntil("message.new", [](const json& p) { return p["content"] == "thanks"; })["session_id"],
            session);
  EXPECT_EQ(agent.ReadUntil("session.updated"), (json{{"session_id", session}, {"is_new", false}}));
}

TEST_F(WSHandlersTest, HandshakesWithoutCredentialsAreRefused) {
  const std::string token = InitVisitor();
  const int64_t other_site = AddSite(owner_, kOtherKey);
  // This token exists, but under the other site. The case that uses it with kKey shows that a
  // token counts only together with its own site.
  AddVisitor(other_site, "ffffffffffffffffffffffffffffffff");
  // A complete and valid set of upgrade headers, so a refusal below can only come from the
  // credentials and not from a malformed handshake.
  const HeaderList upgrade = {{"Connection", "Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string what, target;
    HeaderList extra;
    int status;
  };
  const std::string visitor = std::string("/ws/visitor?site_key=") + kKey + "&visitor_token=";
  const std::vector<Case> cases = {
      {"unknown site key", "/ws/visitor?site_key=sk_nope&visitor_token=" + token, {}, 401},
      {"no site key", "/ws/visitor?visitor_token=" + token, {}, 401},
      {"empty token", visitor, {}, 401},
      {"unknown token", visitor + "00000000000000000000000000000000", {}, 401},
      {"token of another site", visitor + "ffffffffffffffffffffffffffffffff", {}, 401},
      {"token differing in case", visitor + Upper(token), {}, 401},
      {"agent without login", "/ws/agent", {}, 401},
      {"agent with a forged token", "/ws/agent", {{"Cookie", "qd_token=x; qd_uid=1; qd_uname=owner"}}, 401},
  };
  for (const Case& c : cases) {
    HeaderList headers = upgrade;
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    // A raw request is used because these checks need the status, body and content type of the
    // refusal.
    auto r = Fetch(port(), "GET", c.target, headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, "unauthorized\n") << c.what;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }
  // Good credentials on a request that is no handshake: 400, nothing opens.
  auto plain = Fetch(port(), "GET", visitor + token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);

  // A visitor lookup that fails is a failure, not a visitor without
  // credentials.
  db_->Exec("DROP TABLE qd_visitors");
  auto failed = Fetch(port(), "GET", visitor + token, upgrade);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(WSHub().ConnectionCount(), baseline_connections_);
}

TEST_F(WSHandlersTest, AgentSocketOnlyFromItsOwnOrigin) {
  const std::string cookies = served_.Login(owner_, "owner");
  const std::string self = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string origin;  // "" = no Origin header
    int status;
  };
  // The scheme is compared without regard to case, and the port is part of the origin: the same
  // host on port 1 is refused. Browsers send "null" for an opaque origin, which matches nothing. A
  // request with no Origin header passes.
  const std::vector<Case> cases = {
      {"", 101},
      {self, 101},
      {"HTTP://127.0.0.1:" + std::to_string(port()), 101},
      {"https://evil.test", 403},
      {"http://127.0.0.1:1", 403},
      {"null", 403},
  };
  for (const Case& c : cases) {
    HeaderList headers = {{"Cookie", cookies}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (c.status == 101) {
      WsPeer& p = NewPeer();
      EXPECT_EQ(p.Open(port(), "/ws/agent", headers), 101) << c.origin;
      // Closed on each pass, so the next one starts from a settled hub.
      ClosePeer(p);
      continue;
    }
    headers.insert(headers.end(), {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    auto r = Fetch(port(), "GET", "/ws/agent", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << c.origin << " " << r->body;
  }
  // The widget's socket opens from any page.
  WsPeer& visitor = NewPeer();
  // The fixture's site has the empty domain list "[]", which restricts nothing. The next test
  // covers a site with a filled list.
  EXPECT_EQ(visitor.Open(port(), std::string("/ws/visitor?site_key=") + kKey + "&visitor_token=" + InitVisitor(),
                         {{"Origin", "https://evil.test"}}),
            101);
}

TEST_F(WSHandlersTest, VisitorSocketFollowsTheSitesAllowedDomains) {
  // Needs a site of its own, since the fixture's site lists no domains.
  const int64_t listed = AddSite(owner_, kOtherKey, R"(["shop.example"])");
  const std::string token = "abababababababababababababababab";
  AddVisitor(listed, token);
  const std::string target = std::string("/ws/visitor?site_key=") + kOtherKey + "&visitor_token=" + token;
  struct Case {
    std::string origin;  // "" = no Origin header
    int status;
  };
  // Once a domain is listed, an Origin header must name it. The fourth case begins with the listed
  // name but is another host, so comparing only the start of the host would wrongly let it in. As
  // with the agent socket, a missing header passes while "null" does not.
  const std::vector<Case> cases = {
      {"", 101},
      {"https://shop.example", 101},
      {"https://evil.test", 403},
      {"https://shop.example.evil.test", 403},
      {"null", 403},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (c.status == 101) {
      WsPeer& p = NewPeer();
      EXPECT_EQ(p.Open(port(), target, headers), 101) << c.origin;
      ClosePeer(p);
      continue;
    }
    headers.insert(headers.end(), {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    auto r = Fetch(port(), "GET", target, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << c.origin << " " << r->body;
  }
}

TEST_F(WSHandlersTest, AnOversizedFrameClosesOnlyItsOwnConnection) {
  const std::string token = InitVisitor();
  WsPeer& big = OpenVisitor(token);
  WsPeer& other = OpenVisitor(token);
  // Malformed frames are ignored and the connection stays usable.
  for (const std::string junk : {"", "not json", "[1,2]", R"({"type":1})", R"({"type":"message.send","payload":"x"})",
                                 R"({"type":"nope","payload":{}})"}) {
    // These go out on the same connection as the valid text below, so the reply to that text shows
    // the connection outlived all of them.
    other.SendRaw(junk);
  }
  // 64 * 1024 + 1 is 65537 bytes, one more than 64 KiB. From here on the client still counts this
  // peer as open although the server has dropped it, so HubSettled() would not hold in the rest of
  // this test.
  big.SendRaw(std::string(64 * 1024 + 1, 'x'));
  EXPECT_FALSE(big.Read().has_value());  // the server ended that connection
  other.Send({{"type", "message.send"}, {"payload", {{"content", "still here"}}}});
  EXPECT_EQ(other.ReadUntil("message.new")["content"], "still here");
}

TEST_F(WSHandlersTest, PresenceFollowsTheConsoles) {
  const std::string cookies = served_.Login(owner_, "owner");
  const int64_t visitor_id = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
  // Created before the widget connects, so the widget is already tied to a session and the status
  // frames can name it.
  const int64_t session = AddSession(site_, visitor_id);  // queued
  WsPeer& widget = OpenVisitor("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(RowInt(AgentRow(owner_), "status"), 0);

  // Connecting marks the user present and tells the widget somebody is there.
  WsPeer& first = OpenAgent(cookies);
  EXPECT_TRUE(WSHub().IsAgentOnline(owner_));
  json status = widget.ReadUntil("service.status");
  EXPECT_EQ(status["online"], true);
  EXPECT_EQ(status["session_id"], session);
  EXPECT_TRUE(Eventually([&] { return RowInt(AgentRow(owner_), "status") == 1; }));
  EXPECT_GT(RowInt(AgentRow(owner_), "last_heartbeat_at"), 0);

  // A heartbeat refreshes the row.
  db_->Exec("UPDATE qd_agents SET status = 0, last_heartbeat_at = 0");
  first.Send({{"type", "heartbeat"}, {"payload", json::object()}});
  EXPECT_TRUE(Eventually([&] {
    const DbRow row = AgentRow(owner_);
    return RowInt(row, "status") == 1 && RowInt(row, "last_heartbeat_at") > 0;
  }));

  // Two consoles: closing one marks the row absent, though the user stays
  // online in the hub until the other's heartbeat marks it present again.
  WsPeer& second = OpenAgent(cookies);
  (void)widget.ReadUntil("service.status");
  ClosePeer(first);
  // Polled, since the hub dropping the connection does not show that the row is already written.
  EXPECT_TRUE(Eventually([&] { return RowInt(AgentRow(owner_), "status") == 0; }));
  EXPECT_TRUE(WSHub().IsAgentOnline(owner_));
  EXPECT_EQ(widget.ReadUntil("service.status")["online"], true);
  // A heartbeat needs no payload at all; the earlier one sent an empty object.
  second.Send({{"type", "heartbeat"}});
  EXPECT_TRUE(Eventually([&] { return RowInt(AgentRow(owner_), "status") == 1; }));

  // The last console goes: the widget learns that nobody is there.
  ClosePeer(second);
  status = widget.ReadUntil("service.status");
  EXPECT_EQ(status["online"], false);
  EXPECT_FALSE(WSHub().IsAgentOnline(owner_));
  EXPECT_TRUE(Eventually([&] { return RowInt(AgentRow(owner_), "status") == 0; }));
}

TEST_F(WSHandlersTest, AgentCannotWriteIntoASessionSomebodyElseHasTaken) {
  const int64_t admin = AddUser("admin");
  // Done before the login and the console's handshake, so both already run for an administrator.
  db_->Exec("UPDATE qd_users SET role = 1 WHERE username = 'admin'");
  const int64_t visitor_id = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
  const int64_t session = AddSession(site_, visitor_id, SessionStatusActive, admin);
  WsPeer& widget = OpenVisitor("0123456789abcdef0123456789abcdef");
  WsPeer& owner = OpenAgent(served_.Login(owner_, "owner"));
  WsPeer& boss = OpenAgent(served_.Login(admin, "admin"));

  // The owner may reach the session but it is the administrator's now:
  // nothing is stored or published, the session stays the administrator's.
  owner.Send({{"type", "message.send"}, {"payload", {{"session_id", session}, {"content", "mine now"}}}});
  // The administrator answers any session; the widget's first message is
  // that answer, so the refused one was never delivered.
  boss.Send({{"type", "message.send"}, {"payload", {{"session_id", session}, {"content", "from the boss"}}}});
  EXPECT_EQ(widget.ReadUntil("message.new")["content"], "from the boss");
  // One row, the administrator's: the refused text was not stored either.
  EXPECT_EQ(Messages(session), 1);
  EXPECT_EQ(RowInt(SessionRow(session), "agent_id"), admin);
}

TEST_F(WSHandlersTest, VisitorTextOpensANewSessionWhenTheOldOneClosed) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const int64_t visitor_id = AddVisitor(site_, token);
  const int64_t old_session = AddSession(site_, visitor_id);
  // Connects while the old session is still open, so the widget starts out in that session's room.
  WsPeer& widget = OpenVisitor(token);
  WsPeer& agent = OpenAgent(served_.Login(owner_, "owner"));

  // The idle expiry closes the session meanwhile; frames that do not fit
  // are ignored.
  db_->Exec("UPDATE qd_sessions SET status = 2");
  widget.SendRaw("not json");
  widget.SendRaw(R"({"type":"message.send","payload":["hi"]})");
  widget.Send({{"type", "message.sent"}, {"payload", {{"content", "wrong type"}}}});
  widget.Send({{"type", "message.send"}, {"payload", {{"content", "still there?"}}}});
  const json message = widget.ReadUntil("message.new");
  EXPECT_EQ(message["content"], "still there?");
  const int64_t new_session = message["session_id"];
  EXPECT_NE(new_session, old_session);
  EXPECT_EQ(agent.ReadUntil("session.updated"), (json{{"session_id", new_session}, {"is_new", true}}));
  EXPECT_EQ(Messages(old_session), 0);
  EXPECT_EQ(Messages(new_session), 1);
  // The widget moved rather than joining a second room, so nothing published to the old session
  // can reach it.
  EXPECT_EQ(WSHub().RoomSize(old_session), 0u);
}

TEST_F(WSHandlersTest, RefusedVisitorTextLeavesTheNewQueuedSession) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const int64_t visitor_id = AddVisitor(site_, token);
  WsPeer& widget = OpenVisitor(token);
  // Neither of the first two texts leaves anything to store: a number as content is read as empty,
  // and the second is empty once its tags are stripped.
  widget.Send({{"type", "message.send"}, {"payload", {{"content", 42}}}});
  widget.Send({{"type", "message.send"}, {"payload", {{"content", "<i></i>"}}}});
  widget.Send({{"type", "message.send"}, {"payload", {{"content", "real text"}}}});
  const json message = widget.ReadUntil("message.new");
  EXPECT_EQ(message["content"], "real text");
  EXPECT_EQ(message["session_id"], OpenSessionOf(site_, visitor_id));
  // Three texts but one session: the refused ones do not each leave a queued session behind, and
  // the real text lands in the visitor's open one.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sessions WHERE visitor_id = ?", {visitor_id}), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages"), 1);
}

TEST_F(WSHandlersTest, AcceptAndJoinOverTheSocketInTheRequestLanguage) {
  const std::string cookies = served_.Login(owner_, "owner");
  const int64_t v = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
  // The widget of the first pass stays connected, but in the room of the first session. The second
  // pass therefore still expects a room size of 2, made up of the new widget and the new console.
  for (const std::string lang : {"en", "zh-cn"}) {
    const int64_t session = AddSession(site_, v);
    WsPeer& widget = OpenVisitor("0123456789abcdef0123456789abcdef");
    WsPeer& agent = OpenAgent(cookies, lang);
    // The id may come as decimal text. The notice is made in the language
    // of the console's request.
    agent.Send({{"type", "session.accept"}, {"payload", {{"session_id", std::to_string(session)}}}});
    // The notice is published before session.assigned. Reading them the other way round would skip
    // the notice and then wait in vain.
    EXPECT_EQ(widget.ReadUntil("message.new")["content"], LocalizeSystemMessageContent(kAgentJoinedNotice, lang));
    EXPECT_EQ(widget.ReadUntil("session.assigned"), (json{{"session_id", session}, {"agent_id", owner_}}));
    EXPECT_TRUE(Eventually([&] { return WSHub().RoomSize(session) == 2; }));
    EXPECT_EQ(RowInt(SessionRow(session), "agent_id"), owner_) << lang;
    ClosePeer(agent);
  }

  // Accepting a closed session changes nothing but still joins its room; a
  // session of another owner's site is not joined.
  const int64_t closed = AddSession(site_, v, SessionStatusClosed);
  // The second site belongs to another user, so owner_ has no claim on this session. Joining,
  // accepting and writing are each tried on it below.
  const int64_t foreign = AddSession(AddSite(AddUser("stranger"), kOtherKey), v, SessionStatusQueued);
  WsPeer& agent = OpenAgent(cookies);
  agent.Send({{"type", "session.accept"}, {"payload", {{"session_id", closed}}}});
  agent.Send({{"type", "session.join"}, {"payload", {{"session_id", foreign}}}});
  agent.Send({{"type", "session.accept"}, {"payload", {{"session_id", foreign}}}});
  agent.Send({{"type", "message.send"}, {"payload", {{"session_id", foreign}, {"content", "x"}}}});
  // The console is alone in this room, as no widget connected for the closed session.
  EXPECT_TRUE(Eventually([&] { return WSHub().RoomSize(closed) == 1; }));
  EXPECT_EQ(WSHub().RoomSize(foreign), 0u);
  EXPECT_EQ(RowInt(SessionRow(closed), "agent_id"), 0);
  EXPECT_EQ(RowInt(SessionRow(foreign), "status"), SessionStatusQueued);
  EXPECT_EQ(Messages(foreign), 0);
  EXPECT_EQ(Messages(closed), 0);
}

TEST_F(WSHandlersTest, NothingIsDeliveredAfterTheVisitorLeft) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const int64_t visitor_id = AddVisitor(site_, token);
  const int64_t session = AddSession(site_, visitor_id, SessionStatusActive, owner_);
  // Opened before the console, so that it receives the service.status sent when the console
  // connects.
  WsPeer& widget = OpenVisitor(token);
  WsPeer& agent = OpenAgent(served_.Login(owner_, "owner"));
  agent.Send({{"type", "session.join"}, {"payload", {{"session_id", session}}}});
  // Waiting for both members gives the later drop to 1 its meaning: without it, a room the agent
  // had not yet joined could also have size 1.
  EXPECT_TRUE(Eventually([&] { return WSHub().RoomSize(session) == 2; }));
  EXPECT_EQ(widget.ReadUntil("service.status")["online"], true);  // sent when the console connected

  ClosePeer(widget);
  EXPECT_TRUE(Eventually([&] { return WSHub().RoomSize(session) == 1; }));
  // The agent's message is stored and reaches only the agent's console.
  agent.Send({{"type", "message.send"}, {"payload", {{"session_id", session}, {"content", "anyone?"}}}});
  EXPECT_EQ(agent.ReadUntil("message.new")["content"], "anyone?");
  EXPECT_EQ(agent.ReadUntil("session.updated"), (json{{"session_id", session}, {"is_new", false}}));
  EXPECT_EQ(WSHub().RoomSize(session), 1u);
  // Only the console's connection is left above the baseline.
  EXPECT_EQ(WSHub().ConnectionCount(), baseline_connections_ + 1);
}

TEST(WSClientFrameTest, ReadsTheFramesClientsSend) {
  struct Case {
    std::string text;
    bool ok;
    std::string type, content;
    int64_t session_id;
  };
  // A session id may be a number or plain decimal text, and a fraction is cut off: 17.9 gives 17.
  // Text with a letter, a space or a minus sign, a boolean, and a number too large for int64 such
  // as 1e300 all give 0, yet the frame itself is accepted. Content that is not a string becomes
  // empty in the same way. A frame is rejected only when it is no JSON object, its type is no
  // string, or its payload is present but neither an object nor null. Key names match in any case.
  const std::vector<Case> cases = {
      {R"({"type":"message.send","payload":{"content":"hi","session_id":17}})", true, "message.send", "hi", 17},
      {R"({"type":"session.join","payload":{"session_id":"17"}})", true, "session.join", "", 17},
      {R"({"type":"session.join","payload":{"session_id":17.9}})", true, "session.join", "", 17},
      {R"({"type":"session.join","payload":{"session_id":"17a"}})", true, "session.join", "", 0},
      {R"({"type":"session.join","payload":{"session_id":" 17"}})", true, "session.join", "", 0},
      {R"({"type":"session.join","payload":{"session_id":"-3"}})", true, "session.join", "", 0},
      {R"({"type":"session.join","payload":{"session_id":true}})", true, "session.join", "", 0},
      {R"({"type":"session.join","payload":{"session_id":1e300}})", true, "session.join", "", 0},
      {R"({"type":"message.send","payload":{"content":42}})", true, "message.send", "", 0},
      {R"({"type":"heartbeat"})", true, "heartbeat", "", 0},
      {R"({"type":"heartbeat","payload":null,"extra":[1]})", true, "heartbeat", "", 0},
      {R"({"Type":"heartbeat","Payload":{"Content":"x"}})", true, "heartbeat", "x", 0},
      {R"({"type":"message.send","payload":["hi"]})", false, "", "", 0},
      {R"({"type":"message.send","payload":"hi"})", false, "", "", 0},
      {R"({"type":7,"payload":{}})", false, "", "", 0},
      {R"(["message.send"])", false, "", "", 0},
      {"not json", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<WSClientFrame> f = ParseWSClientFrame(c.text);
    // Fatal, so a frame that was wrongly rejected is never dereferenced below.
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->type, c.type) << c.text;
    EXPECT_EQ(f->content, c.content) << c.text;
    EXPECT_EQ(f->session_id, c.session_id) << c.text;
  }
}

}  // namespace
}  // namespace quendal
