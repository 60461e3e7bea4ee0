// The server's defences against peers that hold connections without using
// them: time limits on every wait, the bound on spooled bodies, the
// admission check before a body is kept, and the accept loop's pause when
// descriptors run out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "support/raw_http.h"

namespace quendal::http {
namespace {

using namespace std::chrono_literals;
using testing::BuildRequest;
using testing::Fetch;
using testing::RawConnection;

constexpr auto kShort = 300ms;  // every limit under test
// Far beyond any limit under test: a connection still open by then was
// never going to be closed.
constexpr auto kPatience = 10s;

class RunningServer {
 public:
  RunningServer(Handler handler, ServerOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = 2;
    options.handler_threads = 4;
    server_ = std::make_unique<Server>(std::move(options), std::move(handler));
    Status st = server_->Listen();
    EXPECT_TRUE(st.ok()) << st.error().message;
    server_->Start();
  }
  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<Server> server_;
};

void Echo(Request& req, Response& res) { res.Write(req.method + " " + req.path + " " + req.body); }

ServerOptions ShortLimits() {
  ServerOptions options;
  options.head_timeout = kShort;
  options.keep_alive_timeout = kShort;
  options.body_grace = kShort;
  options.body_min_bytes_per_second = 100;
  options.write_timeout = kShort;
  options.websocket_handshake_timeout = kShort;
  options.websocket_idle_timeout = kShort;
  return options;
}

// True once the server has closed the connection (end of file or reset),
// sending `trickle` every `every` meanwhile (nothing when it is empty).
bool ClosedBy(int fd, std::chrono::steady_clock::duration limit, const std::string& trickle = "",
              std::chrono::milliseconds every = 100ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
      char c[4096];
      const ssize_t n = ::recv(fd, c, sizeof c, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      continue;  // an answer: read past it
    }
    if (!trickle.empty() && ::send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL) < 0) return true;
  }
  return false;
}

TEST(ServerLimitsTest, EachTimeLimitClosesASilentOrTricklingPeer) {
  RunningServer server(Echo, ShortLimits());
  struct Case {
    const char* name;
    std::string opening;  // sent at once
    std::string trickle;  // then sent every 100 ms
  };
  const std::vector<Case> cases = {
      {"connects and says nothing", "", ""},
      {"half a head, then silence", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      // Busy all along, but the head never ends: its limit is a total.
      {"a header line at a time", "GET / HTTP/1.1\r\nHost: x\r\n", "X-A: b\r\n"},
      {"an idle kept-alive connection", BuildRequest("GET", "/"), ""},
      {"a body that stops", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc", ""},
      // 1 byte per 100 ms is below the minimum rate of 100 bytes a second.
      {"a body trickled below the minimum rate", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
      {"an idle kept-alive connection after a body", BuildRequest("POST", "/", {}, "hello"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port()));
    if (!c.opening.empty()) {
      ASSERT_TRUE(conn.Send(c.opening));
    }
    EXPECT_TRUE(ClosedBy(conn.fd(), kPatience, c.trickle));
    // The server answers everyone else meanwhile.
    auto res = Fetch(server.port(), "GET", "/other");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST(ServerLimitsTest, ASlowButSteadyBodyAndAnActiveKeepAliveAreServed) {
  ServerOptions options = ShortLimits();
  options.body_min_bytes_per_second = 200;
  options.keep_alive_timeout = 1s;
  RunningServer server(Echo, options);
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  // 100 bytes every 50 ms: ten times the minimum rate, for longer than the
  // grace and the head limit together.
  ASSERT_TRUE(conn.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1500\r\n\r\n"));
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn.Send(std::string(100, 'a')));
  }
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /slow " + std::string(1500, 'a'));
  // Requests that come within the idle limit keep the connection, however
  // long it lives in all.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/again")));
    auto again = conn.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "GET /again ");
  }
}

class SpoolDir {
 public:
  SpoolDir() : path_(std::filesystem::temp_directory_path() / ("quendal-limits-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~SpoolDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }
  long Files() const {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(path_, ec), std::filesystem::directory_iterator());
  }
  // Waits (boundedly) until `n` files are there.
  bool WaitFor(long n) const {
    for (int i = 0; i < 500 && Files() != n; ++i) std::this_thread::sleep_for(10ms);
    return Files() == n;
  }

 private:
  std::filesystem::path path_;
};

TEST(ServerLimitsTest, SpooledBytesAtOnceAreBoundedAndARequestOverTheBoundKeepsNothing) {
  SpoolDir dir;
  ServerOptions options;
  options.max_spooled_bytes = 1500;
  options.body_rule = [&dir](const Request&) { return BodyRule{1000, dir.str(), {}, {}}; };
  RunningServer server([](Request& req, Response& res) { res.Write(std::to_string(std::filesystem::file_size(req.body_file))); },
                       options);

  // One upload of 1000 bytes is under way: its file exists, its share is held.
  RawConnection first;
  ASSERT_TRUE(first.Connect(server.port()));
  ASSERT_TRUE(first.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'a')));
  ASSERT_TRUE(dir.WaitFor(1));

  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> over = {
      {"declared length over what is left", BuildRequest("POST", "/up", {}, std::string(600, 'b'))},
      // Without a length the route's cap is reserved.
      {"chunked", "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const Case& c : over) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port()));
    ASSERT_TRUE(conn.Send(c.request));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(dir.Files(), 1);  // only the first upload's
  }
  // What fits beside it is spooled.
  auto fits = Fetch(server.port(), "POST", "/up", {}, std::string(500, 'c'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, "500");

  ASSERT_TRUE(first.Send(std::string(600, 'a')));
  auto done = first.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "1000");
  ASSERT_TRUE(dir.WaitFor(0));
  // Its share is back: a request refused before fits now.
  auto later = Fetch(server.port(), "POST", "/up", {}, std::string(900, 'd'));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST(ServerLimitsTest, AnAdmissionRefusalIsAnsweredBeforeAnyByteIsKept) {
  SpoolDir dir;
  std::atomic<int> handled{0};
  ServerOptions options;
  options.body_rule = [&dir](const Request&) {
    BodyRule rule{100000, dir.str(), {}, {}};
    rule.admit = [](const Request& req, Response& res) {
      if (req.QueryValue("key") == "good") return true;
      res.status = 404;
      res.Write("site not found");
      return false;
    };
    return rule;
  };
  options.wrap_errors = [](Handler next) {
    return [next](Request& req, Response& res) {
      res.headers.Set("X-Outer", "yes");
      next(req, res);
    };
  };
  RunningServer server(
      [&handled](Request& req, Response& res) {
        handled++;
        res.Write(std::to_string(std::filesystem::file_size(req.body_file)));
      },
      options);

  // The refusal comes while the client is still sending; nothing is spooled,
  // and the client may send the rest and still read the answer.
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  ASSERT_TRUE(conn.Send("POST /up?key=bad HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" +
                        std::string(20000, 'a')));
  pollfd p{conn.fd(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  EXPECT_EQ(dir.Files(), 0);
  ASSERT_TRUE(conn.Send(std::string(40000, 'a')));
  auto refused = conn.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "site not found");
  EXPECT_EQ(refused->Header("X-Outer"), "yes");
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(dir.Files(), 0);

  auto admitted = Fetch(server.port(), "POST", "/up?key=good", {}, std::string(3000, 'b'));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  EXPECT_EQ(admitted->body, "3000");
  EXPECT_TRUE(dir.WaitFor(0));
}

namespace net = boost::asio;
namespace beast = boost::beast;

// A WebSocket server whose connections are kept for the test to use.
struct WsFixture {
  std::mutex mu;
  // Held weakly: a connection must not outlive the server that made it.
  std::vector<std::weak_ptr<WebSocketConnection>> open;
  std::atomic<int> closed{0};
  bool close_at_once = false;

  Handler MakeHandler() {
    return [this](Request&, Response& res) {
      WebSocketHandler ws;
      ws.on_open = [this](const std::shared_ptr<WebSocketConnection>& conn) {
        {
          std::lock_guard<std::mutex> lock(mu);
          open.push_back(conn);
        }
        if (close_at_once) conn->Close();
      };
      ws.on_message = [](const std::shared_ptr<WebSocketConnection>& conn, std::string m) { conn->SendText(m); };
      ws.on_close = [this] { closed++; };
      res.AcceptWebSocket(std::move(ws));
    };
  }
  bool WaitClosed(int n) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (closed.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return closed.load() >= n;
  }
};

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(ServerLimitsTest, WebSocketPeersThatAnswerNothingAreClosed) {
  struct Case {
    const char* name;
    bool server_closes;  // the server starts a close handshake the peer ignores
  };
  for (const Case& c : {Case{"silent after the handshake", false}, Case{"ignores the close handshake", true}}) {
    SCOPED_TRACE(c.name);
    WsFixture fixture;
    fixture.close_at_once = c.server_closes;
    RunningServer server(fixture.MakeHandler(), ShortLimits());
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port()));
    ASSERT_TRUE(conn.Send(kUpgrade));
    auto upgraded = conn.Read(/*head=*/true);
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(upgraded->status, 101);
    // The peer reads what comes (pings, a close frame) and answers nothing.
    EXPECT_TRUE(ClosedBy(conn.fd(), kPatience));
    EXPECT_TRUE(fixture.WaitClosed(1));
  }
}

TEST(ServerLimitsTest, AnIdleWebSocketThatAnswersPingsStaysOpenPastTheIdleLimit) {
  WsFixture fixture;
  ServerOptions options = ShortLimits();
  // Long enough that a busy machine answers each ping within its half.
  options.websocket_idle_timeout = 1s;
  RunningServer server(fixture.MakeHandler(), options);
  net::io_context ioc;
  net::ip::tcp::resolver resolver(ioc);
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  ws.handshake("127.0.0.1", "/ws");
  std::atomic<int> pings{0};
  ws.control_callback([&pings](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::ping) pings++;
  });
  // A pending read answers the server's pings, as a browser does; the
  // client itself sends nothing for five idle limits.
  beast::flat_buffer buffer;
  std::string received;
  beast::error_code read_ec;
  ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    read_ec = ec;
    received = beast::buffers_to_string(buffer.data());
  });
  ioc.run_for(options.websocket_idle_timeout * 5);
  EXPECT_GE(pings.load(), 2);
  EXPECT_EQ(fixture.closed.load(), 0);
  // Still connected: a frame from the server arrives.
  {
    std::lock_guard<std::mutex> lock(fixture.mu);
    ASSERT_EQ(fixture.open.size(), 1u);
    const std::shared_ptr<WebSocketConnection> conn = fixture.open[0].lock();
    ASSERT_TRUE(conn);
    conn->SendText("still here");
  }
  ioc.restart();
  ioc.run_for(kPatience);
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(received, "still here");
}

// The lowest descriptor number free now: with the soft limit set to it,
// every new descriptor fails with EMFILE.
int LowestFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

void AcceptWithoutDescriptors() {
  RunningServer server(Echo, ServerOptions{});
  // Every thread up and every path of a request taken once before the
  // shortage (the sanitizers' first look at a type needs a descriptor), and
  // the server's ends of those requests closed again.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Fetch(server.port(), "GET", "/warm"));
  std::this_thread::sleep_for(300ms);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ::testing::internal::CaptureStderr();
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  // The kernel completes the connection; the server cannot take it.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The shortage lasts a second. A loop that retried at once would fail
  // thousands of times; a pausing one fails once per pause.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  const std::string request = BuildRequest("GET", "/queued");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  while (answer.find("/queued") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("GET /queued"), std::string::npos) << answer;
  auto fresh = Fetch(server.port(), "GET", "/fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  int pauses = 0;
  for (std::size_t at = log.find("pausing accepts"); at != std::string::npos;
       at = log.find("pausing accepts", at + 1)) {
    ++pauses;
  }
  EXPECT_GE(pauses, 1) << log;
  EXPECT_LE(pauses, 20) << log;
  EXPECT_NE(log.find("accepting again"), std::string::npos) << log;
}

constexpr const char* kChildVariable = "QUENDAL_NO_DESCRIPTORS_CHILD";

// Runs in a child process of its own (this test program again), so that
// the descriptor limit of the shortage touches nothing else.
TEST(ServerLimitsTest, TheAcceptLoopPausesWhileDescriptorsRunOutAndRecovers) {
  if (std::getenv(kChildVariable) != nullptr) return AcceptWithoutDescriptors();

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quendal-accept-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string output = (dir / "child.out").string();

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ServerLimitsTest.TheAcceptLoopPausesWhileDescriptorsRunOutAndRecovers";
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(output);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quendal::http
