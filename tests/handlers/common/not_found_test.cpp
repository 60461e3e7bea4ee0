// The not-found layer, the 404 page and the home route, over the shipped
// templates and a real router, behind the security headers as in the server.
#include "handlers/common/not_found.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "handlers/common/locale.h"
#include "handlers/common/route_deps.h"
#include "support/failing_database.h"
#include "infra/db/database.h"
#include "infra/ws/hub.h"
#include "handlers/public/page_routes.h"
#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "platform/http/router.h"
#include "platform/http/security_headers.h"
#include "services/account_test_env.h"
#include "services/pages/templates.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::RepoRoot;
using testing::TempConfig;

// Builds a request and sets the given headers on it. With the default empty list no Accept header
// is added, which the cases below count as a browser that takes anything.
http::Request Req(const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request r = MakeRequest(method, target);
  for (const auto& [name, value] : headers) r.headers.Set(name, value);
  return r;
}

// Serves requests through the same nesting of layers in almost every test. Templates, locales,
// configuration and the database pointer live outside the fixture as process-wide state, so SetUp
// fills them and TearDown resets the templates, the locales and the database.
class NotFoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An earlier test may have pointed the templates elsewhere, as the broken-page test below
    // does, so the old state is dropped before the shipped directories are named.
    ResetTemplatesForTesting();
    SetTemplateDir((RepoRoot() / "template/default").string());
    ResetLocalesForTesting();
    SetLanguageDir((RepoRoot() / "language").string());
    ASSERT_TRUE(InitLocales().ok());
    const std::string path = config_.dir() + "/config.json";
    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete before LoadConfig reads it. The language switch is turned on because a later test
    // looks for the switch links in the pages.
    std::ofstream(path) << R"({"app":{"site_url_secret":"k"},"language":{"enable_switch":true},)"
                        << R"("ipgeo":{"v4_xdb_path":"a.xdb","v6_xdb_path":"b.xdb"}})";
    ASSERT_TRUE(LoadConfig(path).ok());

    ASSERT_TRUE(RegisterPageRoutes(router_).ok());
    // Sets its own X-Frame-Options, with a value other than the SAMEORIGIN of the outer layer, so
    // a test can tell which of the two reaches the client.
    ASSERT_TRUE(router_.Handle("GET /ok", [](http::Request&, http::Response& w) {
                         w.headers.Set("X-Frame-Options", "DENY");
                         w.headers.Set("Content-Type", "text/plain");
                         w.Write("ok");
                       }).ok());
    // A matched route that answers 404 itself, after writing a cookie. It shows that replacement
    // depends on the answer and not on whether a route was found, and that the cookie goes with
    // the old answer.
    ASSERT_TRUE(router_.Handle("GET /user/sites/{ref}", [](http::Request&, http::Response& w) {
                         http::Cookie cookie;
                         cookie.name = "inner";
                         cookie.value = "1";
                         w.SetCookie(cookie);
                         http::NotFound(w);
                       }).ok());
    // The path names no real file, so the length can only come back as 123456789 if the layers
    // hand the file body on without opening it.
    ASSERT_TRUE(router_.Handle("GET /download", [](http::Request&, http::Response& w) {
                         w.headers.Set("Content-Type", "application/zip");
                         w.file = http::FileBody{"/nonexistent/never-read.zip", 0, 123456789};
                       }).ok());
    // A 404 whose body is a file rather than text; the replacement must clear the file as well as
    // the status, headers and body.
    ASSERT_TRUE(router_.Handle("GET /gone", [](http::Request&, http::Response& w) {
                         w.headers.Set("Content-Type", "application/zip");
                         w.status = 404;
                         w.file = http::FileBody{"/nonexistent/never-read.zip", 0, 10};
                       }).ok());
    // This route exists and answers 404, so its plain answer in the table below is due to the
    // excluded path and not to a failed match.
    ASSERT_TRUE(router_.Handle("GET /ws/agent", [](http::Request&, http::Response& w) { http::NotFound(w); }).ok());
    // The home route reads the process's database; it cannot be reached.
    SetDB(db_);
    // Security headers are outermost, so what they set is still there after the not-found layer
    // throws the inner answer away. The locale layer is inside, so its cookie is lost with that
    // answer and the 404 page is rendered without the request's language. The lambda reads db_ at
    // each call.
    chain_ = http::SecurityHeaders(NotFoundMiddleware(LocaleMiddleware(router_.AsHandler()), [this] { return db_; }));
  }
  void TearDown() override {
    SetDB(nullptr);
    ResetTemplatesForTesting();
    ResetLocalesForTesting();
  }

  // Each call starts from a fresh response, so nothing carries over between requests. The request
  // is taken by value because the handlers need one they can change.
  http::Response Serve(http::Request r) {
    http::Response w;
    chain_(r, w);
    return w;
  }

  // Recognises the rendered page by three signs together: the status, the HTML content type and a
  // CSS class from the template. A plain 404 or a failed rendering lacks at least one of them.
  static bool Branded(const http::Response& w) {
    return w.status == 404 && w.headers.Get("Content-Type") == "text/html; charset=utf-8" &&
           w.body.find("qd-error-code") != std::string::npos;
  }
  // Compares the whole body, newline included, so a page that merely contains this text does not
  // pass.
  static bool Plain(const http::Response& w) { return w.status == 404 && w.body == "404 page not found\n"; }

  TempConfig config_;
  http::Router router_;
  http::Handler chain_;
  std::shared_ptr<Database> db_ = std::make_shared<testing::FailingDatabase>();
};

TEST_F(NotFoundTest, WhichAnswersAreReplaced) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool branded;
  };
  // A GET or HEAD that can take HTML gets the page; other methods, a JSON-only Accept, the API,
  // asset, language and socket paths and a WebSocket upgrade keep the plain text. The HEAD case
  // still has the page in its body here, since Branded searches for it.
  const std::vector<Case> cases = {
      {"GET", "/nope", {{"Accept", "text/html"}}, true},
      {"GET", "/nope", {}, true},
      {"GET", "/nope", {{"Accept", "*/*"}}, true},
      {"GET", "/nope", {{"Accept", "application/xhtml+xml,text/html;q=0.9"}}, true},
      {"HEAD", "/nope", {{"Accept", "text/html"}}, true},
      {"GET", "/nope", {{"Accept", "application/json"}}, false},
      {"POST", "/nope", {{"Accept", "text/html"}}, false},
      {"PUT", "/nope", {}, false},
      {"GET", "/api/nope", {{"Accept", "text/html"}}, false},
      {"GET", "/static/nope.css", {{"Accept", "text/html"}}, false},
      {"GET", "/assets/nope.js", {}, false},
      {"GET", "/language/nope.json", {}, false},
      {"GET", "/ws/agent", {{"Accept", "text/html"}}, false},
      {"GET", "/chat", {{"Connection", "upgrade"}, {"Upgrade", "WebSocket"}, {"Accept", "text/html"}}, false},
      {"GET", "/user/sites/abc", {{"Accept", "text/html"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Rows without headers go through as they are: GET /nope gets the page, while PUT /nope stays
    // plain because of its method.
    const http::Response w = Serve(Req(c.method, c.target, c.headers));
    if (c.branded) {
      EXPECT_TRUE(Branded(w)) << w.status << " " << w.headers.Get("Content-Type") << "\n" << w.body.substr(0, 200);
    } else {
      EXPECT_TRUE(Plain(w)) << w.status << "\n" << w.body.substr(0, 200);
    }
  }
}

TEST_F(NotFoundTest, TheReplacedAnswerKeepsOnlyTheOuterHeaders) {
  const http::Response w = Serve(Req("GET", "/user/sites/abc", {{"Accept", "text/html"}}));
  ASSERT_TRUE(Branded(w));
  // The cookies of the inner layers (the handler's, the locale layer's) went
  // with their answer; the security headers stay.
  EXPECT_TRUE(w.headers.Values("Set-Cookie").empty()) << ::testing::PrintToString(w.headers.Values("Set-Cookie"));
  // The value comes from the outermost layer, which the replacement does not touch.
  EXPECT_EQ(w.headers.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_FALSE(w.headers.Get("Content-Security-Policy").empty());
  // One value means that the page's type took the place of the inner one and was not added beside
  // it.
  EXPECT_EQ(w.headers.Values("Content-Type").size(), 1u);
  // The page: the path, the way back into the user console, no way into administration.
  EXPECT_NE(w.body.find("<code class=\"qd-error-path\">/user/sites/abc</code>"), std::string::npos);
  EXPECT_NE(w.body.find("href=\"/user/dashboard\""), std::string::npos);
  EXPECT_EQ(w.body.find("href=\"/admin\""), std::string::npos);
  EXPECT_NE(w.body.find("<title>Page not found · "), std::string::npos);
  EXPECT_NE(w.body.find("<meta name=\"keywords\" content=\"404, page not found\">"), std::string::npos);

  // Under /admin the page offers the administration link instead of the user console, so the way
  // back is chosen from the request path. No login is needed for either.
  const http::Response admin = Serve(Req("GET", "/admin/nothing"));
  ASSERT_TRUE(Branded(admin));
  EXPECT_NE(admin.body.find("href=\"/admin\""), std::string::npos);
  EXPECT_EQ(admin.body.find("href=\"/user/dashboard\""), std::string::npos);
}

TEST_F(NotFoundTest, OtherAnswersPassUnchanged) {
  const http::Response ok = Serve(Req("GET", "/ok", {{"Accept", "text/html"}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  // The handler's DENY wins over the SAMEORIGIN of the outer layer, and the next line checks that
  // it replaced the value and did not add a second one.
  EXPECT_EQ(ok.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(ok.headers.Values("X-Frame-Options").size(), 1u);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/plain");

  // A file answer is handed on as it is, without reading the file.
  const http::Response file = Serve(Req("GET", "/download"));
  ASSERT_TRUE(file.file.has_value());
  EXPECT_EQ(file.file->length, 123456789u);
  EXPECT_EQ(file.headers.Get("Content-Type"), "application/zip");

  // Even a 404 carrying a file is replaced whole for a browser.
  const http::Response gone = Serve(Req("GET", "/gone", {{"Accept", "text/html"}}));
  EXPECT_TRUE(Branded(gone));
  EXPECT_FALSE(gone.file.has_value());
}

TEST_F(NotFoundTest, ThePageIsInTheFallbackLanguageWithSwitchLinksToTheHomePage) {
  // The request asks for Chinese; the page is rendered outside the locale layer.
  const http::Response w = Serve(Req("GET", "/nope?x=1", {{"Cookie", "ov_locale=zh-cn"}}));
  ASSERT_TRUE(Branded(w));
  EXPECT_NE(w.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(w.body.find("href=\"/?ov_locale=zh-cn\""), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("/nope?"), std::string::npos);

  // The home page is in the request's language, with switch links to itself.
  const http::Response home = Serve(Req("GET", "/?a=1", {{"Cookie", "ov_locale=zh-cn"}}));
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  // The home page keeps its own query and adds the language to it, so a=1 becomes
  // a=1&ov_locale=en, with the ampersand escaped in the attribute.
  EXPECT_NE(home.body.find("href=\"/?a=1&amp;ov_locale=en\""), std::string::npos);
}

TEST_F(NotFoundTest, HomeIsOnlyTheExactRoot) {
  const http::Response home = Serve(Req("GET", "/"));
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(home.body.find("class=\"qd-hero\""), std::string::npos);

  // HandleHome is called directly from here on, past the router and the layers, to show what it
  // checks by itself.
  const RequestDeps deps{.db = *db_, .hub = WSHub()};
  http::Request post = Req("POST", "/");
  http::Response posted;
  // The handler looks at the path and not at the method, so a POST to "/" gets the page too.
  HandleHome(post, posted, deps);
  EXPECT_EQ(posted.status, 200);

  http::Request other = Req("GET", "/index.html");
  http::Response direct;
  HandleHome(other, direct, deps);
  // For any other path the handler writes the plain 404. The next line sends the same path through
  // the layers, where that answer becomes the page.
  EXPECT_TRUE(Plain(direct));
  EXPECT_TRUE(Branded(Serve(Req("GET", "/index.html"))));
}

TEST_F(NotFoundTest, WithoutADatabaseTheInnerAnswerPasses) {
  // The provider returns a null pointer, and there is no security layer around this chain. Without
  // a database the page is not rendered, so the inner 404 must come out untouched.
  const http::Handler bare = NotFoundMiddleware(LocaleMiddleware(router_.AsHandler()), [] {
    return std::shared_ptr<Database>();
  });
  http::Request r = Req("GET", "/user/sites/abc", {{"Accept", "text/html"}});
  http::Response w;
  bare(r, w);
  EXPECT_TRUE(Plain(w)) << w.status << "\n" << w.body.substr(0, 200);
  EXPECT_FALSE(w.headers.Values("Set-Cookie").empty()) << "the inner answer, cookies and all";
}

TEST_F(NotFoundTest, ABrokenNotFoundPageKeepsTheStatus) {
  const fs::path dir = fs::path(config_.dir()) / "templates";
  for (const std::string& name : TemplateFileNames()) {
    fs::create_directories((dir / name).parent_path());
    // All templates are empty except the 404 page, whose dict call has an odd number of arguments
    // and fails while rendering. The parent directories are made first because names such as
    // public/404.html have one.
    std::ofstream(dir / name) << (name == "public/404.html" ? "{{ dict(1) }}" : "");
  }
  // The templates are reset before the new directory is set, so the page comes from the temporary
  // files and not from the shipped ones.
  ResetTemplatesForTesting();
  SetTemplateDir(dir.string());
  ::testing::internal::CaptureStderr();
  const http::Response w = Serve(Req("GET", "/nope"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The failure does not turn the answer into a 500: the status of the missing page stays and only
  // the body tells of the error.
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "template error\n");
  EXPECT_NE(log.find("[render] "), std::string::npos);
}

TEST(NotFoundTests, WebSocketUpgrade) {
  struct Case {
    std::string connection;
    std::string upgrade;
    bool want;
  };
  // Both headers must be there with the right value; letter case and spaces around the value do
  // not count. An Upgrade to h2c is no WebSocket handshake.
  const std::vector<Case> cases = {
      {"Upgrade", "websocket", true},     {"upgrade", "WebSocket", true}, {" UPGRADE ", "WEBSOCKET", true},
      {"keep-alive, Upgrade", "websocket", false}, {"Upgrade", "h2c", false}, {"", "websocket", false},
      {"Upgrade", "", false},
  };
  for (const Case& c : cases) {
    http::Request r = Req("GET", "/x");
    // An empty string in the table means that the header is left out, not that it is sent empty.
    if (!c.connection.empty()) r.headers.Set("Connection", c.connection);
    if (!c.upgrade.empty()) r.headers.Set("Upgrade", c.upgrade);
    EXPECT_EQ(IsWebSocketHandshake(r), c.want) << c.connection << " / " << c.upgrade;
  }
}

TEST(NotFoundTests, HTMLRequest) {
  struct Case {
    std::string method;
    std::string path;
    std::string accept;  // "-" for no header
    bool want;
  };
  const std::vector<Case> cases = {
      {"GET", "/x", "-", true},
      {"HEAD", "/x", "", true},
      {"GET", "/x", "text/html", true},
      {"GET", "/x", "image/webp,*/*", true},
      {"GET", "/x", "application/json", false},
      {"GET", "/x", "TEXT/HTML", false},
      {"POST", "/x", "text/html", false},
      {"get", "/x", "text/html", false},
      {"GET", "/api", "text/html", true},
      {"GET", "/api/", "text/html", false},
      {"GET", "/static/a", "-", false},
      {"GET", "/assets/a", "-", false},
      {"GET", "/language/en/x.json", "-", false},
      {"GET", "/ws/visitor", "-", false},
  };
  for (const Case& c : cases) {
    http::Request r = Req(c.method, c.path);
    // Only "-" leaves the header out; an empty string sets it with an empty value, which is a case
    // of its own.
    if (c.accept != "-") r.headers.Set("Accept", c.accept);
    EXPECT_EQ(IsHTMLRequest(r), c.want) << c.method << " " << c.path << " " << c.accept;
  }
}

}  // namespace
}  // namespace quendal
