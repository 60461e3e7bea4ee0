// The site-pages editor behind a real server and login: its actions, their
// redirects and JSON answers, and the refusals shown on the page.
#include "handlers/admin/admin_site_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/project_root.h"
#include "handlers/admin/admin_console.h"
#include "handlers/served_router.h"
#include "platform/http/url.h"
#include "services/chat_test_env.h"
#include "services/pages/compliance.h"
#include "services/pages/public_pages.h"
#include "services/pages/templates.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

using testing::EncodeForm;
using testing::RawResponse;
using testing::RepoRoot;

// Posts that carry this header are answered in JSON; the same form without it gets a 303 redirect
// or the rendered page.
constexpr std::pair<const char*, const char*> kAjax = {"X-Requested-With", "XMLHttpRequest"};

class AdminSitePagesTest : public testing::ChatDbTest {
 protected:
  // The order matters: the project root is set before the caches are cleared, so nothing loaded
  // under another root stays in them, and the routes are registered before the server starts
  // taking requests.
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    SetProjectRoot(config_.dir());
    ResetSitePagesCacheForTesting();
    ResetComplianceCacheForTesting();
    admin_ = AddUser("boss");
    db_->Exec("UPDATE qd_users SET role = 1 WHERE id = " + std::to_string(admin_));
    SetTemplateDir((RepoRoot() / "template/default").string());
    ASSERT_TRUE(RegisterAdminRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start(1, 4));
    cookies_ = served_.Login(admin_, "boss");
  }
  // googletest runs this even when SetUp skipped or failed, so Stop can meet a server that was not
  // started. The server stops first, so that no request is still reading the templates and caches
  // while they are reset.
  void TearDown() override {
    served_.Stop();
    ResetTemplatesForTesting();
    ResetSitePagesCacheForTesting();
    ResetComplianceCacheForTesting();
    SetProjectRoot("");
    ChatDbTest::TearDown();
  }
  RawResponse Post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& form,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return served_.Send("POST", target, cookies_, EncodeForm(form), std::move(headers));
  }
  RawResponse Get(const std::string& target) { return served_.Send("GET", target, cookies_, ""); }

  testing::ServedRouter served_{"application/x-www-form-urlencoded"};
  int64_t admin_ = 0;
  std::string cookies_;
};

// The steps follow one custom page from creation to deletion and depend on each other: the
// duplicate is refused only because the first post stored the page, and the deletion needs it
// still there.
TEST_F(AdminSitePagesTest, CreateCustomLandsOnItsEditorAndTheNoticeShows) {
  RawResponse created = Post("/admin/site-pages?content_lang=en",
                             {{"action", "create_custom"}, {"custom_stem", " Promo-1 "}, {"custom_label", "Offer"}});
  EXPECT_EQ(created.status, 303);
  // The stem is trimmed and lowercased before it is stored, so " Promo-1 " becomes promo-1 in the
  // redirect, and the language comes from the query of the post.
  EXPECT_EQ(created.Header("Location"), "/admin/site-pages?page=promo-1&content_lang=en&custom_created=1#sd-sitepages-public");
  EXPECT_TRUE(IsCustomPublicPageStem("promo-1"));
  RawResponse page = Get("/admin/site-pages?page=promo-1&content_lang=en&custom_created=1&saved=0");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(T("admin.site_pages.flash_custom_created")), std::string::npos);
  EXPECT_NE(page.body.find("value=\"Offer\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/promo-1?ov_locale=en\""), std::string::npos);

  RawResponse again = Post("/admin/site-pages", {{"action", "create_custom"}, {"custom_stem", "promo-1"}}, {kAjax});
  EXPECT_EQ(again.status, 200);
  // A refused AJAX action still has status 200; only the success field tells it from a success.
  // The comparison is byte for byte, so key order and the final newline count too.
  EXPECT_EQ(again.body, "{\"message\":\"page stem already exists\",\"success\":false}\n");
  RawResponse deleted = Post("/admin/site-pages", {{"action", "delete_custom"}, {"page", "promo-1"}}, {kAjax});
  EXPECT_EQ(deleted.Header("Content-Type"), "application/json; charset=utf-8");
  // Once its page is gone the editor falls back to terms. This post names no content_lang, so the
  // check stops before the language value.
  EXPECT_TRUE(nlohmann::json::parse(deleted.body)["redirect"].get<std::string>().starts_with(
      "/admin/site-pages?page=terms&content_lang="))
      << deleted.body;
  EXPECT_FALSE(IsCustomPublicPageStem("promo-1"));
}

TEST_F(AdminSitePagesTest, RefusalsAreShownWithTheirText) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::string message;
  };
  // The capitals in "ADMIN" and the leading blank and mixed case in " JavaScript:" must not get
  // past the checks. The last message says that the body must not be empty: a body holding only a
  // script counts as empty.
  const std::vector<Case> cases = {
      {{{"page", "help"}, {"field_page_title", std::string(121, 't')}}, "title too long"},
      {{{"action", "create_custom"}, {"custom_stem", "ADMIN"}}, "page stem is reserved"},
      {{{"action", "create_custom"}, {"custom_stem", "help"}}, "page stem is reserved"},
      {{{"action", "delete_custom"}, {"page", "help"}}, "not a custom page"},
      {{{"action", "save_nav"}, {"nav_enabled_help", "1"}, {"nav_url_help", " JavaScript:alert(1)"}},
       "unsafe url scheme"},
      {{{"action", "save_compliance"}, {"compliance_gdpr_body", "<script>x()</script>"}}, "正文不能为空"},
  };
  for (const Case& c : cases) {
    RawResponse page = Post("/admin/site-pages", c.form);
    EXPECT_EQ(page.status, 200) << c.message;
    EXPECT_NE(page.body.find(c.message), std::string::npos) << c.message;
    // Sending the same form again gives the same message only if the first refusal changed
    // nothing.
    RawResponse ajax = Post("/admin/site-pages", c.form, {kAjax});
    EXPECT_EQ(ajax.body, "{\"message\":\"" + c.message + "\",\"success\":false}\n");
  }
}

TEST_F(AdminSitePagesTest, SaveResetAndTheNavigationForm) {
  // A page that does not exist edits "about".
  RawResponse saved = Post("/admin/site-pages?page=nope&content_lang=en",
                           {{"field_page_title", " About us "}, {"field_page_body", "<p>x</p>"}});
  EXPECT_EQ(saved.status, 303);
  // The redirect names the page that was really edited, about, and not the unknown stem from the
  // query.
  EXPECT_EQ(saved.Header("Location"), "/admin/site-pages?page=about&content_lang=en&saved=1");
  EXPECT_EQ(EffectivePublicPageContent("en", "about")["page.title"], "About us");
  RawResponse reset = Post("/admin/site-pages?page=about&content_lang=en", {{"action", "reset"}}, {kAjax});
  EXPECT_EQ(nlohmann::json::parse(reset.body)["redirect"], "/admin/site-pages?page=about&content_lang=en&reset=1");
  EXPECT_FALSE(PublicPageOverlayConfigured("en", "about"));

  // The third page's blank sort becomes 30; an unchecked box disables.
  RawResponse nav = Post("/admin/site-pages", {{"action", "save_nav"},
                                                {"nav_enabled_help", "1"}, {"nav_sort_help", "5"},
                                                {"nav_enabled_terms", "1"}, {"nav_sort_terms", "x"},
                                                {"nav_enabled_privacy", "1"}, {"nav_sort_privacy", ""},
                                                {"nav_enabled_contact", "on"}, {"nav_label_contact", "Write to us"}});
  EXPECT_EQ(nav.status, 303);
  std::vector<std::string> got;
  for (const SitePageNavItem& i : LoadSitePagesNav()) {
    // Each entry reads stem:sort, then ":off" if disabled and ":label" if it has one, so a single
    // comparison covers order and fields.
    got.push_back(i.stem + ":" + std::to_string(i.sort) + (i.enabled ? "" : ":off") + (i.label.empty() ? "" : ":" + i.label));
  }
  // A sort that is no number falls back to ten times the position: "x" gives terms 20 and the
  // missing ones give contact 40 and about 50. Only "1" enables a page, so contact's "on" leaves
  // it off, though its label is kept.
  EXPECT_EQ(got, (std::vector<std::string>{"help:5", "terms:20", "privacy:30", "contact:40:off:Write to us", "about:50:off"}));

  // With both flags in the query, the saved notice must still appear.
  RawResponse both = Get("/admin/site-pages?saved=1&reset=1");
  EXPECT_NE(both.body.find(T("handlers.site_pages.saved")), std::string::npos);
}

}  // namespace
}  // namespace quendal

namespace quendal {
namespace {

TEST_F(AdminSitePagesTest, TheProductAgreementPage) {
  // The working directory is the test's configuration directory: no file.
  RawResponse missing = Get("/admin/product-agreement");
  EXPECT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find(T("handlers.product_agreement.read_fail")), std::string::npos);
  EXPECT_NE(missing.body.find("./install/product_agreement.md"), std::string::npos) << "no English file either";

  std::filesystem::create_directories(config_.dir() + "/install");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next request reads it.
  std::ofstream(config_.dir() + "/install/product_agreement.md") << "# Terms & use\nBe <kind>.";
  RawResponse page = Get("/admin/product-agreement");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Terms &amp; use</h1>\nBe <kind>."), std::string::npos);
  // The earlier failure must not be remembered: the file is found without restarting the server.
  EXPECT_EQ(page.body.find(T("handlers.product_agreement.read_fail")), std::string::npos);
  // Without cookies the request is anonymous and is redirected instead of being shown the page.
  EXPECT_EQ(served_.Send("GET", "/admin/product-agreement", "", "").status, 302);
}

}  // namespace
}  // namespace quendal
