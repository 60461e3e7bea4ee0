/*
 * Drives a real Server over loopback TCP and checks the answers as a client sees them. A test
 * typically builds ServerOptions and a handler, wraps them in RunningServer, and talks to the
 * chosen port through Fetch for one exchange or RawConnection for hand-written bytes and
 * kept-alive connections; the WebSocket tests use a Beast client instead. Handlers run on server
 * threads, so they share state with the test thread through promises, atomics or a mutex. Such
 * state is declared before the server that captures it by reference, so that it outlives the
 * server.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "support/raw_http.h"

namespace quendal::http {
namespace {

using testing::BuildRequest;
using testing::Fetch;
using testing::RawConnection;

// A server on a free loopback port, serving `handler` until destroyed.
class RunningServer {
 public:
  // Host and port are overwritten whatever the caller passed, while a thread count is replaced
  // only when it is zero. Listen comes before Start. The check is an EXPECT because gtest's ASSERT
  // macros return from the function and cannot be used in a constructor.
  explicit RunningServer(Handler handler, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    // Port 0 makes the system pick a free port, so tests running side by side do not collide;
    // port() tells which one it was.
    options.port = 0;
    if (!options.io_threads) options.io_threads = 2;
    if (!options.handler_threads) options.handler_threads = 4;
    server_ = std::make_unique<Server>(std::move(options), std::move(handler));
    Status st = server_->Listen();
    EXPECT_TRUE(st.ok()) << st.error().message;
    server_->Start();
  }
  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<Server> server_;
};

// Reflects the parsed request so that a test can compare it as one string. The path is already
// decoded, the query is raw, and the question mark is written even without a query: GET /a%20b?x=0
// gives "GET /a b?x=0 body=".
void EchoHandler(Request& req, Response& res) {
  res.headers.Set("Content-Type", "text/plain");
  res.Write(req.method + " " + req.path + "?" + req.raw_query + " body=" + req.body);
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server(EchoHandler);
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/a%20b?x=" + std::to_string(i))));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "GET /a b?x=" + std::to_string(i) + " body=");
    EXPECT_FALSE(res->Header("Date").empty());
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(conn.Send(BuildRequest("POST", "/p", {}, "one") + BuildRequest("POST", "/q", {}, "two")));
  auto first = conn.Read();
  auto second = conn.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "POST /p? body=one");
  EXPECT_EQ(second->body, "POST /q? body=two");
}

TEST(ServerTest, HeadCarriesGetHeadersWithoutBody) {
  RunningServer server([](Request& req, Response& res) {
    res.headers.Set("Content-Type", "text/plain");
    res.headers.Set("X-Method", req.method);
    res.Write("hello world");
  });
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  ASSERT_TRUE(conn.Send(BuildRequest("HEAD", "/")));
  // A HEAD answer announces the 11 bytes of "hello world" but sends none, so the reader has to be
  // told not to wait for them.
  auto head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "11");
  EXPECT_EQ(head->Header("X-Method"), "HEAD");
  // The connection is still in step: the next answer is whole.
  ASSERT_TRUE(conn.Send(BuildRequest("GET", "/")));
  auto get = conn.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello world");
}

TEST(ServerTest, BodyOverTheRouteCapIsRefusedWith413) {
  ServerOptions options;
  // The cap depends on the path: 100 bytes for /big and 10 for the rest. The rule sees the request
  // before its body has been read.
  options.body_rule = [](const Request& req) { return BodyRule{req.path == "/big" ? 100u : 10u, "", {}, {}}; };
  RunningServer server(EchoHandler, options);

  // Ten bytes is exactly the cap and passes; the eleventh byte in the next request is what turns
  // the answer into a 413.
  auto ok = Fetch(server.port(), "POST", "/small", {}, "0123456789");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  auto declared = Fetch(server.port(), "POST", "/small", {}, "0123456789X");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  // The refusal also has to announce that the connection ends, so a client knows not to send
  // another request on it.
  EXPECT_EQ(declared->Header("Connection"), "close");

  auto big_ok = Fetch(server.port(), "POST", "/big", {}, std::string(100, 'b'));
  ASSERT_TRUE(big_ok);
  EXPECT_EQ(big_ok->status, 200);

  // A chunked body is cut off at the cap as it arrives.
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  // The first chunk of 8 bytes fits under the cap of 10; the second would bring the total to 16.
  // No length is declared up front, so the excess shows only while reading.
  ASSERT_TRUE(conn.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n"));
  auto chunked = conn.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);

  // A vast declared length (here with leading zeros) is refused from the
  // head alone; no room is made for the body it announces.
  RawConnection vast;
  ASSERT_TRUE(vast.Connect(server.port()));
  // Only the three bytes "a=1" follow the head. A server that waited for the announced body could
  // not answer here, so getting the 413 shows that the decision needs the head alone.
  ASSERT_TRUE(vast.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 0000000000000000001737150845710\r\n\r\na=1"));
  auto refused = vast.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

// A request whose rule says so is handled on its connection's own thread:
// it is answered while the only handler thread is held by another request,
// which is answered in turn once let go.
TEST(ServerTest, IoThreadRoutesAnswerWhileTheHandlerPoolIsBusy) {
  ServerOptions options;
  options.handler_threads = 1;
  options.body_rule = [](const Request& req) {
    BodyRule rule;
    rule.on_io_thread = req.path == "/quick";
    return rule;
  };
  // Two signals in opposite directions: the handler sets holding once it occupies the pool's
  // single thread, and the test sets release to let it finish.
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningServer server(
      [&](Request& req, Response& res) {
        if (req.path == "/hold") {
          holding.set_value();
          released.wait();
        }
        res.Write(req.path);
      },
      options);
  // Lets the held handler go however the test ends, before the server stops.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    // Setting a promise twice throws, and this runs both from the test body and from the
    // destructor, so done makes the second call do nothing.
    void Now() {
      if (!done) promise.set_value();
      done = true;
    }
    // let_go is declared after the server and is therefore destroyed first. A failed ASSERT that
    // returns early still frees the handler before the server is torn down.
    ~Release() { Now(); }
  } let_go{release};
  RawConnection hold;
  ASSERT_TRUE(hold.Connect(server.port()));
  ASSERT_TRUE(hold.Send(BuildRequest("GET", "/hold")));
  std::future<void> held = holding.get_future();
  // The quick request must not be sent before /hold really has the only handler thread, or it
  // could be answered by the pool and prove nothing.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Without the rule this would wait for the held thread until the
  // connection's read time limit.
  auto quick = Fetch(server.port(), "GET", "/quick");
  // Released before the checks, since the answer to /hold read further down cannot arrive while
  // its handler still waits.
  let_go.Now();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body, "/quick");
  auto slow = hold.Read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "/hold");
}

// Bodies of spooling routes go to a temporary file that lives exactly as
// long as the handler runs, whatever way the body arrives or fails.
TEST(ServerTest, SpooledBodiesGoToATemporaryFileRemovedAfterTheHandler) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // leftovers under the same name are removed first because the test counts files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quendal-spool-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::filesystem::path spool = dir / "nested";  // made on demand
  ServerOptions options;
  options.body_rule = [&spool](const Request& req) {
    // Both kinds of route have a cap of 64 bytes, but only /spool names a directory, which is what
    // sends its body to a file.
    return BodyRule{64, req.path == "/spool" ? spool.string() : std::string(), {}, {}};
  };
  std::mutex mu;
  std::string seen_file;
  RunningServer server(
      [&](Request& req, Response& res) {
        // The file has to be read inside the handler, as it is gone afterwards. The answer reports
        // the in-memory body and the file's bytes separately, so a body landing in the wrong
        // place, or in both, shows up.
        std::ifstream in(req.body_file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        {
          // Handlers write seen_file on server threads and the test thread reads it later, so both
          // sides take the lock.
          std::lock_guard<std::mutex> lock(mu);
          if (!req.body_file.empty()) seen_file = req.body_file;
        }
        res.Write("file=" + std::string(req.body_file.empty() ? "no" : "yes") + " memory=" + req.body +
                  " spooled=" + bytes);
      },
      options);
  // With an error code, opening a directory that does not exist yet gives the end iterator instead
  // of throwing, so the count is 0 before the first body is spooled.
  auto count_files = [&spool] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(spool, ec), std::filesystem::directory_iterator());
  };

  struct Case {
    const char* name;
    std::string request;
    int status;
    // Compared only when the expected status is 200; for refusals the text of the answer is left
    // open.
    std::string body;
  };
  // The two refusals go one byte over the cap of 64 by different roads: a declared length of 65,
  // and a chunk of hex 40, which is 64 bytes, followed by a chunk of one.
  const std::vector<Case> cases = {
      {"sized body", BuildRequest("POST", "/spool", {}, "hello file"), 200, "file=yes memory= spooled=hello file"},
      {"chunked body", "POST /spool HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, "file=yes memory= spooled=abc"},
      {"expect 100-continue", BuildRequest("POST", "/spool", {{"Expect", "100-continue"}}, "xyz"), 200,
       "file=yes memory= spooled=xyz"},
      {"other route in memory", BuildRequest("POST", "/mem", {}, "inline"), 200, "file=no memory=inline spooled="},
      {"declared over the cap", BuildRequest("POST", "/spool", {}, std::string(65, 'x')), 413, ""},
      {"chunked over the cap",
       "POST /spool HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port()));
    ASSERT_TRUE(conn.Send(c.request));
    auto res = conn.Read();
    // The request that expects 100-continue may be answered first by an interim 100, which is
    // skipped to reach the final answer.
    if (res && res->status == 100) res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    }
    // Checked at once, without polling: by the time the client has the whole answer, the file must
    // already be gone.
    EXPECT_EQ(count_files(), 0);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::filesystem::path(seen_file).parent_path(), spool);
  }

  // A client that goes away halfway through its body leaves no file.
  {
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port()));
    // Four of the 50 declared bytes are sent, so the server keeps waiting with the spool file
    // open.
    ASSERT_TRUE(conn.Send("POST /spool HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nhalf"));
    // The file appears some time after the send, so this polls for up to 200 times 10 ms, about 2
    // seconds. Seeing it exist first gives the later count of 0 its meaning.
    for (int i = 0; i < 200 && count_files() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_files(), 1);
  }
  // The connection closed at the end of the block above, but the server notices that on its own
  // threads, hence another bounded wait.
  for (int i = 0; i < 200 && count_files() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count_files(), 0);
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, ChunkedBodyWithinTheCapIsRead) {
  RunningServer server(EchoHandler);
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  // Chunks of 3 and 2 bytes must reach the handler joined as "abcde", without sizes or line ends.
  ASSERT_TRUE(conn.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /c? body=abcde");
}

TEST(ServerTest, MalformedRequestsGetClearAnswers) {
  ServerOptions options;
  // Small enough that the header of 8000 bytes in the last case exceeds it and gets 431, while the
  // other cases stay well below and fail for their own reason.
  options.max_header_bytes = 4096;
  RunningServer server(EchoHandler, options);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // In the case of the chunk without its line end, the size 3 covers "abc" and an X stands where
  // the line end is due, so the framing is broken although the size line is valid.
  const std::vector<Case> cases = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", 400},
      {"missing Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"truncated escape", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"encoded NUL", "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"chunk size not hex", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunk without its line end",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
      {"oversized header block",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
  };
  // Each case gets its own connection, so a refusal that ends one cannot spoil the next.
  for (const auto& c : cases) {
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port())) << c.name;
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto res = conn.Read();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
  // HTTP/1.0 without Host is fine, and an unknown method reaches the handler.
  auto old = [&] {
    RawConnection conn;
    // EXPECT is used because ASSERT returns without a value, which a lambda that returns the
    // answer does not allow.
    EXPECT_TRUE(conn.Connect(server.port()));
    EXPECT_TRUE(conn.Send("FROB /x HTTP/1.0\r\n\r\n"));
    return conn.Read();
  }();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_EQ(old->body, "FROB /x? body=");
}

TEST(ServerTest, TruncatedBodyDoesNotHurtTheServer) {
  RunningServer server(EchoHandler);
  {
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port()));
    // Three of the ten declared bytes are sent before the connection closes; the handler's answer
    // is not the point, only that a new client is still served.
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  }  // closed mid-body
  auto res = Fetch(server.port(), "GET", "/after");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerTest, HandlerExceptionBecomes500AndServerGoesOn) {
  RunningServer server([](Request& req, Response& res) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    res.Write("fine");
  });
  auto bad = Fetch(server.port(), "GET", "/throw");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body.find("boom"), std::string::npos);  // internals stay inside
  auto good = Fetch(server.port(), "GET", "/ok");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "fine");
}

TEST(ServerTest, ServerErrorsPassTheOuterLayers) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  // The server hands over a handler that produces its own error answer and gets back a wrapped
  // one. next is captured by value because the returned lambda outlives this call.
  options.wrap_errors = [](Handler next) {
    return [next](Request& req, Response& res) {
      res.headers.Set("X-Layer", "outer");
      next(req, res);
    };
  };
  RunningServer server(EchoHandler, options);
  // The header of 2000 bytes breaks the limit of 1024, so the 431 comes from the server and not
  // from EchoHandler. X-Layer on it proves that the wrapper ran.
  auto res = Fetch(server.port(), "GET", "/", {{"X-Big", std::string(2000, 'a')}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
  EXPECT_EQ(res->Header("X-Layer"), "outer");
}

TEST(ServerTest, Expect100ContinueIsHonoured) {
  RunningServer server(EchoHandler);
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  ASSERT_TRUE(conn.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this interim answer arrives, so a server that waited for the body
  // without sending 100 would get stuck here.
  auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("data"));
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /e? body=data");
}

TEST(ServerTest, SlowHandlerDoesNotStallOtherConnections) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions options;
  // One I/O thread carries all connections, so a handler blocking it would stop everything. Of the
  // two handler threads, /slow takes one and the other serves /fast.
  options.io_threads = 1;
  options.handler_threads = 2;
  RunningServer server(
      [released](Request& req, Response& res) {
        if (req.path == "/slow") released.wait();
        res.Write(req.path);
      },
      options);
  RawConnection slow;
  ASSERT_TRUE(slow.Connect(server.port()));
  ASSERT_TRUE(slow.Send(BuildRequest("GET", "/slow")));
  // While /slow holds one handler thread, other requests are served.
  for (int i = 0; i < 20; ++i) {
    auto res = Fetch(server.port(), "GET", "/fast");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/fast");
  }
  release.set_value();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/slow");
}

TEST(ServerTest, FileBodyIsStreamed) {
  char path[] = "/tmp/quendal-file-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  // The letters repeat every 26 bytes, so a slightly wrong offset changes the content: byte 1000
  // is 'm', as 1000 % 26 is 12.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  const std::string file = path;
  RunningServer server([file](Request&, Response& res) {
    res.headers.Set("Content-Type", "application/octet-stream");
    // Serves a slice from the middle: 200000 bytes starting at offset 1000 of a 300000-byte file,
    // so both ends of the range are tested.
    res.file = FileBody{file, 1000, 200000};
  });
  RawConnection conn;
  ASSERT_TRUE(conn.Connect(server.port()));
  // The second round on the same connection would go wrong if the first had sent too many or too
  // few bytes.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/f")));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Header("Content-Length"), "200000");
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(res->body == content.substr(1000, 200000));
  }
  unlink(path);
}

TEST(ServerTest, FiveHundredConcurrentKeepAliveClientsAreAllServed) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Client and server ends live in this one process, so 500 connections need at least 1000
  // descriptors. The soft limit is raised to 4096 or to the hard limit if that is lower: with a
  // hard limit of 2000 it becomes 2000.
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  RunningServer server(EchoHandler);
  constexpr int kClients = 500;
  std::vector<RawConnection> conns(kClients);
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(conns[i].Connect(server.port())) << i;
  for (int round = 0; round < 3; ++round) {
    // The whole batch is sent before any answer is read, so 500 requests are outstanding together.
    // Client number and round are part of the echo, which exposes an answer delivered to the wrong
    // connection or out of turn.
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(conns[i].Send(BuildRequest("POST", "/c" + std::to_string(i), {}, std::to_string(round))));
    }
    for (int i = 0; i < kClients; ++i) {
      auto res = conns[i].Read();
      ASSERT_TRUE(res) << "client " << i << " round " << round;
      EXPECT_EQ(res->body, "POST /c" + std::to_string(i) + "? body=" + std::to_string(round));
    }
  }
}

TEST(ServerTest, WebSocketUpgradeHookEchoes) {
  std::atomic<int> opened{0};
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  RunningServer server([&](Request& req, Response& res) {
    // The upgrade needs both the path and the upgrade headers; the plain request at the end of the
    // test has the path alone and gets the 404.
    if (req.path != "/ws" || !IsWebSocketUpgrade(req)) {
      res.status = 404;
      return;
    }
    Cookie cookie;
    cookie.name = "qd_token";
    cookie.value = "renewed";
    cookie.path = "/";
    cookie.max_age = 60;
    // Set before the upgrade is accepted, the cookie must travel in the 101 answer, where the
    // client checks it.
    res.SetCookie(cookie);
    WebSocketHandler ws;
    ws.on_open = [&](const std::shared_ptr<WebSocketConnection>&) { opened++; };
    ws.on_message = [](const std::shared_ptr<WebSocketConnection>& conn, std::string message) {
      conn->SendText("echo:" + message);
    };
    // A promise can be set once, so this relies on on_close running a single time, for the one
    // connection that is upgraded.
    ws.on_close = [&] { closed.set_value(); };
    res.AcceptWebSocket(std::move(ws));
  });

  namespace net = boost::asio;
  namespace beast = boost::beast;
  net::io_context ioc;
  net::ip::tcp::resolver resolver(ioc);
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  beast::websocket::response_type handshake;
  ws.handshake(handshake, "127.0.0.1", "/ws");
  EXPECT_EQ(handshake.result_int(), 101);
  EXPECT_EQ(std::string(handshake[beast::http::field::set_cookie]), "qd_token=renewed; Path=/; Max-Age=60");

  for (const std::string& text : std::vector<std::string>{"hello", "second frame", std::string(5000, 'z')}) {
    ws.write(net::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:" + text);
  }
  // A message in many small frames arrives whole; two messages written
  // before either answer is read arrive as two, in order.
  ws.auto_fragment(true);
  // At 64 bytes a frame, the 3000-byte message goes out in about 47 frames, yet the handler must
  // see one message and send one echo.
  ws.write_buffer_bytes(64);
  const std::string fragmented(3000, 'f');
  ws.write(net::buffer(fragmented));
  ws.auto_fragment(false);
  ws.write(net::buffer(std::string("first of two")));
  ws.write(net::buffer(std::string("second of two")));
  for (const std::string& text : std::vector<std::string>{fragmented, "first of two", "second of two"}) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:" + text);
  }
  EXPECT_EQ(opened.load(), 1);
  ws.close(beast::websocket::close_code::normal);
  EXPECT_EQ(closed_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // A plain request to the same path is not upgraded.
  auto plain = Fetch(server.port(), "GET", "/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
}

TEST(ServerTest, ClientHangUpCancelsTheRunningRequest) {
  std::promise<void> started;
  std::promise<bool> saw_cancel;
  RunningServer server([&](Request& req, Response& res) {
    started.set_value();
    bool cancelled = false;
    // Polls for up to 1000 times 10 ms, about 10 seconds. The test waits 20, so a cancel that
    // never comes is reported as false and not as a timeout.
    for (int i = 0; i < 1000 && !cancelled; ++i) {
      cancelled = req.cancel.cancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    saw_cancel.set_value(cancelled);
    res.Write("late");
  });
  auto saw = saw_cancel.get_future();
  {
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.port()));
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/slow")));
    // Leaving the block closes the connection, so the handler must have started by then; otherwise
    // the hang-up could come before there was a request to cancel.
    started.get_future().wait();
  }  // the client goes away while the handler runs
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(saw.get());

  // A client that stays connected is not cancelled.
  RunningServer patient([](Request& req, Response& res) {
    // Gives a mistaken cancel time to appear before the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.Write(req.cancel.cancelled() ? "cancelled" : "fine");
  });
  auto res = Fetch(patient.port(), "GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
}

TEST(ServerTest, WebSocketPeerClosingDuringWritesIsSurvived) {
  // The server floods each client with frames; the clients close while
  // writes are in flight. Every send's completion must run exactly once.
  std::atomic<int> completions{0};
  std::atomic<int> sends{0};
  RunningServer server([&](Request&, Response& res) {
    WebSocketHandler ws;
    ws.on_open = [&](const std::shared_ptr<WebSocketConnection>& conn) {
      for (int i = 0; i < 200; ++i) {
        // Counted before the send, so a completion is never counted ahead of its send. At the end
        // a lost completion leaves the counts short and a repeated one pushes them over.
        sends++;
        // 200 messages of 20000 bytes are about 4 MB per client, while the client reads a single
        // message, so plenty should still be queued when it disappears.
        conn->SendText(std::string(20000, 'x'), [&](bool) { completions++; });
      }
    };
    res.AcceptWebSocket(std::move(ws));
  });
  namespace net = boost::asio;
  namespace beast = boost::beast;
  for (int round = 0; round < 20; ++round) {
    net::io_context ioc;
    net::ip::tcp::resolver resolver(ioc);
    beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer buffer;
    ws.read(buffer);  // at least one frame arrived: writes are under way
    beast::error_code ec;
    ws.next_layer().close(ec);  // gone without a close handshake
  }
  // Completions of the dropped connections may still be arriving, so this waits up to 5 seconds
  // for the counts to meet.
  for (int i = 0; i < 500 && completions.load() < sends.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(completions.load(), sends.load());
}

TEST(ServerTest, WebSocketMessageOverTheHandlersLimitClosesTheConnection) {
  std::atomic<int> messages{0};
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  RunningServer server([&](Request&, Response& res) {
    WebSocketHandler ws;
    // The limit is on the whole message, not on a frame: 1000 bytes are accepted, and 1001 are
    // refused even when split into small frames.
    ws.max_message_bytes = 1000;
    ws.on_message = [&](const std::shared_ptr<WebSocketConnection>& conn, std::string message) {
      messages++;
      conn->SendText("got " + std::to_string(message.size()));
    };
    ws.on_close = [&] { closed.set_value(); };
    res.AcceptWebSocket(std::move(ws));
  });
  namespace net = boost::asio;
  namespace beast = boost::beast;
  net::io_context ioc;
  net::ip::tcp::resolver resolver(ioc);
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  ws.handshake("127.0.0.1", "/");
  ws.write(net::buffer(std::string(1000, 'a')));  // at the limit: read whole
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "got 1000");

  ws.auto_fragment(true);
  ws.write_buffer_bytes(64);  // over the limit, in frames each below it
  beast::error_code ec;
  // The server may close while frames are still being written, so an error here is accepted; the
  // read below overwrites ec with the result that counts.
  ws.write(net::buffer(std::string(1001, 'b')), ec);
  // Beast appends to the buffer, so the first answer has to be dropped before it is used again.
  buffer.clear();
  ws.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, beast::websocket::close_code::too_big);
  EXPECT_EQ(closed_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Still one: the oversized message never reached on_message, not even in part.
  EXPECT_EQ(messages.load(), 1);
}

TEST(ServerTest, ListenFailureIsReported) {
  RunningServer first(EchoHandler);
  ServerOptions options;
  options.host = "127.0.0.1";
  // Takes the port that the first server is already listening on. Server is used directly because
  // RunningServer would choose its own port and expect Listen to succeed.
  options.port = first.port();
  Server second(options, EchoHandler);
  Status st = second.Listen();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("listen tcp 127.0.0.1:"), std::string::npos) << st.error().message;
}

}  // namespace
}  // namespace quendal::http
