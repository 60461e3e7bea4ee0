/*
 * Sends requests through a freshly built router to the widget script handler and checks status,
 * body, headers and the files left on disk. Most tests put a core script or a site's cache files
 * in place through the shared environment, pin modification times, send a request and compare the
 * answer with a tag worked out from time and size. One fixture runs with no database, so only the
 * files can answer; the other adds a sites table, to show when a row overrides, rebuilds or
 * removes those files. Pinned times matter because freshness and tags both depend on them.
 */
#include "handlers/widget/widget_js.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/url.h"
#include "services/sites/widget_cache.h"
#include "services/widget_test_env.h"

namespace quendal {
namespace {

using testing::FileExists;
using testing::kSiteKey;
using testing::MTime;
using testing::SetMTime;
using testing::SiteRow;
using testing::SlurpFile;
using testing::WidgetEnv;

// Expected for loaders, and for the core script whenever v is absent or differs from the file's
// modification time.
constexpr const char* kRevalidate = "public, max-age=0, must-revalidate";
// Expected for the core script alone, when v equals its modification time; max-age counts seconds,
// and 365 * 86400 is 31536000.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Serves one request through the widget route.
http::Response Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string& method = "GET") {
  // A new router for each call means that nothing in it carries over from one request to the next;
  // what links two calls in a test is the files and the table.
  http::Router router;
  EXPECT_TRUE(RegisterWidgetScriptRoutes(router).ok());
  http::Request req;
  req.method = method;
  req.target = target;
  // If the target does not parse, the path and query fields stay empty and the request is still
  // served.
  if (auto parsed = http::ParseTarget(target)) {
    req.raw_path = parsed->raw_path;
    req.path = parsed->path;
    req.raw_query = parsed->raw_query;
  }
  for (const auto& [name, value] : headers) req.headers.Add(name, value);
  req.remote_addr = "203.0.113.9:4000";
  http::Response res;
  router.Serve(req, res);
  return res;
}

// The expected weak tag: the file's modification time in Unix seconds, then its size in bytes. The
// 26-byte core body in the first test, written at 1700000100, gives W/"qdw-1700000100-26".
std::string Tag(int64_t version, std::size_t size) {
  return "W/\"qdw-" + std::to_string(version) + "-" + std::to_string(size) + "\"";
}

// Pins the exact body and the absence of a tag, so that a client gets nothing to revalidate a
// missing script with. The label tells the callers apart when a check fails in here.
void ExpectNotFound(const http::Response& res, const std::string& what) {
  EXPECT_EQ(res.status, 404) << what;
  EXPECT_EQ(res.body, "404 page not found\n") << what;
  EXPECT_FALSE(res.headers.Has("ETag")) << what;
}

// No database for these: the cache files answer.
class WidgetScripts : public ::testing::Test {
 protected:
  void SetUp() override { SetDB(nullptr); }
  WidgetEnv env;
};

TEST_F(WidgetScripts, CoreScriptIsCachedForAYearOnlyUnderItsOwnVersion) {
  const std::string body = "/* the core */\nvar x = 1;\n";
  env.WriteCore(1700000100, body);
  const std::string tag = Tag(1700000100, body.size());

  // 1700000100 is both the time given to the core file and the v asked for. That match earns the
  // immutable answer, and the same second shows up as 22:15:00 in Last-Modified.
  const http::Response versioned = Get("/widget/quendal.js?v=1700000100");
  EXPECT_EQ(versioned.status, 200);
  EXPECT_EQ(versioned.body, body);
  EXPECT_EQ(versioned.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(versioned.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(versioned.headers.Get("ETag"), tag);
  EXPECT_EQ(versioned.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:15:00 GMT");
  EXPECT_EQ(versioned.headers.Get("Cache-Control"), kImmutable);

  // v picks the caching rule and never the content: with v missing, one second off or not a
  // number, the current file is still sent. Calling these immutable would let a client keep the
  // current bytes for a year under an address that does not name their version.
  for (const char* target : {"/widget/quendal.js", "/widget/quendal.js?v=1700000099", "/widget/quendal.js?v=abc"}) {
    const http::Response other = Get(target);
    EXPECT_EQ(other.status, 200) << target;
    EXPECT_EQ(other.headers.Get("Cache-Control"), kRevalidate) << target;
    EXPECT_EQ(other.headers.Get("ETag"), tag) << target;
  }
  // %20 decodes to a space, and v is trimmed before it is compared.
  EXPECT_EQ(Get("/widget/quendal.js?v=%201700000100%20").headers.Get("Cache-Control"), kImmutable);

  const http::Response again = Get("/widget/quendal.js?v=1700000100", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers.Get("Cache-Control"), kImmutable);

  EXPECT_EQ(Get("/widget/quendal.js", {}, "HEAD").status, 200);

  // With the file gone the answer has to turn into a 404, so the script depends on what is on disk
  // at the time of the request.
  std::filesystem::remove(env.CorePath());
  ExpectNotFound(Get("/widget/quendal.js"), "missing core script");
}

TEST_F(WidgetScripts, NamesThatAreNoScriptAnswerNotFound) {
  // The site's cache exists, so the bare key, .json and .css targets are refused for their form
  // and not for want of a site.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey)).ok());
  const std::vector<std::string> targets = {
      "/widget/" + std::string(kSiteKey),          // the bare key
      "/widget/" + std::string(kSiteKey) + ".json",  // the record is never served
      "/widget/" + std::string(kSiteKey) + ".css",
      "/widget/.js",
      "/widget/abcdefg.js",                         // 7 characters
      "/widget/" + std::string(81, 'k') + ".js",    // 81
      "/widget/sk_quendal.0123.js",                 // a dot inside
      "/widget/sk_quendal%2F0123.js",               // a slash inside
      "/widget/sk_quendal_unknown_site.js",         // valid, but no such site
  };
  for (const std::string& target : targets) ExpectNotFound(Get(target), target);
}

TEST_F(WidgetScripts, TheNameComesFromTheRouteElseFromThePath) {
  env.WriteCore(1700000100);
  // Calls the handler without a router, so the route's "file" value and the path can be set apart
  // from each other. An empty file argument leaves the route value unset, which brings in the
  // fallback to the path.
  auto direct = [](const std::string& path, const std::string& file) {
    http::Request req;
    req.method = "GET";
    req.path = req.raw_path = req.target = path;
    if (!file.empty()) req.SetPathValue("file", file);
    http::Response res;
    HandleWidgetJS(req, res, nullptr);
    return res;
  };
  // The path here names no script, so the 200 can only come from the route value, once its spaces
  // are trimmed.
  EXPECT_EQ(direct("/anything", " quendal.js ").status, 200);
  EXPECT_EQ(direct("/widget/quendal.js", "").status, 200);
  ExpectNotFound(direct("/widget/x", "."), "a dot");
  ExpectNotFound(direct("/widget/", ""), "no name");
  // The core file exists and the last segment names it, so this 404 shows that the fallback takes
  // a name only from below /widget/.
  ExpectNotFound(direct("/other/quendal.js", ""), "outside /widget/");
}

// The core script is a file answer alone and is made on the connection's
// own thread; a loader reads its site's row, so it goes to the handler pool,
// as does every other name under /widget/.
TEST_F(WidgetScripts, OnlyTheCoreScriptIsAnsweredOnTheConnectionsThread) {
  http::Router router;
  ASSERT_TRUE(RegisterWidgetScriptRoutes(router).ok());
  struct Case {
    std::string method, raw_path;
    bool on_io_thread;
  };
  const std::vector<Case> cases = {
      {"GET", "/widget/quendal.js", true},
      {"HEAD", "/widget/quendal.js", true},
      {"GET", "/widget/" + std::string(kSiteKey) + ".js", false},
      {"GET", "/widget/%20quendal.js", false},  // the name is trimmed later: still the core script, on the pool
      {"GET", "/widget/other.js", false},
      {"POST", "/widget/quendal.js", false},
  };
  // Only the rule lookup is asked here and no request is served, so no core file is needed yet.
  // The lookup gets the raw path, where "%20quendal.js" is still encoded and so differs from the
  // exact core route.
  for (const Case& c : cases) {
    EXPECT_EQ(router.BodyRuleFor(c.method, c.raw_path).on_io_thread, c.on_io_thread) << c.method << " " << c.raw_path;
  }
  // Both routes give the same answer for the core script.
  env.WriteCore(1700000100);
  const http::Response exact = Get("/widget/quendal.js?v=1700000100");
  const http::Response named = Get("/widget/%20quendal.js?v=1700000100");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.headers.Get("ETag"), named.headers.Get("ETag"));
  EXPECT_EQ(exact.headers.Get("Cache-Control"), kImmutable);
  EXPECT_EQ(named.headers.Get("Cache-Control"), kImmutable);
}

// The script's own tag answers 304 before any other condition is asked;
// anything else is left to the static-file answer's own checks.
TEST_F(WidgetScripts, TheScriptsOwnTagAnswers304BeforeAnyOtherCondition) {
  env.WriteCore(1700000100);
  const std::string target = "/widget/quendal.js?v=1700000100";
  const http::Response first = Get(target);
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.headers.Get("ETag");
  // The core was written with its default content, so the size is read back from disk. The cases
  // below build their headers from this tag, hence the ASSERT.
  ASSERT_EQ(tag, Tag(1700000100, SlurpFile(env.CorePath()).size()));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The third and last cases belong together: a failing If-Match gives 412 alone, yet 304 once the
  // script's own tag is sent with it. HTTP's usual order would test If-Match first. Padding around
  // a lone tag is trimmed, while a list or "*" is not equal to the tag and reaches its 304 through
  // the static-file checks.
  const std::vector<Case> cases = {
      {{{"If-None-Match", tag}}, 304},
      {{{"If-None-Match", "  " + tag + "\t"}}, 304},
      {{{"If-None-Match", tag}, {"If-Match", "\"other\""}}, 304},
      {{{"If-None-Match", "W/\"other\", " + tag}}, 304},  // a list: the static-file answer's weak match
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "W/\"other\""}}, 200},
      {{{"If-Match", "\"other\""}}, 412},
  };
  for (const Case& c : cases) {
    const std::string what = c.headers[0].first + ": " + c.headers[0].second;
    for (const std::string method : {"GET", "HEAD"}) {
      const http::Response res = Get(target, c.headers, method);
      EXPECT_EQ(res.status, c.status) << method << " " << what;
      // The header checks below describe a 304 only; the 200 and 412 cases end at their status.
      if (c.status != 304) continue;
      EXPECT_TRUE(res.body.empty()) << what;
      EXPECT_EQ(res.headers.Get("ETag"), tag) << what;
      EXPECT_EQ(res.headers.Get("Cache-Control"), kImmutable) << what;
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*") << what;
      // Both ways to a 304 must give the same header set: tag, caching rule and origin header
      // stay, while the type and date are dropped.
      EXPECT_FALSE(res.headers.Has("Content-Type")) << what;
      EXPECT_FALSE(res.headers.Has("Last-Modified")) << what;
    }
  }
}

TEST_F(WidgetScripts, LoaderIsAlwaysRevalidatedAndAnswers304ToItsTag) {
  // The title tries to close a script element, and the config holds a key that must not reach the
  // public script; both are looked for in the body below.
  DbRow row = SiteRow(kSiteKey, R"({"widget_title":"</script><b>x</b>","ai_api_key":"sk-live-SECRET"})");
  ASSERT_TRUE(WriteSiteWidgetCache(row).ok());
  const std::string loader = SlurpFile(env.LoaderPath());
  const int64_t mtime = MTime(env.LoaderPath());

  // v is the loader's own modification time, the very match that would make the core script
  // immutable.
  const http::Response first = Get("/widget/" + std::string(kSiteKey) + ".js?v=" + std::to_string(mtime));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, loader);
  EXPECT_EQ(first.headers.Get("Cache-Control"), kRevalidate) << "never immutable, whatever v says";
  EXPECT_EQ(first.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
  const std::string tag = first.headers.Get("ETag");
  EXPECT_EQ(tag, Tag(mtime, loader.size()));
  // Both the setting's name and its value must be absent, so blanking the value alone would not
  // pass.
  EXPECT_EQ(first.body.find("ai_api_key"), std::string::npos);
  EXPECT_EQ(first.body.find("sk-live-SECRET"), std::string::npos);
  EXPECT_EQ(first.body.find("</script>"), std::string::npos);
  EXPECT_NE(first.body.find("\\u003c/script\\u003e\\u003cb\\u003ex\\u003c/b\\u003e"), std::string::npos);

  const http::Response again = Get("/widget/" + std::string(kSiteKey) + ".js", {{"If-None-Match", " " + tag + " "}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers.Get("ETag"), tag);
}

TEST_F(WidgetScripts, ADateOfTheSameSecondNeverOutvotesADifferentTag) {
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, R"({"widget_title":"Old"})")).ok());
  // Pins the time so that the second write can be given the very same second.
  SetMTime(env.LoaderPath(), 1700000300);
  const std::string target = "/widget/" + std::string(kSiteKey) + ".js";
  const http::Response first = Get(target);
  ASSERT_EQ(first.status, 200);
  const std::string old_tag = first.headers.Get("ETag");
  const std::string last_modified = first.headers.Get("Last-Modified");
  ASSERT_FALSE(last_modified.empty());

  // The site is saved again within the same second: same time, new bytes.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, R"({"widget_title":"A longer new title"})")).ok());
  // Rewriting the file moved its time, so it is pinned again. The tags now share their version
  // half and only the size can tell them apart, which is why the two titles differ in length.
  SetMTime(env.LoaderPath(), 1700000300);

  // The date alone would say "not modified"; the tag that no longer matches has to win, or the
  // client would keep the old title.
  const http::Response revalidated = Get(target, {{"If-None-Match", old_tag}, {"If-Modified-Since", last_modified}});
  EXPECT_EQ(revalidated.status, 200);
  EXPECT_NE(revalidated.body.find("A longer new title"), std::string::npos);
  const std::string new_tag = revalidated.headers.Get("ETag");
  EXPECT_NE(new_tag, old_tag);

  // The date alone still revalidates, and the new tag does.
  EXPECT_EQ(Get(target, {{"If-Modified-Since", last_modified}}).status, 304);
  EXPECT_EQ(Get(target, {{"If-None-Match", new_tag}, {"If-Modified-Since", last_modified}}).status, 304);
  // The file's time, 1700000300, is 22:18:20, so a copy dated 22:18:19 is out of date.
  EXPECT_EQ(Get(target, {{"If-Modified-Since", "Tue, 14 Nov 2023 22:18:19 GMT"}}).status, 200) << "one second before";
}

TEST_F(WidgetScripts, ANewCoreScriptRewritesTheLoaderAtItsNextRequest) {
  env.WriteCore(1700000100);
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey)).ok());
  const std::string target = "/widget/" + std::string(kSiteKey) + ".js";
  EXPECT_NE(Get(target).body.find("quendal.js?v=1700000100\""), std::string::npos);

  // The core script is replaced after the loader was written.
  SetMTime(env.LoaderPath(), 1700000200);
  // The loader was set to 1700000200 and the core is now at 1700000300. A loader older than the
  // core still names the old version, so it must be rewritten before it is served.
  env.WriteCore(1700000300);
  const http::Response res = Get(target);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("quendal.js?v=1700000300\""), std::string::npos);
  // The rewrite stamps its own time, so only a lower bound can be checked.
  EXPECT_GE(MTime(env.LoaderPath()), 1700000300);
  // The time is read from disk after the answer, so the tag must describe the rewritten file and
  // not the one found when the request came in.
  EXPECT_EQ(res.headers.Get("ETag"), Tag(MTime(env.LoaderPath()), res.body.size()));
}

TEST_F(WidgetScripts, AMissingLoaderIsRegeneratedFromTheRecord) {
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, R"({"widget_title":"Kept"})")).ok());
  // With no database set, the record is the only place left that holds the title.
  std::filesystem::remove(env.LoaderPath());
  const http::Response res = Get("/widget/" + std::string(kSiteKey) + ".js");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"widget_title\":\"Kept\""), std::string::npos);
  EXPECT_TRUE(FileExists(env.LoaderPath()));
}

// With the sites table.
class WidgetScriptsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    sites = testing::SitesDb::Create();
    if (!sites) {
      // A failure already noted while creating the table must stay a failure; skipping is only for
      // a run with no test database.
      if (HasFailure()) return;
      GTEST_SKIP() << testing::kNoTestDbMessage;
    }
  }
  WidgetEnv env;
  std::unique_ptr<testing::SitesDb> sites;
  const std::string target = "/widget/" + std::string(kSiteKey) + ".js";
};

TEST_F(WidgetScriptsDb, AFirstRequestWritesTheCacheFromTheTable) {
  // A non-fatal failure in SetUp does not stop gtest from running the test body, so each test here
  // checks the pointer before using it.
  ASSERT_TRUE(sites);
  // Only the row exists at this point; both the loader and the record have to come out of the
  // request.
  sites->AddSite(kSiteKey, R"({"widget_title":"Table title","ai_api_key":"sk-live-SECRET"})", 1700000500);
  const http::Response res = Get(target);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Table title"), std::string::npos);
  EXPECT_EQ(res.body.find("sk-live-SECRET"), std::string::npos);
  EXPECT_TRUE(FileExists(env.RecordPath()));
  EXPECT_EQ(testing::FileMode(env.RecordPath()), 0600u);
}

TEST_F(WidgetScriptsDb, ARecordWithoutLoaderGetsItsLoaderFromTheTable) {
  ASSERT_TRUE(sites);
  sites->AddSite(kSiteKey, R"({"widget_title":"Table title"})", 1700000500);
  // Record and row carry the same time, 1700000500, so neither is newer, and the differing titles
  // show which one the loader was built from. Without a database the record is used instead.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, R"({"widget_title":"Record title"})", 1700000500)).ok());
  std::filesystem::remove(env.LoaderPath());

  const http::Response res = Get(target);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Table title"), std::string::npos);
  EXPECT_TRUE(FileExists(env.LoaderPath()));
}

TEST_F(WidgetScriptsDb, ASavedSiteGetsANewLoaderAndTag) {
  ASSERT_TRUE(sites);
  sites->AddSite(kSiteKey, R"({"widget_title":"Before"})", 1700000500);
  const http::Response before = Get(target);
  ASSERT_EQ(before.status, 200);
  // 1700000600 is later than the row's 1700000500, so the next request serves the same bytes and
  // the old tag can be worked out exactly.
  SetMTime(env.LoaderPath(), 1700000600);
  const std::string old_tag = Get(target).headers.Get("ETag");
  EXPECT_EQ(old_tag, Tag(1700000600, before.body.size()));

  // A save whose cache write was lost: the table is newer than the record.
  sites->Exec("UPDATE qd_sites SET widget_config=?, updated_at=? WHERE site_key=?",
              {R"({"widget_title":"After"})", int64_t{1700000700}, kSiteKey});
  // The row's time is now 1700000700. Sending the old tag makes the order visible: were the tag
  // compared before the files are refreshed, this would be a 304 with the old title.
  const http::Response after = Get(target, {{"If-None-Match", old_tag}});
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("After"), std::string::npos);
  EXPECT_NE(after.headers.Get("ETag"), old_tag);
}

TEST_F(WidgetScriptsDb, ASiteThatIsNoLongerActiveIsNotServedFromItsFiles) {
  ASSERT_TRUE(sites);
  sites->AddSite(kSiteKey, "", 1700000500);
  // This first request creates the cache files whose removal is checked below.
  ASSERT_EQ(Get(target).status, 200);
  ASSERT_TRUE(FileExists(env.LoaderPath()));

  // Only the status changes and updated_at keeps its value, so a check of times alone would still
  // find the files current.
  sites->Exec("UPDATE qd_sites SET status=0 WHERE site_key=?", {kSiteKey});
  ExpectNotFound(Get(target), "deleted site");
  // Refusing the request is not enough: loader and record are deleted as well, so no later request
  // can find them.
  EXPECT_FALSE(FileExists(env.LoaderPath()));
  EXPECT_FALSE(FileExists(env.RecordPath()));
}

}  // namespace
}  // namespace quendal
