// The public pages of the real program in installed mode: the home page and
// the branded 404 page over the wire, and the browser check that takes their
// screenshots (tests/browser/public_pages.mjs, run with node and Chromium).
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/program_runner.h"
#include "support/raw_http.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::OnPath;
using testing::Slurp;

// The program in installed mode in a temporary root holding copies of the
// repository's templates, static files and language packs.
class InstalledSite : public testing::ServedProgram {
 public:
  // The lock and the configuration are written here because Start() launches the program on what
  // the root already holds. The last ConfigJson argument is raw JSON text that begins with a
  // comma, so that it continues the members before it.
  explicit InstalledSite(const DbSettings& db) : ServedProgram("quendal-pages", {"template", "static", "language"}) {
    WriteLock();
    WriteConfig(testing::ConfigJson(port(), testing::DatabaseJson(db), ",\"language\":{\"enable_switch\":true}"));
  }
};

TEST(PublicPages, HomeAndTheBrandedNotFoundPageOverTheWire) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  InstalledSite site(tdb->settings());
  site.Start();
  ASSERT_TRUE(site.WaitServing()) << site.log();

  auto home = Fetch(site.port(), "GET", "/", {{"Accept", "text/html"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(home->body.find("class=\"qd-hero\""), std::string::npos);

  // No route matches this path, and the error page has to echo it inside the code element.
  auto page = Fetch(site.port(), "GET", "/nope", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_NE(page->body.find("<code class=\"qd-error-path\">/nope</code>"), std::string::npos) << page->body;

  // Each pair changes one thing about the branded request above: first the Accept header, then the
  // method. Both must fall back to the plain text, so the HTML page needs a GET and a client that
  // accepts HTML.
  for (const auto& [method, accept] : {std::pair<std::string, std::string>{"GET", "application/json"},
                                       std::pair<std::string, std::string>{"POST", "text/html"}}) {
    auto plain = Fetch(site.port(), method, "/nope", {{"Accept", accept}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 404) << method;
    EXPECT_EQ(plain->body, "404 page not found\n") << method;
  }
}

// Templates are parsed during the start, so one broken file ends the process with status 1 before
// it serves; hence WaitExit here and not WaitServing.
TEST(PublicPages, InstalledModeEndsWhenATemplateDoesNotParse) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  InstalledSite site(tdb->settings());
  // Opening the stream truncates the copy in the temporary root, and the unnamed stream closes at
  // the end of the statement, so the text is on disk before Start(). The condition is missing on
  // the first line, which is the ":1" expected in the log.
  std::ofstream(site.root() / "template/default/public/404.html") << "{% if %}";
  site.Start();
  EXPECT_EQ(site.WaitExit(), 1) << site.log();
  EXPECT_NE(site.log().find("模板加载失败: public/404.html:1"), std::string::npos) << site.log();
}

TEST(PublicPages, BrowserScreenshotsOfHomeAndNotFoundInBothLanguages) {
  if (!OnPath("node")) GTEST_SKIP() << "node is not installed";
  // Any value of QUENDAL_CHROMIUM lets the test go on, even an empty one, since only its absence
  // is checked.
  if (!OnPath("chromium") && !OnPath("chromium-browser") && std::getenv("QUENDAL_CHROMIUM") == nullptr) {
    GTEST_SKIP() << "chromium is not installed";
  }
  // This path and the script's path below are relative, so the test has to run from the directory
  // that holds node_modules and tests.
  if (!fs::is_directory("node_modules/playwright-core")) GTEST_SKIP() << "playwright-core is not installed (npm ci)";
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  InstalledSite site(tdb->settings());
  // The administrator's texts: a custom page in both languages and footer
  // links with a custom label and an external address.
  fs::create_directories(site.root() / "cache/public_pages/en");
  // An ofstream does not create missing directories, so both language folders, and cache with
  // them, must exist before the writes below.
  fs::create_directories(site.root() / "cache/public_pages/zh-cn");
  // The stem promo-1 ties the pieces together: this item, the file name in each language folder
  // and the navigation entry must all use it.
  std::ofstream(site.root() / "cache/site_pages_custom.json")
      << R"({"items":[{"stem":"promo-1","label":"Spring offer","sort":60}]})";
  std::ofstream(site.root() / "cache/public_pages/en/promo-1.json")
      << R"({"page.title":"Spring offer","page.body":"<p>Two months free for every new site registered before June. Ask our team in the chat for details.</p>"})";
  std::ofstream(site.root() / "cache/public_pages/zh-cn/promo-1.json")
      << R"({"page.title":"春季优惠","page.body":"<p>六月前注册的新站点免费使用两个月。详情请在在线聊天中咨询我们的团队。</p>"})";
  std::ofstream(site.root() / "cache/site_pages_nav.json") << R"({"items":[
    {"stem":"help","enabled":true,"label":"","url":"/help","sort":10},
    {"stem":"contact","enabled":true,"label":"Status page","url":"https://status.example.com","sort":15},
    {"stem":"promo-1","enabled":true,"label":"","url":"/promo-1","sort":20}]})";
  site.Start();
  ASSERT_TRUE(site.WaitServing()) << site.log();

  const fs::path out = site.root() / "browser.log";
  const int status = testing::RunNode("tests/browser/public_pages.mjs", {site.base()}, out);
  const std::string output = Slurp(out);
  // RunNode returns a wait status, not an exit code. WEXITSTATUS means something only after a
  // normal exit, so a node process killed by a signal has to stop the test here.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\n--- server log ---\n" << site.log();
}

}  // namespace
}  // namespace quendal
