/*
 * Checks the guard that lets a browser's write through only when it comes from this server's own
 * origin. The tests take it in three steps: which method and path pairs are guarded, which headers
 * are accepted for a write, and whether the wrapper stops a refused request before the inner
 * handler runs. They share one request builder and a fixture that trusts a single proxy address
 * during each test. The peer address given to the builder therefore decides whether forwarded
 * headers count.
 */
#include "handlers/common/same_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "handlers/common/reply.h"
#include "platform/http/client_ip.h"

namespace quendal {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Used both as the trusted list and as the peer of the proxied rows; the two must agree or those
// rows would be treated as direct requests.
constexpr const char* kProxy = "10.0.0.1";

// Takes the peer without a port, since one is appended here. The default peer is not the trusted
// proxy, so a test has to ask for proxy treatment explicitly.
http::Request Write(const std::string& method, const std::string& path, const Headers& headers,
                    const std::string& peer = "192.0.2.7") {
  http::Request r;
  r.method = method;
  r.path = path;
  r.raw_path = path;
  r.remote_addr = peer + ":40000";
  for (const auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// The proxy list is process-wide, so it is set before each test and emptied afterwards to keep
// other tests independent of it. If parsing fails in SetUp, the fatal assertion makes the
// framework skip the test body.
class SameOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto proxies = http::TrustedProxies::Parse({kProxy});
    ASSERT_TRUE(proxies.ok());
    SetTrustedProxies(std::move(*proxies));
  }
  void TearDown() override { SetTrustedProxies({}); }
};

TEST_F(SameOriginTest, TheWritesOfTheConsolesAreGuardedAndNothingElse) {
  struct Case {
    const char* method;
    const char* path;
    bool guarded;
  };
  // Prefixes match whole path segments: "/agent" alone is guarded, "/userx" is not. Under
  // /api/locale only the switch path is guarded, and reading methods are left out even on guarded
  // paths.
  const Case cases[] = {
      {"POST", "/user/canned", true},          {"DELETE", "/api/user/sites/abc", true},
      {"PUT", "/api/agent/sessions/1", true},  {"POST", "/agent", true},
      {"POST", "/admin/settings", true},       {"POST", "/api/admin/logo", true},
      {"POST", "/user/password", true},        {"POST", "/api/locale/switch", true},
      {"GET", "/user/canned", false},          {"HEAD", "/api/user/sites", false},
      {"OPTIONS", "/api/agent/upload", false}, {"POST", "/api/widget/message", false},
      {"POST", "/login", false},               {"POST", "/userx", false},
      {"POST", "/api/locale/other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // No headers are passed, because the method and path alone decide whether a request is
    // guarded.
    EXPECT_EQ(GuardedWrite(Write(c.method, c.path, {})), c.guarded);
  }
}

TEST_F(SameOriginTest, OnlyThisServersOwnOriginMayWrite) {
  struct Case {
    const char* name;
    std::string site_url;
    Headers headers;
    std::string peer;
    bool allowed;
  };
  const std::string direct = "192.0.2.7";
  const std::vector<Case> cases = {
      {"same host and port", "", {{"Host", "127.0.0.1:8020"}, {"Origin", "http://127.0.0.1:8020"}}, direct, true},
      {"letter case and default port", "", {{"Host", "Chat.Example.com"}, {"Origin", "HTTP://chat.example.com:80"}},
       direct, true},
      {"another port of the same host", "", {{"Host", "127.0.0.1:8020"}, {"Origin", "http://127.0.0.1:8021"}}, direct,
       false},
      {"a sibling subdomain", "", {{"Host", "chat.example.com"}, {"Origin", "http://evil.example.com"}}, direct,
       false},
      {"an opaque origin", "", {{"Host", "chat.example.com"}, {"Origin", "null"}}, direct, false},
      {"https claimed by a peer that is no proxy", "",
       {{"Host", "chat.example.com"}, {"X-Forwarded-Proto", "https"}, {"Origin", "https://chat.example.com"}}, direct,
       false},
      {"https through a trusted proxy", "",
       {{"Host", "chat.example.com"}, {"X-Forwarded-Proto", "https"}, {"Origin", "https://chat.example.com"}}, kProxy,
       true},
      {"the public host through a trusted proxy", "",
       {{"Host", "10.0.0.2:8020"},
        {"X-Forwarded-Host", "chat.example.com"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://chat.example.com"}},
       kProxy, true},
      {"a forwarded host from a peer that is no proxy", "",
       {{"Host", "10.0.0.2:8020"}, {"X-Forwarded-Host", "evil.test"}, {"Origin", "http://evil.test"}}, direct, false},
      {"the configured address wins over Host", "https://chat.example.com:443/",
       {{"Host", "127.0.0.1:8020"}, {"Origin", "https://chat.example.com"}}, direct, true},
      {"Host alone is not enough once an address is configured", "https://chat.example.com/",
       {{"Host", "127.0.0.1:8020"}, {"Origin", "http://127.0.0.1:8020"}}, direct, false},
      {"no Origin, same-origin fetch", "", {{"Host", "a.test"}, {"Sec-Fetch-Site", "same-origin"}}, direct, true},
      {"no Origin, typed by the user", "", {{"Host", "a.test"}, {"Sec-Fetch-Site", "none"}}, direct, true},
      {"no Origin, same-site", "", {{"Host", "a.test"}, {"Sec-Fetch-Site", "same-site"}}, direct, false},
      {"no Origin, cross-site", "", {{"Host", "a.test"}, {"Sec-Fetch-Site", "Cross-Site"}}, direct, false},
      {"neither header (a script)", "", {{"Host", "a.test"}}, direct, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that one row's site address can't carry over into the next.
    Config config;
    config.admin.site_url = c.site_url;
    EXPECT_EQ(SameOriginAllowed(Write("POST", "/user/canned", c.headers, c.peer), &config), c.allowed);
  }
}

TEST_F(SameOriginTest, ARefusedWriteNeverReachesItsHandler) {
  int reached = 0;
  // The inner handler counts its calls and leaves the status alone, so an accepted row shows the
  // default 200 and the body "done".
  const http::Handler guarded = SameOriginWrites([&reached](http::Request&, http::Response& w) {
    ++reached;
    w.Write("done");
  });
  // Same host but port 9999 instead of 8020, which is enough to make it a different origin.
  const Headers foreign = {{"Host", "127.0.0.1:8020"}, {"Origin", "http://127.0.0.1:9999"}};
  struct Case {
    const char* method;
    const char* path;
    Headers headers;
    int status;
    std::string content_type;
  };
  // The form of the refusal follows the path: 403 as JSON under /api/, as plain text for a page.
  // The foreign headers still get through where the path or the method is not guarded.
  const std::vector<Case> cases = {
      {"POST", "/api/user/sites", foreign, 403, "application/json; charset=utf-8"},
      {"POST", "/user/password", foreign, 403, "text/plain; charset=utf-8"},
      {"POST", "/api/widget/message", foreign, 200, ""},  // cross-origin by design
      {"GET", "/user/sites", foreign, 200, ""},
      {"POST", "/api/user/sites", {{"Host", "127.0.0.1:8020"}, {"Origin", "http://127.0.0.1:8020"}}, 200, ""},
  };
  int expected_reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Request r = Write(c.method, c.path, c.headers);
    http::Response w;
    guarded(r, w);
    EXPECT_EQ(w.status, c.status);
    // The content type is compared only for refusals; the empty strings in the accepted rows are
    // never looked at.
    if (c.status == 200) {
      ++expected_reached;
      EXPECT_EQ(w.body, "done");
    } else {
      EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type);
    }
    // Compared after every row, so a handler that ran despite a 403 fails at that very row and not
    // just in a final total.
    EXPECT_EQ(reached, expected_reached);
  }
}

}  // namespace
}  // namespace quendal
