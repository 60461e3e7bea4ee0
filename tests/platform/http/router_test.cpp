/*
 * Drives the router from pattern binding to the finished response: which handler runs, which
 * pattern and path values the request then carries, when a 301 or 404 comes instead, and which
 * body limit applies. Bind gives each row a handler that writes the row's name as the body; Fetch
 * builds a request, serves it and gathers the result in an Outcome, so the body tells which route
 * was chosen. A request can reach only patterns bound before it is served, but the order among
 * them must not matter.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/url.h"

namespace quendal::http {
namespace {

// Several rows share a handler name, so tests compare the matched pattern as well as the body.
struct RouteRow {
  std::string pattern;
  std::string name;  // what the handler writes as the body
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

// The shifts give 20971520 bytes (20 MiB) here and 65536 bytes (64 KiB) below.
constexpr std::size_t kUploadLimit = 20 << 20;
constexpr std::size_t kSmallLimit = 64 << 10;

// Most of the server's real route table.
const std::vector<RouteRow>& ServerRoutes() {
  // Built once on first use and handed out by const reference; a test that wants another order
  // copies it. Limits belong to a method and path together: POST /login has the small limit, while
  // GET /login keeps the default.
  static const std::vector<RouteRow> rows = {
      {"POST /api/locale/switch", "HandleAPILocaleSwitch"},
      {"GET /api/v1/captcha/new", "HandleAPICaptchaNew"},
      {"GET /login", "HandleLogin"},
      {"POST /login", "HandleLogin", kSmallLimit},
      {"GET /register", "HandleRegister"},
      {"POST /register", "HandleRegister"},
      {"GET /logout", "HandleLogout"},
      {"GET /api/auth/ping", "HandleAPIAuthPing"},
      {"GET /user/password", "HandleUserPassword"},
      {"POST /user/password", "HandleUserPassword"},
      {"GET /oauth/start", "HandleOAuthStart"},
      {"GET /oauth/callback", "HandleOAuthCallback"},
      {"/static/", "static"},
      {"/assets/", "assets"},
      {"/language/", "language"},
      {"GET /favicon.ico", "serveFavicon"},
      {"HEAD /favicon.ico", "serveFaviconHead"},
      {"GET /robots.txt", "serveRobotsTxt"},
      {"HEAD /robots.txt", "serveRobotsTxt"},
      {"POST /api/widget/init", "HandleWidgetInit"},
      {"OPTIONS /api/widget/init", "HandleWidgetInit"},
      {"POST /api/widget/message", "HandleWidgetMessage"},
      {"OPTIONS /api/widget/message", "HandleWidgetMessage"},
      {"POST /api/widget/upload", "HandleWidgetUpload", kUploadLimit},
      {"OPTIONS /api/widget/upload", "HandleWidgetUpload"},
      {"GET /widget/{file}", "HandleWidgetJS"},
      {"GET /ws/visitor", "HandleWSVisitor"},
      {"GET /ws/agent", "HandleWSAgent"},
      {"GET /agent", "HandleAgentIndex"},
      {"GET /agent/", "HandleAgentIndex"},
      {"POST /api/agent/sessions/{id}/accept", "HandleAPIAgentAccept"},
      {"POST /api/agent/sessions/{id}/messages", "HandleAPIAgentSend"},
      {"GET /api/agent/sessions/{id}/messages", "HandleAPIAgentMessages"},
      {"POST /api/agent/upload", "HandleAPIAgentUpload", kUploadLimit},
      {"GET /uploads/", "HandleUploads"},
      {"POST /api/user/canned/{id}/delete", "HandleAPIUserCannedDelete"},
      {"GET /user", "HandleUserIndex"},
      {"GET /user/", "HandleUserIndex"},
      {"GET /user/dashboard", "HandleUserDashboard"},
      {"GET /user/sites", "HandleUserSites"},
      {"GET /user/sites/add", "HandleUserSiteAdd"},
      {"GET /user/sites/{ref}/edit", "HandleUserSiteEdit"},
      {"POST /user/sites/{ref}/edit", "HandleUserSiteEdit"},
      {"GET /api/user/sites/{ref}", "HandleAPISiteGet"},
      {"POST /api/user/sites", "HandleAPISiteSave"},
      {"POST /api/user/sites/{ref}", "HandleAPISiteSave"},
      {"POST /api/user/sites/{ref}/delete", "HandleAPISiteDelete"},
      {"GET /api/user/sites/{ref}/stats-config", "HandleAPISiteStatsConfig"},
      {"POST /api/user/sites/{ref}/stats-config/daily-report/test", "HandleAPISiteStatsConfigDailyReportTest"},
      {"GET /user/sessions/{ref}", "HandleUserSessionDetail"},
      {"GET /help", "HandlePublicHelp"},
      {"GET /terms", "HandlePublicTerms"},
      {"GET /help/dingtalk", "HandleHelpDingTalk"},
      {"GET /{stem}", "HandlePublicCustomSitePage"},
      {"GET /admin", "HandleAdminDashboard"},
      {"GET /admin/", "HandleAdminDashboard"},
      {"GET /admin/users", "HandleAdminUsers"},
      {"POST /admin/users", "HandleAdminUsers"},
      {"POST /admin/ota-download", "HandleAdminOtaDownload"},
      {"/cache/", "HandleDenyCacheDirect"},
      {"GET /cache/logo/", "ServeSiteLogo"},
      {"GET /install", "HandleInstallPage"},
      {"POST /api/install", "HandleInstall"},
      {"/", "HandleHome"},
  };
  return rows;
}

// What a request came to.
struct Outcome {
  int status = 0;
  std::string body;      // the handler's name, when one ran
  std::string pattern;   // the pattern set on the request
  std::string location;  // of a redirect
  Request req;           // as the handler saw it
};

// Splits the target at the first "?": "/static?v=1" gives the raw path "/static" and the query
// "v=1". Without a "?", q is npos and substr takes the whole target.
Request MakeRequest(std::string_view method, std::string_view target) {
  Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  const std::size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  // A path with a broken escape cannot be decoded, so its raw text stands in for the decoded one.
  req.path = PathUnescape(req.raw_path).value_or(req.raw_path);
  return req;
}

// The request is served from inside the Outcome because the router records the matched pattern and
// path values on it, and tests read them afterwards.
Outcome Fetch(const Router& router, std::string_view method, std::string_view target) {
  Outcome out;
  out.req = MakeRequest(method, target);
  Response res;
  router.Serve(out.req, res);
  out.status = res.status;
  out.body = res.body;
  out.pattern = out.req.Pattern();
  out.location = res.headers.Get("Location");
  return out;
}

// The handler sets only the body, so the status that tests expect of a served request does not
// come from it.
Handler Named(std::string name) {
  return [name = std::move(name)](Request&, Response& res) { res.body = name; };
}

// A refused row stops the binding, but the ASSERT leaves only this helper; the calling test goes
// on with the rows bound so far.
void Bind(Router& router, const std::vector<RouteRow>& rows) {
  for (const RouteRow& row : rows) {
    Status st = router.Handle(row.pattern, Named(row.name), RouteOptions{row.max_body_bytes});
    ASSERT_TRUE(st.ok()) << row.pattern << ": " << st.error().message;
  }
}

struct Expect {
  std::string method;
  std::string target;
  std::string name;      // handler expected, or "" for a redirect
  std::string pattern;   // pattern expected (handler case) or Location (redirect case)
  // Wildcard values to compare. A row that leaves this empty checks none, even when its pattern
  // has wildcards.
  std::vector<std::pair<std::string, std::string>> values = {};
};

const std::vector<Expect>& TableCases() {
  // The redirect rows show that cleaning works on the decoded path. "/user/%2E%2E/admin" decodes
  // to "/user/../admin" and goes to "/admin", and "a%2F%2Fb" decodes to "a//b" and is redirected
  // as well. A single "a%2Fb" decodes to a path that is already clean, so it is routed by its raw
  // segments and "a/b" arrives as one value.
  static const std::vector<Expect> cases = {
      // A GET pattern takes HEAD; other methods fall through to "/".
      {"HEAD", "/login", "HandleLogin", "GET /login"},
      {"GET", "/login", "HandleLogin", "GET /login"},
      {"POST", "/login", "HandleLogin", "POST /login"},
      {"PUT", "/login", "HandleHome", "/"},
      {"POST", "/help", "HandleHome", "/"},
      {"DELETE", "/user/dashboard", "HandleHome", "/"},
      {"GET", "/api/widget/init", "HandleHome", "/"},
      {"OPTIONS", "/api/widget/init", "HandleWidgetInit", "OPTIONS /api/widget/init"},
      // An explicit HEAD pattern beats the GET one for HEAD only.
      {"HEAD", "/favicon.ico", "serveFaviconHead", "HEAD /favicon.ico"},
      {"GET", "/favicon.ico", "serveFavicon", "GET /favicon.ico"},
      // Literals beat wildcards; a single segment falls to the stem page.
      {"GET", "/help", "HandlePublicHelp", "GET /help"},
      {"GET", "/some-stem", "HandlePublicCustomSitePage", "GET /{stem}", {{"stem", "some-stem"}}},
      {"HEAD", "/some-stem", "HandlePublicCustomSitePage", "GET /{stem}", {{"stem", "some-stem"}}},
      {"POST", "/some-stem", "HandleHome", "/"},
      {"GET", "/help/dingtalk", "HandleHelpDingTalk", "GET /help/dingtalk"},
      {"GET", "/help/", "HandleHome", "/"},
      // Subtrees and the most specific of nested ones.
      {"GET", "/user", "HandleUserIndex", "GET /user"},
      {"GET", "/user/", "HandleUserIndex", "GET /user/"},
      {"GET", "/user/anything", "HandleUserIndex", "GET /user/"},
      {"GET", "/user/a/b/c", "HandleUserIndex", "GET /user/"},
      {"GET", "/user/dashboard", "HandleUserDashboard", "GET /user/dashboard"},
      {"GET", "/user/sites/abc/edit", "HandleUserSiteEdit", "GET /user/sites/{ref}/edit", {{"ref", "abc"}}},
      {"GET", "/user/sites/abc/embed", "HandleUserIndex", "GET /user/"},
      {"GET", "/cache/logo/x.png", "ServeSiteLogo", "GET /cache/logo/"},
      {"GET", "/cache/logo/", "ServeSiteLogo", "GET /cache/logo/"},
      {"POST", "/cache/logo/x.png", "HandleDenyCacheDirect", "/cache/"},
      {"GET", "/cache/x", "HandleDenyCacheDirect", "/cache/"},
      {"GET", "/admin/anything", "HandleAdminDashboard", "GET /admin/"},
      {"GET", "/admin/users", "HandleAdminUsers", "GET /admin/users"},
      {"DELETE", "/static/js/app.js", "static", "/static/"},
      {"GET", "/uploads/2024/01/a.png", "HandleUploads", "GET /uploads/"},
      // Nothing of their own: the home handler.
      {"GET", "/widget/", "HandleHome", "/"},
      {"GET", "/widget/qd.js", "HandleWidgetJS", "GET /widget/{file}", {{"file", "qd.js"}}},
      {"GET", "/widget/a/b", "HandleHome", "/"},
      {"GET", "/a/b/c", "HandleHome", "/"},
      {"GET", "/", "HandleHome", "/"},
      {"BREW", "/", "HandleHome", "/"},
      // Wildcards in the middle and method-specific siblings.
      {"GET", "/api/agent/sessions/12/messages", "HandleAPIAgentMessages",
       "GET /api/agent/sessions/{id}/messages", {{"id", "12"}}},
      {"POST", "/api/agent/sessions/12/messages", "HandleAPIAgentSend",
       "POST /api/agent/sessions/{id}/messages", {{"id", "12"}}},
      {"POST", "/api/user/sites", "HandleAPISiteSave", "POST /api/user/sites"},
      {"POST", "/api/user/sites/k1", "HandleAPISiteSave", "POST /api/user/sites/{ref}", {{"ref", "k1"}}},
      {"GET", "/api/agent/sessions//messages", "", "/api/agent/sessions/messages"},
      // Escapes: decoded per segment, an escaped "/" stays in its segment.
      {"GET", "/user/sites/a%2Fb/edit", "HandleUserSiteEdit", "GET /user/sites/{ref}/edit",
       {{"ref", "a/b"}}},
      {"GET", "/user/sites/caf%C3%A9%20x/edit", "HandleUserSiteEdit", "GET /user/sites/{ref}/edit",
       {{"ref", "caf\xC3\xA9 x"}}},
      {"GET", "/u%73er/d%61shboard", "HandleUserDashboard", "GET /user/dashboard"},
      {"GET", "/a%2Fb", "HandlePublicCustomSitePage", "GET /{stem}", {{"stem", "a/b"}}},
      // /uploads has an exact taker (the stem page), so it is not redirected;
      // for POST only "/" takes it, while "/static/" takes /static/ exactly.
      {"GET", "/uploads", "HandlePublicCustomSitePage", "GET /{stem}", {{"stem", "uploads"}}},
      {"GET", "/static", "HandlePublicCustomSitePage", "GET /{stem}", {{"stem", "static"}}},
      {"POST", "/static?v=1", "", "/static/?v=1"},
      {"POST", "/uploads", "HandleHome", "/"},
      // Unclean paths go to their clean form, the query kept.
      {"GET", "//user/./sites?tab=a%20b&x", "", "/user/sites?tab=a%20b&x"},
      {"GET", "/user/../admin/users", "", "/admin/users"},
      {"GET", "/user/%2E%2E/admin", "", "/admin"},
      {"GET", "/uploads/..%2F..%2Fetc", "", "/etc"},
      {"GET", "/user/sites/a%2F%2Fb/edit", "", "/user/sites/a/b/edit"},
      {"GET", "/cache/logo/./", "", "/cache/logo/"},
      {"GET", "/..", "", "/"},
      {"POST", "//cache", "", "/cache/"},
  };
  return cases;
}

void CheckTable(const Router& router, const std::string& context) {
  for (const Expect& c : TableCases()) {
    // The context names the binding order, so a failure shows which order broke the row.
    SCOPED_TRACE(context + ": " + c.method + " " + c.target);
    const Outcome got = Fetch(router, c.method, c.target);
    if (c.name.empty()) {
      EXPECT_EQ(got.status, 301);
      EXPECT_EQ(got.location, c.pattern);
      // No handler was chosen for a redirect, so no pattern may be left on the request.
      EXPECT_EQ(got.pattern, "");
      continue;
    }
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.name);
    EXPECT_EQ(got.pattern, c.pattern);
    for (const auto& [name, value] : c.values) EXPECT_EQ(got.req.PathValue(name), value) << name;
  }
}

TEST(RouterTest, RouteTableInAnyBindingOrder) {
  // This is a copy, so reordering it does not disturb the shared table. Each later step reorders
  // what the step before it left.
  std::vector<RouteRow> rows = ServerRoutes();
  {
    Router router;
    Bind(router, rows);
    CheckTable(router, "as listed");
  }
  {
    std::reverse(rows.begin(), rows.end());
    Router router;
    Bind(router, rows);
    CheckTable(router, "reversed");
  }
  // A fixed seed makes the shuffles repeat from run to run, so a failing round can be reproduced
  // with the same standard library.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 8; ++round) {
    std::shuffle(rows.begin(), rows.end(), rng);
    // Each round needs a fresh router, since binding a pattern a second time is refused as a
    // conflict.
    Router router;
    Bind(router, rows);
    CheckTable(router, "shuffle " + std::to_string(round));
  }
}

TEST(RouterTest, RedirectsSubtreeRootWithoutExactTaker) {
  Router router;
  // "/" also matches "/uploads", but only as a subtree, so the redirect to "/uploads/" wins over
  // it. With a pattern such as "GET /{stem}" in the table, that exact match would win instead.
  Bind(router, {{"GET /uploads/", "uploads"}, {"/static/", "static"}, {"/", "home"}});
  const struct {
    // An empty name marks a redirect row; otherwise location is not looked at.
    std::string method, target, location, name;
  } cases[] = {
      {"GET", "/uploads", "/uploads/", ""},
      {"HEAD", "/uploads?x=1&y", "/uploads/?x=1&y", ""},
      {"GET", "//uploads", "/uploads/", ""},           // one hop: slash and clean at once
      {"GET", "/a/../uploads?q", "/uploads/?q", ""},
      {"POST", "/uploads", "", "home"},                // "GET /uploads/" does not take POST
      {"GET", "/static", "/static/", ""},
      {"PUT", "/static", "/static/", ""},
      {"GET", "/static/", "", "static"},
      {"GET", "/static/x", "", "static"},
      {"GET", "/stat", "", "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Outcome got = Fetch(router, c.method, c.target);
    if (c.name.empty()) {
      EXPECT_EQ(got.status, 301);
      EXPECT_EQ(got.location, c.location);
    } else {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, c.name);
    }
  }
}

// A GET redirect carries a body that mentions the target, while a POST one has an empty body; both
// send the same status.
TEST(RouterTest, RedirectBodyFollowsMethod) {
  Router router;
  Bind(router, {{"/static/", "static"}});
  Outcome get = Fetch(router, "GET", "/static");
  EXPECT_EQ(get.status, 301);
  // Looks only for the target path, so the wording around it is free to change.
  EXPECT_NE(get.body.find("/static/"), std::string::npos);
  Outcome post = Fetch(router, "POST", "/static");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.location, "/static/");
  EXPECT_EQ(post.body, "");
}

TEST(RouterTest, RedirectTargetsStayOnThisHost) {
  // A Location starting with "//" or "/\" would send the browser elsewhere.
  Router router;
  // "/{x}/" has the router add a slash to any single segment, which brings host-like names into
  // the Location header.
  Bind(router, {{"/{x}/", "dir"}, {"/", "home"}});
  // In the third row "//%5Cevil.example" decodes to two slashes and a backslash. Cleaning merges
  // the slashes, the backslash is escaped again, and the added slash gives "/%5Cevil.example/". In
  // the last row "?" and "#" must stay escaped, or they would start a query or a fragment.
  const struct {
    std::string target, location;
  } cases[] = {
      {"//evil.example", "/evil.example/"},
      {"/%2F%2Fevil.example", "/evil.example/"},
      {"//%5Cevil.example", "/%5Cevil.example/"},
      {"/%5Cevil.example", "/%5Cevil.example/"},
      {"/.//evil.example/x", "/evil.example/x"},
      // An escaped "/" stays escaped when only the slash is added.
      {"/a%2Fb", "/a%2Fb/"},
      {"/a%3Fb%23c", "/a%3Fb%23c/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Outcome got = Fetch(router, "GET", c.target);
    EXPECT_EQ(got.status, 301);
    EXPECT_EQ(got.location, c.location);
    // Following the redirect lands without another one.
    EXPECT_EQ(Fetch(router, "GET", got.location).status, 200);
  }
}

TEST(RouterTest, NotFoundWithoutCatchAll) {
  Router router;
  // With no "/" row, a request that nothing matches has nowhere to fall.
  Bind(router, {{"GET /a", "a"}, {"GET /d/", "d"}});
  EXPECT_EQ(Fetch(router, "GET", "/b").status, 404);
  // A path bound only for another method is answered with 404, not 405.
  EXPECT_EQ(Fetch(router, "POST", "/a").status, 404);
  EXPECT_EQ(Fetch(router, "GET", "/d").status, 301);  // "/d/" is exact for GET
  // "GET /d/" would not take a POST to "/d/" either, so there is no redirect to offer.
  EXPECT_EQ(Fetch(router, "POST", "/d").status, 404);
  const Outcome miss = Fetch(router, "GET", "/b");
  EXPECT_EQ(miss.body, "404 page not found\n");
  EXPECT_EQ(miss.pattern, "");
}

// Two patterns conflict when some request matches both and neither is the more specific one
// overall. "GET /x/" and "/x/y" both match GET /x/y, but the first is narrower in method and the
// second in path. GET patterns also take HEAD, so "HEAD /{x}" and "GET /a" meet at HEAD /a.
TEST(RouterTest, RefusesConflictingPatterns) {
  const struct {
    std::string first, second;
  } conflicts[] = {
      {"GET /{a}", "GET /{b}"},
      {"GET /x", "GET /x"},
      {"/", "/"},
      {"GET /user/{id}", "GET /user/{name}"},
      {"/a/{x}", "GET /{y}/b"},          // /a/b: each is more specific in one segment
      {"/a/{x}", "/{y}/b"},
      {"GET /x/", "/x/y"},               // method narrower, path wider
      {"POST /a/", "/{x}/b"},
      {"GET /{x}/b", "GET /a/{y}"},
      {"HEAD /{x}", "GET /a"},           // HEAD /a
      {"HEAD /f/", "GET /f/{x}"},
  };
  for (const auto& c : conflicts) {
    // Both orders are tried because a conflict must be refused whichever pattern came first.
    for (bool swap : {false, true}) {
      const std::string& a = swap ? c.second : c.first;
      const std::string& b = swap ? c.first : c.second;
      SCOPED_TRACE(a + " then " + b);
      Router router;
      ASSERT_TRUE(router.Handle(a, Named("first")).ok());
      Status st = router.Handle(b, Named("second"));
      ASSERT_FALSE(st.ok());
      // The message has to name the pattern already bound as well as the refused one. Searching
      // with the quotes included keeps a short pattern such as "/" from matching inside a longer
      // path.
      EXPECT_NE(st.error().message.find('"' + a + '"'), std::string::npos) << st.error().message;
      EXPECT_NE(st.error().message.find('"' + b + '"'), std::string::npos) << st.error().message;
    }
  }

  // The refused pattern leaves the router as it was.
  Router router;
  ASSERT_TRUE(router.Handle("GET /{a}", Named("a")).ok());
  ASSERT_FALSE(router.Handle("GET /{b}", Named("b")).ok());
  const Outcome got = Fetch(router, "GET", "/v");
  // The first pattern still serves, under its own wildcard name; the refused name yields an empty
  // value.
  EXPECT_EQ(got.body, "a");
  EXPECT_EQ(got.req.PathValue("a"), "v");
  EXPECT_EQ(got.req.PathValue("b"), "");
}

// HandleAll is not all or nothing: rows before the refused one stay bound and later rows are not
// tried.
TEST(RouterTest, RouteTableBindsInOrderAndStopsAtTheFirstRefusal) {
  Router router;
  Status st = router.HandleAll({
      {"GET /a", Named("a")},
      {"POST /a", Named("post-a"), {.max_body_bytes = 10}},
      {"GET /{x}/b", Named("x")},
      {"GET /{y}/b", Named("clash")},  // the same requests as the row before
      {"GET /never", Named("never")},
  });
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("\"GET /{y}/b\""), std::string::npos) << st.error().message;
  EXPECT_EQ(Fetch(router, "GET", "/a").body, "a");
  EXPECT_EQ(Fetch(router, "GET", "/v/b").body, "x");
  // The options given in a row reach the route, as this limit shows.
  EXPECT_EQ(router.BodyLimit("POST", "/a"), 10u);
  EXPECT_EQ(Fetch(router, "GET", "/never").status, 404);
  // An empty table has nothing to refuse and succeeds.
  EXPECT_TRUE(router.HandleAll({}).ok());
}

TEST(RouterTest, AcceptsPatternsThatAreDisjointOrNested) {
  Router router;
  // Each pair here either shares no request or has one pattern wholly inside the other, so all of
  // them bind together.
  Bind(router, {
                   {"GET /a", "get-a"},
                   {"POST /a", "post-a"},        // other method
                   {"GET /{x}", "get-x"},        // literal is more specific
                   {"HEAD /b", "head-b"},        // HEAD narrower than GET
                   {"/{x}/", "dir-x"},           // one segment vs. a subtree: disjoint
                   {"/a/{y}", "a-y"},            // inside /{x}/
                   {"GET /a/{y}/", "a-y-dir"},
                   {"GET /a/b/", "a-b-dir"},
               });
  // GET /a/b goes to "/a/{y}", an exact match, so it is not redirected to "/a/b/". POST /a/q/r
  // falls back to "/{x}/" because the deeper subtree takes only GET and HEAD. GET /b reaches "GET
  // /{x}", since a HEAD pattern does not take GET.
  const struct {
    std::string method, target, name;
  } cases[] = {
      {"GET", "/a", "get-a"},        {"HEAD", "/a", "get-a"},       {"POST", "/a", "post-a"},
      {"GET", "/z", "get-x"},        {"HEAD", "/z", "get-x"},      {"GET", "/z/", "dir-x"},
      {"GET", "/a/q", "a-y"},        {"POST", "/a/q/r", "dir-x"},   {"GET", "/a/q/r", "a-y-dir"},
      {"GET", "/a/b/c", "a-b-dir"},  {"GET", "/a/b", "a-y"},        {"HEAD", "/b", "head-b"},
      {"GET", "/b", "get-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Outcome got = Fetch(router, c.method, c.target);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.name);
  }
}

TEST(RouterTest, RefusesMalformedPatterns) {
  // The list covers missing or invalid methods, separators other than one space, empty and dot
  // segments, wildcards that do not fill a segment, bad or repeated names, and broken escapes.
  // Unclean paths are redirected before a handler runs, so a pattern with such a path could never
  // be served.
  const char* const bad[] = {
      "",          "x",          "GET",        "GET x",       "GET  /x",      " /x",
      "GET\t/x",   "G@T /x",     "/a//b",      "//",          "/a/./b",       "/./",
      "/a/../b",   "/a/.",       "/{",         "/{}",         "/{x",          "/x}",
      "/a{x}",     "/{x}a",      "/{x}/{x}",   "/{x}/y/{x}/", "/{1x}",        "/{x-y}",
      "/{x...}",   "/{$}",       "/{{x}}",     "/%zz",        "/a%2",
  };
  for (const char* pattern : bad) {
    // A new router for each pattern rules out a refusal caused by a conflict with an earlier one.
    Router router;
    Status st = router.Handle(pattern, Named("h"));
    EXPECT_FALSE(st.ok()) << '"' << pattern << "\" was accepted";
    // The error is read only when there is one; the EXPECT above does not end the loop on an
    // accepted pattern.
    if (!st.ok()) {
      EXPECT_NE(st.error().message.find('"' + std::string(pattern) + '"'), std::string::npos)
          << st.error().message;
    }
  }
  Router router;
  // The pattern is valid here, so the refusal is due to the empty handler alone and comes at
  // binding time, before a request could reach it.
  EXPECT_FALSE(router.Handle("/x", Handler{}).ok());
  for (const char* good : {"/", "GET /", "/{_a1}/x", "PATCH /a/{B}/", "/caf%C3%A9"}) {
    Router r;
    EXPECT_TRUE(r.Handle(good, Named("h")).ok()) << good;
  }
}

// Literals are compared after decoding, so the hex digits' case does not matter: %C3 in the
// pattern matches %c3 in the request. An escaped slash in a pattern stays inside its segment, so
// "/a%2Fb" does not match the two segments of "/a/b".
TEST(RouterTest, EscapedLiteralInPatternMatchesDecodedSegment) {
  Router router;
  Bind(router, {{"GET /caf%C3%A9/{x}", "cafe"}, {"GET /a%2Fb", "slash"}});
  EXPECT_EQ(Fetch(router, "GET", "/caf%c3%a9/1").body, "cafe");
  EXPECT_EQ(Fetch(router, "GET", "/a%2Fb").body, "slash");
  EXPECT_EQ(Fetch(router, "GET", "/a/b").status, 404);
}

// BodyLimit picks a route by method and path as serving does, but runs no handler. The limit
// therefore follows the exact row: an upload path has the large one for POST only.
TEST(RouterTest, BodyLimitOfTheRouteThatWouldServe) {
  Router router;
  Bind(router, ServerRoutes());
  EXPECT_EQ(router.BodyLimit("POST", "/api/widget/upload"), kUploadLimit);
  EXPECT_EQ(router.BodyLimit("POST", "/api/agent/upload"), kUploadLimit);
  EXPECT_EQ(router.BodyLimit("POST", "/login"), kSmallLimit);
  EXPECT_EQ(router.BodyLimit("GET", "/login"), kDefaultMaxBodyBytes);
  // Other methods reach "/", which has the default.
  EXPECT_EQ(router.BodyLimit("PUT", "/api/widget/upload"), kDefaultMaxBodyBytes);
  // OPTIONS has its own row for this path, and that row sets no limit.
  EXPECT_EQ(router.BodyLimit("OPTIONS", "/api/widget/upload"), kDefaultMaxBodyBytes);
  // A request that would be redirected carries no body to a handler.
  EXPECT_EQ(router.BodyLimit("POST", "//api/widget/upload"), kDefaultMaxBodyBytes);
  EXPECT_EQ(router.BodyLimit("POST", "/api/widget/./upload"), kDefaultMaxBodyBytes);
  // "%61" decodes to "a" and the path is already clean, so the upload route is found without a
  // redirect.
  EXPECT_EQ(router.BodyLimit("POST", "/api/widget/uplo%61d"), kUploadLimit);

  Router empty;
  // With no route at all the default limit still applies.
  EXPECT_EQ(empty.BodyLimit("POST", "/x"), kDefaultMaxBodyBytes);
}

// The router wrapped as a plain handler must leave the same traces on the caller's request as
// Serve does: the matched pattern and the path values.
TEST(RouterTest, AsHandlerServes) {
  Router router;
  Bind(router, {{"GET /w/{file}", "w"}});
  const Handler handler = router.AsHandler();
  Request req = MakeRequest("GET", "/w/a.js");
  Response res;
  handler(req, res);
  EXPECT_EQ(res.body, "w");
  EXPECT_EQ(req.Pattern(), "GET /w/{file}");
  EXPECT_EQ(req.PathValue("file"), "a.js");
}

TEST(RouterTest, DecodedPathAloneIsEnough) {
  // A request record built without the raw path still routes.
  Router router;
  Bind(router, {{"GET /w/{file}", "w"}, {"/", "home"}});
  Request req;
  req.method = "GET";
  // raw_path stays empty. The space is allowed because this field holds decoded text, and it must
  // come back unchanged in the path value.
  req.path = "/w/a b";
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.body, "w");
  EXPECT_EQ(req.PathValue("file"), "a b");
}

}  // namespace
}  // namespace quendal::http
