// The platform pieces assembled as the program assembles them: security
// headers outermost, then the router with the static mounts, served over a
// real socket from a temporary project root.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/router.h"
#include "platform/http/security_headers.h"
#include "platform/http/server.h"
#include "platform/http/static_files.h"
#include "support/raw_http.h"

namespace quendal::http {
namespace {

using testing::BuildRequest;
using testing::Fetch;
using testing::RawConnection;
using testing::RawResponse;

// Strict-Transport-Security is left out because only requests marked as https get it; the test
// that needs it checks it by itself.
const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; "
     "style-src 'self' 'unsafe-inline' https:; script-src 'self' 'unsafe-inline' https:; "
     "font-src 'self' data: https:; connect-src 'self' https: wss: blob:; frame-src 'self' https:; "
     "frame-ancestors 'self'; base-uri 'self'; form-action 'self'"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
};

// Expects exactly one value per name, so a header sent twice fails like a missing one. The text in
// `what` tells apart the many answers checked within one test.
void ExpectSecurityHeaders(const RawResponse& res, const std::string& what) {
  for (const auto& [name, value] : kSecurityHeaders) {
    EXPECT_EQ(res.HeaderValues(name), std::vector<std::string>{value}) << what << ": " << name;
  }
}

// GoogleTest builds a new fixture for each test, so each has its own project root, router and
// server, and no test sees another's files or connections.
class ServedChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's directories; the removal
    // below clears what an earlier run with the same id may have left.
    root_ = std::filesystem::temp_directory_path() /
            ("quendal-chain-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "static" / "css");
    std::filesystem::create_directories(root_ / "template/default/assets");
    std::filesystem::create_directories(root_ / "language");
    Write("static/app.css", "body { color: #123456; }\n");
    Write("static/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
    Write("language/en.json", "{\"hello\":\"Hello\"}\n");
    Write("template/default/assets/site.js", "console.log('hi');\n");
    // Lies in the root beside the mounted directories, so its text in an answer would prove that a
    // path had left its mount.
    Write("secret.txt", "not for the web\n");

    for (const auto& [prefix, dir] : std::vector<std::pair<std::string, std::string>>{
             {"/static/", "static"}, {"/assets/", "template/default/assets"}, {"/language/", "language"}}) {
      // The route keeps the trailing slash but StripPrefix gets the prefix without it:
      // /static/app.css loses "/static" and the file server sees /app.css, still with its leading
      // slash.
      Status st = router_.Handle(prefix, StripPrefix(prefix.substr(0, prefix.size() - 1),
                                                     NewNoDirListingFileServer((root_ / dir).string())));
      ASSERT_TRUE(st.ok()) << st.error().message;
    }
    // Echoes the path segment, which lets the many-client test tell whose answer it got. It also
    // matches /boom and /secret.txt in shape; the literal /boom route is expected to win over it.
    ASSERT_TRUE(router_.Handle("GET /{stem}", [](Request& req, Response& res) {
                         res.Write("page " + req.PathValue("stem"));
                       }).ok());
    ASSERT_TRUE(router_.Handle("POST /api/echo", [](Request& req, Response& res) { res.Write(req.body); },
                               RouteOptions{.max_body_bytes = 64})
                    .ok());
    ASSERT_TRUE(router_.Handle("GET /boom", [](Request&, Response&) -> void {
                         throw std::runtime_error("handler failed");
                       }).ok());
    ASSERT_TRUE(router_.Handle("/", [](Request&, Response& res) { NotFound(res); }).ok());

    ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the real number can be read only after Listen
    // has succeeded.
    options.port = 0;
    options.io_threads = 2;
    options.handler_threads = 8;
    options.max_header_bytes = 8192;
    // Hands the server the limits of the routes, such as the 64 bytes of /api/echo, so the routes
    // are registered before this point.
    options.body_rule = router_.BodyRules();
    // Some errors, such as a head that is too large, are answered without reaching the handler
    // below. This gives those answers the same headers.
    options.wrap_errors = SecurityHeaders;
    server_ = std::make_unique<Server>(options, SecurityHeaders(router_.AsHandler()));
    Status st = server_->Listen();
    ASSERT_TRUE(st.ok()) << st.error().message;
    server_->Start();
    port_ = server_->Port();
  }

  void TearDown() override {
    // The server goes before the files it serves. If SetUp stopped early the pointer is still
    // null, and resetting it does nothing.
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  void Write(const std::string& rel, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the next step. Binary mode keeps the byte counts that the tests rely on.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // Whole seconds, the form the file server expects in the ?v= parameter of a versioned link.
  long long MTime(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / rel).c_str(), &st), 0);
    return static_cast<long long>(st.st_mtime);
  }

  std::filesystem::path root_;
  // Declared before server_, so it is destroyed after the server that uses its handler.
  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServedChainTest, VersionedCssIsImmutableAndRangesWork) {
  auto css = Fetch(port_, "GET", "/static/app.css?v=" + std::to_string(MTime("static/app.css")));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(css->Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css->body, "body { color: #123456; }\n");
  ExpectSecurityHeaders(*css, "css");

  // The file was just written, so 1 cannot be its modification time. A version that does not match
  // must not be cached as immutable.
  auto stale = Fetch(port_, "GET", "/static/app.css?v=1");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Header("Cache-Control"), "public, max-age=0, must-revalidate");

  // Both ends of a range are included: 0-9 is ten bytes, "body { col", out of 25 with the newline.
  auto range = Fetch(port_, "GET", "/static/app.css", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "body { col");
  EXPECT_EQ(range->Header("Content-Range"), "bytes 0-9/25");

  // The last byte is number 24, so a range that starts at 100 has nothing to send.
  auto beyond = Fetch(port_, "GET", "/static/app.css", {{"Range", "bytes=100-200"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  // Sends back the date from the first answer; the file has not changed since, so no body is due.
  auto conditional = Fetch(port_, "GET", "/static/app.css", {{"If-Modified-Since", css->Header("Last-Modified")}});
  ASSERT_TRUE(conditional);
  EXPECT_EQ(conditional->status, 304);
  ExpectSecurityHeaders(*conditional, "304");

  // HEAD reports the 19 bytes that a GET would send, but sends none of them.
  auto head = Fetch(port_, "HEAD", "/assets/site.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "19");
  EXPECT_TRUE(head->body.empty());

  auto lang = Fetch(port_, "GET", "/language/en.json");
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->body, "{\"hello\":\"Hello\"}\n");
}

TEST_F(ServedChainTest, NoListingAndNoEscapeFromTheMount) {
  // An existing directory and a missing file get the same answer, so the reply does not reveal
  // which directories exist.
  for (const std::string target : {"/static/", "/static/css/", "/static/missing.css", "/language/"}) {
    auto res = Fetch(port_, "GET", target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 404) << target;
    EXPECT_EQ(res->body, "404 page not found\n") << target;
    ExpectSecurityHeaders(*res, target);
  }
  // Every way out of the mount either redirects to a clean path inside the
  // site or is refused; none serves the file beside the mount.
  for (const std::string target :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2E%2Fsecret.txt",
        "/static/..%2fsecret.txt", "/static/..%5csecret.txt", "/static/..\\secret.txt", "/static/%00/../secret.txt",
        "/static/css/%2e%2e/%2e%2e/secret.txt", "/static//..//..//secret.txt"}) {
    auto res = Fetch(port_, "GET", target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->body.find("not for the web"), std::string::npos) << target;
    EXPECT_NE(res->status, 200) << target;
    ExpectSecurityHeaders(*res, target);
    if (res->status == 301) {
      const std::string location = res->Header("Location");
      ASSERT_FALSE(location.empty());
      // Only the text is checked here, not the status: /secret.txt, for one, matches GET /{stem}
      // and may rightly answer 200 with "page secret.txt".
      auto followed = Fetch(port_, "GET", location);
      ASSERT_TRUE(followed) << location;
      EXPECT_EQ(followed->body.find("not for the web"), std::string::npos) << location;
    }
  }
}

TEST_F(ServedChainTest, ErrorsAndRedirectsCarryTheSecurityHeaders) {
  auto redirect = Fetch(port_, "GET", "//static/./app.css");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("Location"), "/static/app.css");
  ExpectSecurityHeaders(*redirect, "redirect");

  auto boom = Fetch(port_, "GET", "/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  ExpectSecurityHeaders(*boom, "500");

  // One byte over the route's limit is refused, while exactly 64 bytes, sent further down, are
  // accepted.
  auto too_big = Fetch(port_, "POST", "/api/echo", {}, std::string(65, 'x'));
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  ExpectSecurityHeaders(*too_big, "413");

  auto fits = Fetch(port_, "POST", "/api/echo", {}, std::string(64, 'x'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);

  // The cookie alone exceeds the 8192 bytes allowed for the whole head.
  auto huge_head = Fetch(port_, "GET", "/", {{"Cookie", std::string(9000, 'c')}});
  ASSERT_TRUE(huge_head);
  EXPECT_EQ(huge_head->status, 431);
  ExpectSecurityHeaders(*huge_head, "431");

  RawConnection conn;
  ASSERT_TRUE(conn.Connect(port_));
  // Written out by hand because %zz is not a valid percent escape.
  ASSERT_TRUE(conn.Send("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto bad = conn.Read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  ExpectSecurityHeaders(*bad, "400");

  auto hsts = Fetch(port_, "GET", "/static/app.css", {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_TRUE(hsts);
  EXPECT_EQ(hsts->Header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  auto plain = Fetch(port_, "GET", "/static/app.css");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HasHeader("Strict-Transport-Security"));
}

TEST_F(ServedChainTest, FiveHundredKeepAliveClientsGetTheirOwnAnswers) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Both ends of every connection live in this process, so 500 clients take about 1000
  // descriptors, close to a common soft limit of 1024. The soft limit can be raised only as far as
  // the hard one.
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  constexpr int kClients = 500;
  std::vector<RawConnection> conns(kClients);
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(conns[i].Connect(port_)) << i;
  // The second round reuses the same connections, so it fails if the server closed them after one
  // answer.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i) {
      // All requests go out before any answer is read, so many are in progress at once. Client 4
      // must get "page p4" and client 3 the stylesheet; a body meant for another client shows up
      // as a mismatch.
      const std::string target = (i % 3 == 0) ? "/static/app.css" : "/p" + std::to_string(i);
      ASSERT_TRUE(conns[i].Send(BuildRequest("GET", target)));
    }
    for (int i = 0; i < kClients; ++i) {
      auto res = conns[i].Read();
      ASSERT_TRUE(res) << "client " << i;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, (i % 3 == 0) ? "body { color: #123456; }\n" : "page p" + std::to_string(i));
      EXPECT_EQ(res->Header("X-Frame-Options"), "SAMEORIGIN");
    }
  }
}

}  // namespace
}  // namespace quendal::http
