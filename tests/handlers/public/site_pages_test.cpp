// The public site pages, the sitemap and the DingTalk help page over the
// shipped templates and language packs, through the locale layer and a real
// router.
#include "handlers/public/site_pages.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/project_root.h"
#include "handlers/common/locale.h"
#include "handlers/public/page_routes.h"
#include "infra/i18n/catalogue.h"
#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/db/database.h"
#include "platform/http/router.h"
#include "services/account_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/pages/public_pages.h"
#include "services/pages/templates.h"
#include "support/failing_database.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::RepoRoot;
using testing::TempConfig;

// Requests run in memory through chain_, which is router_ wrapped in LocaleMiddleware, so no
// socket is involved. Templates, language packs, configuration, project root and database are set
// through process-wide setters, so SetUp installs each of them and TearDown resets all but the
// configuration, which the next SetUp loads again.
class SitePagesRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTemplatesForTesting();
    SetTemplateDir((RepoRoot() / "template/default").string());
    ResetLocalesForTesting();
    SetLanguageDir((RepoRoot() / "language").string());
    ASSERT_TRUE(InitLocales().ok());
    UseSiteURL("");
    // The pages must look for their overlay files in the same temporary directory that the tests
    // write cache/public_pages into.
    SetProjectRoot(config_.dir());
    ResetSitePagesCacheForTesting();
    ASSERT_TRUE(RegisterSitemapRoutes(router_).ok());
    ASSERT_TRUE(RegisterPageRoutes(router_).ok());
    SetDB(db_);
    chain_ = LocaleMiddleware(router_.AsHandler());
  }
  void TearDown() override {
    SetDB(nullptr);
    ResetSitePagesCacheForTesting();
    SetProjectRoot("");
    ResetTemplatesForTesting();
    ResetLocalesForTesting();
  }
  // Rewrites the whole configuration file and loads it again, so a test can switch the site
  // address halfway through. The url is pasted into the JSON as it is and must hold no quotes or
  // backslashes. With "" the sitemap takes its addresses from the request.
  void UseSiteURL(const std::string& url) {
    const std::string path = config_.dir() + "/config.json";
    std::ofstream(path, std::ios::trunc) << R"({"app":{"site_url_secret":"k"},"admin":{"site_url":")" << url
                                         << R"("},"language":{"enable_switch":true},)"
                                         << R"("ipgeo":{"v4_xdb_path":"a.xdb","v6_xdb_path":"b.xdb"}})";
    ASSERT_TRUE(LoadConfig(path).ok());
  }
  // The page language is chosen by the ov_locale cookie. The extra headers are set after Host, so
  // a caller can also replace the host.
  http::Response Get(const std::string& method, const std::string& target, const std::string& lang = "en",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request r = MakeRequest(method, target, "ov_locale=" + lang);
    r.headers.Set("Host", "pages.test");
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    http::Response w;
    chain_(r, w);
    return w;
  }
  static bool Has(const http::Response& w, const std::string& s) { return w.body.find(s) != std::string::npos; }

  // Owns the directory that serves as both the place of config.json and the project root.
  TempConfig config_;
  http::Router router_;
  http::Handler chain_;
  // Set as the process database for each test, but no test here stores a row in it or expects one
  // from it.
  std::shared_ptr<Database> db_ = std::make_shared<testing::FailingDatabase>();
};

TEST_F(SitePagesRouteTest, BuiltInPagesInBothLanguagesAndTheirMethods) {
  for (const auto& [lang, title] : {std::pair<std::string, std::string>{"en", "Privacy policy"}, {"zh-cn", "隐私政策"}}) {
    http::Response w = Get("GET", "/privacy", lang);
    EXPECT_EQ(w.status, 200) << lang;
    EXPECT_TRUE(Has(w, "<h1 class=\"h2 mb-4\">" + title + "</h1>")) << w.body.substr(0, 400);
    EXPECT_TRUE(Has(w, "<meta name=\"keywords\" content=\"" + title + "\"")) << lang;
  }
  // Built-in pages refuse HEAD with a plain text 405, while the sitemap and the DingTalk help page
  // below answer it with 200.
  http::Response head = Get("HEAD", "/help");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "method not allowed\n");
  EXPECT_EQ(Get("POST", "/terms").status, 404);  // no POST route: the home route's 404
}

TEST_F(SitePagesRouteTest, OverlaysAreCleanedAtEveryViewAndFallBack) {
  // Picks whichever of the two languages is not the fallback, so that a page falling back can be
  // told from one showing its own texts.
  const std::string lang = FallbackLocale() == "en" ? "zh-cn" : "en";
  // Written by hand, bypassing the save's cleaning: the view cleans again.
  fs::create_directories(config_.dir() + "/cache/public_pages/" + lang);
  std::ofstream(config_.dir() + "/" + PublicPageOverlayPath(lang, "about"))
      << R"({"page.title":"","page.body":"<script>alert(1)</script><p onclick=\"x()\">Body words</p>"})";
  // The script element goes together with its content, and the paragraph stays but loses its
  // onclick attribute. The description checked below is the plain text of that cleaned body.
  http::Response w = Get("GET", "/about", lang);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w, "<div class=\"qd-site-page-body\"><p>Body words</p></div>")) << w.body;
  EXPECT_FALSE(Has(w, "alert(1)"));
  // A blank title with a body does not fall back: the stem is the title.
  EXPECT_TRUE(Has(w, "<h1 class=\"h2 mb-4\">about</h1>"));
  EXPECT_TRUE(Has(w, "<meta name=\"description\" content=\"Body words\""));
  // Both blank: the fallback language's packaged texts.
  std::ofstream(config_.dir() + "/" + PublicPageOverlayPath(lang, "about"), std::ios::trunc)
      << R"({"page.title":" ","page.body":""})";
  const std::string fallback_title = EffectivePublicPageContent(FallbackLocale(), "about")["page.title"];
  // With an empty title the search below would look for an empty heading and would no longer prove
  // that the fallback text is shown.
  ASSERT_FALSE(fallback_title.empty());
  EXPECT_TRUE(Has(Get("GET", "/about", lang), "<h1 class=\"h2 mb-4\">" + fallback_title + "</h1>"));
}

// Up to 160 code points are kept whole. Anything longer becomes its first 157 code points plus
// "...", which is 160 again, and an empty text gives the title instead.
TEST_F(SitePagesRouteTest, PageDescriptionLength) {
  const std::string c160(160, 'a');
  EXPECT_EQ(PublicPageDescription(c160, "T"), c160);
  EXPECT_EQ(PublicPageDescription(c160 + "b", "T"), std::string(157, 'a') + "...");
  // 158 letters and two characters of three bytes each make 164 bytes but 160 code points, so a
  // limit counted in bytes would cut this text. The "x" added below makes 161 code points and does
  // cause the cut.
  const std::string wide = std::string(158, 'a') + "语言";  // 160 code points, more bytes
  EXPECT_EQ(PublicPageDescription(wide, "T"), wide);
  EXPECT_EQ(PublicPageDescription(wide + "x", "T"), std::string(157, 'a') + "...");
  EXPECT_EQ(PublicPageDescription("", "Title"), "Title");
}

TEST_F(SitePagesRouteTest, CustomPagesAtTheirOwnPath) {
  // The name is trimmed and lowercased on creation, so " Promo-1 " is served at /promo-1.
  ASSERT_TRUE(CreateCustomPublicPage(" Promo-1 ", "Spring offer", "en"));
  http::Response w = Get("GET", "/promo-1", "en");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w, "<h1 class=\"h2 mb-4\">Spring offer</h1>"));
  EXPECT_TRUE(Has(w, "href=\"/promo-1\">Spring offer</a>")) << "footer link";
  // Capitals pass the custom test, but the texts are looked up as written.
  http::Response caps = Get("GET", "/Promo-1", "en");
  EXPECT_EQ(caps.status, 200);
  EXPECT_TRUE(Has(caps, "<h1 class=\"h2 mb-4\">Promo-1</h1>"));
  // Neither an unknown name nor a further segment below an existing custom page is taken for a
  // custom page.
  for (const char* target : {"/nope", "/promo-1/x"}) {
    http::Response missing = Get("GET", target, "en");
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "404 page not found\n") << target;
  }
}

TEST_F(SitePagesRouteTest, SitemapFromTheRequestOrTheSiteAddress) {
  ASSERT_TRUE(CreateCustomPublicPage("promo-1", "", ""));
  // Forwarded headers may hold a list, from which the first entry is taken without its blanks: "
  // https , http" gives https.
  http::Response w = Get("GET", "/sitemap.xml", "en",
                         {{"X-Forwarded-Proto", " https , http"}, {"X-Forwarded-Host", "chat.example.com"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  // The whole body is compared, so the order counts: the home page, the built-in pages, the
  // announcements, then the custom page.
  for (const char* p : {"/", "/help", "/terms", "/privacy", "/contact", "/about", "/announcements", "/promo-1"}) {
    want += std::string("  <url><loc>https://chat.example.com") + p + "</loc></url>\n";
  }
  want += "</urlset>\n";
  EXPECT_EQ(w.body, want);
  EXPECT_TRUE(Has(Get("GET", "/sitemap.xml"), "<loc>http://pages.test/help</loc>"));

  UseSiteURL("https://public.example.org/");
  http::Response configured = Get("GET", "/sitemap.xml", "en", {{"X-Forwarded-Host", "other.example.com"}});
  EXPECT_TRUE(Has(configured, "  <url><loc>https://public.example.org/</loc></url>\n"));
  EXPECT_FALSE(Has(configured, "other.example.com"));
  http::Response head = Get("HEAD", "/sitemap.xml");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(SitePagesRouteTest, DingTalkHelpLinksToTheSettings) {
  Result<std::string> ref = EncodeSiteRef(7);
  ASSERT_TRUE(ref.ok());
  // The settings link leads to the notify page of one site only when the reference can be decoded.
  // A missing or garbled reference leads to the list of sites, and the page still answers 200.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/help/dingtalk", "/user/sites"},
      {"/help/dingtalk?site_ref=garbage", "/user/sites"},
      {"/help/dingtalk?site_ref=" + *ref, "/user/sites/" + *ref + "/notify"},
  };
  for (const auto& [target, want] : cases) {
    http::Response w = Get("GET", target, "zh-cn");
    EXPECT_EQ(w.status, 200) << target;
    EXPECT_TRUE(Has(w, "id=\"qdAlertsSettings\" href=\"" + want + "\"")) << target;
    EXPECT_TRUE(Has(w, "钉钉提醒配置")) << target;
  }
  EXPECT_EQ(Get("HEAD", "/help/dingtalk").status, 200);
}

}  // namespace
}  // namespace quendal
