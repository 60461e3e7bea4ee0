// The page record of a request and the rendering reply.
#include "handlers/common/page_render.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "handlers/common/auth_session.h"
#include "support/failing_database.h"
#include "infra/brand.h"
#include "services/account_test_env.h"
#include "services/pages/templates.h"
#include "support/locale_fixture.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::AccountDb;
using testing::MakeRequest;
using testing::TempConfig;

// Reduces links to their stems, so a test can compare which links there are and in what order in
// one step.
std::vector<std::string> Stems(const std::vector<FooterNavLink>& links) {
  std::vector<std::string> out;
  for (const FooterNavLink& l : links) out.push_back(l.stem);
  return out;
}

// Makes an internal link whose label and address both follow from the stem.
FooterNavLink Link(const std::string& stem) { return FooterNavLink{stem, stem + " label", "/" + stem, false}; }

// Loads a configuration whose app section holds `app_json` (an object's
// members), from the temporary directory of `config`.
void LoadAppConfig(const TempConfig& config, const std::string& app_json) {
  const std::string path = config.dir() + "/config.json";
  // The members are added after the secret, so the comma is written only when there are some. The
  // administration's site_url is the same in each configuration, and it is the address the SiteURL
  // checks expect. The temporary stream closes at the end of the statement, before the file is
  // read.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << R"({"app":{"site_url_secret":"k")" << (app_json.empty() ? "" : "," + app_json)
      << R"(},"admin":{"site_url":"https://chat.example.com/"},)"
      << R"("ipgeo":{"v4_xdb_path":"a.xdb","v6_xdb_path":"b.xdb"}})";
  Result<ConfigPtr> loaded = LoadConfig(path);
  // A fatal assertion returns from this helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
}

// Gives each test its own template directory full of empty files, so a test writes only the
// template it needs. The page record is built without a reachable database unless a derived
// fixture overrides db().
class PageRenderTest : public ::testing::Test {
 protected:
  // The files are written before the directory is set, and the reset drops templates that another
  // test may have loaded.
  void SetUp() override {
    ResetTemplatesForTesting();
    templates_ = fs::path(config_.dir()) / "templates";
    for (const std::string& name : TemplateFileNames()) WriteTemplate(name, "");
    SetTemplateDir(templates_.string());
  }
  void TearDown() override { ResetTemplatesForTesting(); }

  // Replaces the whole file, so a test can write over the empty one from SetUp.
  void WriteTemplate(const std::string& name, const std::string& text) {
    fs::create_directories((templates_ / name).parent_path());
    std::ofstream(templates_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  // The database of the page record: one that cannot be reached, unless a
  // fixture has a real one.
  virtual Database& db() { return unreachable_; }

  TempConfig config_;
  fs::path templates_;
  testing::FailingDatabase unreachable_;
};

TEST_F(PageRenderTest, DataAlwaysHoldsTheConfiguredSiteURL) {
  LoadAppConfig(config_, "");
  const http::Request r = MakeRequest("GET", "/user/sites");

  TemplateData none = BaseTemplateData(db(), r, "T", "sites");
  EXPECT_EQ(none.data, (nlohmann::json{{"SiteURL", "https://chat.example.com/"}}));

  // The caller's own SiteURL loses to the configured one, while its other members are kept. A page
  // therefore cannot be given a foreign address through its data.
  TemplateData own = BaseTemplateData(db(), r, "T", "sites", {{"SiteURL", "https://evil.example/"}, {"Rows", {1, 2}}});
  EXPECT_EQ(own.data, (nlohmann::json{{"SiteURL", "https://chat.example.com/"}, {"Rows", {1, 2}}}));

  // Data that is not an object cannot hold named members, so the array is dropped and only SiteURL
  // is left.
  TemplateData odd = BaseTemplateData(db(), r, "T", "sites", nlohmann::json::array({1}));
  EXPECT_EQ(odd.data, (nlohmann::json{{"SiteURL", "https://chat.example.com/"}}));
}

// Fixes the values a page gets with no login, no configuration and no database, where each field
// must still have a usable default.
TEST_F(PageRenderTest, BaseFieldsOfAnAnonymousRequest) {
  const http::Request r = MakeRequest("GET", "/");
  TemplateData td = BaseTemplateData(db(), r, "Welcome", "home");
  EXPECT_EQ(td.title, "Welcome");
  EXPECT_EQ(td.current_page, "home");
  // The site and product fields are compared with the functions that supply them and not with
  // fixed texts, so the test holds whatever names are set.
  EXPECT_EQ(td.site_name, AppSiteName());
  EXPECT_EQ(td.keywords, AppSiteKeywords());
  EXPECT_EQ(td.description, AppSiteDescription());
  EXPECT_FALSE(td.user.has_value());
  EXPECT_EQ(td.product_name, GetProductDisplayName());
  EXPECT_EQ(td.product_detail_url, GetProductDetailURL());
  EXPECT_EQ(td.brand_url, GetOfficialLinkURL());
  EXPECT_EQ(td.version, AppVersion());
  EXPECT_EQ(td.html_lang, "en");
  EXPECT_TRUE(td.footer_show_dev_version);  // no configuration loaded
  // The default footer, with the announcements link after the help page's.
  EXPECT_EQ(Stems(td.footer_nav_links),
            (std::vector<std::string>{"help", "announcements", "terms", "privacy", "contact", "about"}));
  EXPECT_TRUE(td.nav_public_announcements.empty());  // the database cannot be reached
  EXPECT_TRUE(td.show_custom_footer_embed);
  EXPECT_EQ(td.logo_type, "text");
  EXPECT_EQ(td.logo_icon_color, "#002fa7");
  EXPECT_EQ(td.logo_icon_size, 28);
  EXPECT_EQ(td.favicon_href, "/favicon.ico");
  // Compares addresses: the record points at the request itself and holds no copy of it.
  EXPECT_EQ(td.switcher_request, &r);

  // The custom embed is left out for the agent page and for names that start with "admin-". The
  // "administration" case shows that starting with the letters "admin" is not enough.
  EXPECT_FALSE(BaseTemplateData(db(), r, "", "admin-users").show_custom_footer_embed);
  EXPECT_FALSE(BaseTemplateData(db(), r, "", "agent").show_custom_footer_embed);
  EXPECT_TRUE(BaseTemplateData(db(), r, "", "administration").show_custom_footer_embed);
}

TEST_F(PageRenderTest, FooterVersionFlag) {
  // With the flag off, the version disappears from the user console but stays on /admin and the
  // paths below it, so the choice depends on the request path as well as on the setting.
  LoadAppConfig(config_, R"("footer_show_dev_version":false)");
  EXPECT_FALSE(BaseTemplateData(db(), MakeRequest("GET", "/user/sites"), "", "sites").footer_show_dev_version);
  EXPECT_TRUE(BaseTemplateData(db(), MakeRequest("GET", "/admin"), "", "admin").footer_show_dev_version);
  EXPECT_TRUE(BaseTemplateData(db(), MakeRequest("GET", "/admin/settings"), "", "admin").footer_show_dev_version);

  // A configuration that does not mention the flag counts as on, like having no configuration at
  // all.
  LoadAppConfig(config_, "");
  EXPECT_TRUE(BaseTemplateData(db(), MakeRequest("GET", "/user/sites"), "", "sites").footer_show_dev_version);
}

TEST_F(PageRenderTest, LogoAndFaviconFromTheConfiguration) {
  // Mixes values that are taken over as they are with some that are adjusted, such as the icon
  // size of 99.
  LoadAppConfig(config_,
                R"("name":"Acme Help","logo_type":"image","logo":"https://cdn.example.com/l.png","logo_icon_size":99,)"
                R"("favicon_url":"/cache/favicon/fav.png","favicon_revision":7,"user_logo":"Console")");
  TemplateData td = BaseTemplateData(db(), MakeRequest("GET", "/"), "", "home");
  EXPECT_EQ(td.logo_type, "image");
  EXPECT_EQ(td.logo_url, "https://cdn.example.com/l.png");
  // No logo text is configured, so the site name stands in for it.
  EXPECT_EQ(td.logo_text, "Acme Help");
  // The size is cut to its upper limit: 99 becomes 48.
  EXPECT_EQ(td.logo_icon_size, 48);
  EXPECT_TRUE(td.logo_custom);
  EXPECT_TRUE(td.user_logo_configured);
  // Only the text of the user logo was given, so it keeps the text type although the main logo is
  // an image.
  EXPECT_EQ(td.user_logo_type, "text");
  EXPECT_EQ(td.user_logo_text, "Console");
  EXPECT_EQ(td.user_logo_form_text, "Console");
  // Pages link to the fixed address and not to the configured file. The revision 7 goes into the
  // query, so a new revision gives a new address and browsers do not keep the old icon.
  EXPECT_EQ(td.favicon_href, "/favicon.ico?v=7");
  EXPECT_EQ(td.favicon_type, "image/png");
  EXPECT_EQ(td.favicon_url, "/cache/favicon/fav.png");
  EXPECT_TRUE(td.favicon_custom);
}

TEST(FooterLinks, TheAnnouncementsLinkFollowsHelpOrComesFirst) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The link goes in after each "help", or in front when there is none. Existing links are not
  // checked for duplicates, so two help links bring two announcements links, and one that is
  // already there stays beside the new one.
  const std::vector<Case> cases = {
      {{"help", "terms", "privacy"}, {"help", "announcements", "terms", "privacy"}},
      {{"terms", "privacy"}, {"announcements", "terms", "privacy"}},
      {{}, {"announcements"}},
      {{"about", "help", "help"}, {"about", "help", "announcements", "help", "announcements"}},
      {{"announcements"}, {"announcements", "announcements"}},
  };
  for (const Case& c : cases) {
    std::vector<FooterNavLink> links;
    for (const std::string& stem : c.in) links.push_back(Link(stem));
    const std::vector<FooterNavLink> out = InjectAnnouncementsFooterLink(links);
    EXPECT_EQ(Stems(out), c.want) << ::testing::PrintToString(c.in);
  }
  // The link itself, and the others passed through whole.
  const std::vector<FooterNavLink> out = InjectAnnouncementsFooterLink({{"x", "X", "https://x.example/", true}});
  // There is no "help" in this list, so the new link is first and the given one moves to second
  // place with all its fields intact.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].label, "Announcements");
  EXPECT_EQ(out[0].url, "/announcements");
  EXPECT_FALSE(out[0].external);
  EXPECT_EQ(out[1].label, "X");
  EXPECT_EQ(out[1].url, "https://x.example/");
  EXPECT_TRUE(out[1].external);
}

// A fixture of its own, because these tests write language packs and load them, while the tests
// above need none.
class FooterLinkLabel : public testing::LocaleDirTest {};

TEST_F(FooterLinkLabel, TranslatedOrAnnouncements) {
  // Must run before the first load, while no translation exists.
  EXPECT_EQ(InjectAnnouncementsFooterLink({})[0].label, "Announcements");  // nothing loaded: the key itself
  // The spaces around the text are there to be trimmed: the label becomes "News".
  WritePackFile("en", "common.json", R"({"footer.link_announcements":"  News  "})");
  WritePackFile("zh-cn", "common.json", R"({"x":"y"})");
  LoadOrFail();
  EXPECT_EQ(InjectAnnouncementsFooterLink({})[0].label, "News");
  // The pack is written over and loaded again. A translation of spaces alone is empty after
  // trimming, so the label falls back to the English word instead of an invisible link.
  WritePackFile("en", "common.json", R"({"footer.link_announcements":"   "})");
  LoadOrFail();
  EXPECT_EQ(InjectAnnouncementsFooterLink({})[0].label, "Announcements");
}

TEST_F(PageRenderTest, RenderAnswersWithThePage) {
  // The three values come from different places: the title from the caller, SiteURL from the data
  // member and the language from what RenderHTML works out.
  WriteTemplate("public/home.html", "<p>{{ Title }} {{ Data.SiteURL }} {{ HTMLLang }}</p>");
  http::Response w;
  TemplateData td = BaseTemplateData(db(), MakeRequest("GET", "/"), "A<b>", "home");
  // An empty locale and a wrong language are set on purpose; rendering must fill in both itself
  // and not trust what the record holds.
  td.locale.clear();
  td.html_lang = "wrong";
  RenderHTML(w, "public/home.html", td);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The title is escaped on output, so A<b> arrives as text and not as a tag.
  EXPECT_EQ(w.body, "<p>A&lt;b&gt; " + SiteURL() + " en</p>");
  // The record is changed in place, so the caller sees the locale that was used.
  EXPECT_EQ(td.locale, "en");

  http::Response created;
  // A status chosen before rendering is kept when the page succeeds.
  created.status = 201;
  RenderHTML(created, "public/home.html", td);
  EXPECT_EQ(created.status, 201);
}

TEST_F(PageRenderTest, AFailingTemplateAnswers500WithTemplateErrorAndLogsIt) {
  // Three arguments leave the key "b" without a value. The mistake shows only when the template is
  // run, so it tests a failure during rendering.
  WriteTemplate("public/home.html", "{{ dict(\"a\", 1, \"b\") }}");
  TemplateData td = BaseTemplateData(db(), MakeRequest("GET", "/"), "", "home");
  http::Response w;
  // Stands for a header that an outer layer has already set; the error answer must not remove it.
  w.headers.Set("X-Frame-Options", "SAMEORIGIN");
  ::testing::internal::CaptureStderr();
  RenderHTML(w, "public/home.html", td);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "template error\n");
  // The error is plain text, and nosniff keeps browsers from treating it as anything else.
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_NE(log.find("[render] "), std::string::npos) << log;
  // The cause is written to the log only, while the client gets the short fixed text.
  EXPECT_NE(log.find("dict: even args required"), std::string::npos) << log;

  // A status written before stays.
  http::Response not_found;
  // The template named below does not exist. Here the 404 set beforehand stays, whereas the
  // untouched 200 of the first response became a 500.
  not_found.status = 404;
  ::testing::internal::CaptureStderr();
  RenderHTML(not_found, "public/nothing.html", td);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "template error\n");
}

// ---- With a database: the logged-in user and the top-bar announcements ----

class PageRenderDbTest : public PageRenderTest {
 protected:
  // The base class sets up the templates first; the secret is loaded before the database is opened
  // and before a login is made.
  void SetUp() override {
    PageRenderTest::SetUp();
    config_.Load("secret");
    QUENDAL_ACCOUNT_DB_OR_SKIP(db_);
  }

  // Takes the place of the unreachable database, so the inherited helpers and the tests below work
  // on real rows.
  Database& db() override { return db_->db(); }

  std::unique_ptr<AccountDb> db_;
};

TEST_F(PageRenderDbTest, TheLoggedInUser) {
  auto id = db_->db().InsertPrepared(
      "INSERT INTO qd_users (username, email, password, role, status) VALUES ('root', 'root@example.com', '', 1, 1)");
  ASSERT_TRUE(id.ok()) << id.error().message;
  http::Request login = MakeRequest("POST", "/login");
  http::Response w;
  // Logs in through the real login function, so the cookies have the form that the page record
  // expects.
  PerformLoginSession(db_->db(), w, login, *id, "root", false);
  std::string cookies;
  for (const std::string& line : w.headers.Values("Set-Cookie")) {
    // Turns the Set-Cookie lines into one Cookie header: each is cut at its first semicolon, which
    // drops attributes such as the path, and the pairs are joined with "; ". A line without a
    // semicolon is kept whole.
    cookies += (cookies.empty() ? "" : "; ") + line.substr(0, line.find(';'));
  }

  TemplateData td = BaseTemplateData(db(), MakeRequest("GET", "/", cookies), "", "home");
  ASSERT_TRUE(td.user.has_value());
  EXPECT_EQ(td.user->user_id, *id);
  EXPECT_EQ(td.user->username, "root");
  EXPECT_EQ(td.user->email, "root@example.com");
  EXPECT_EQ(td.user->role, 1);
  EXPECT_TRUE(td.user->is_admin);

  // The role changes while the cookies stay the same. The next record must show it, so the role is
  // read from the database for each page and not taken from the login.
  ASSERT_TRUE(db_->db().UpdatePrepared("UPDATE qd_users SET role = 2 WHERE id = ?", {*id}).ok());
  td = BaseTemplateData(db(), MakeRequest("GET", "/", cookies), "", "home");
  ASSERT_TRUE(td.user.has_value());
  EXPECT_FALSE(td.user->is_admin);
  // The same database without cookies gives no user, so the user above came from the session.
  EXPECT_FALSE(BaseTemplateData(db(), MakeRequest("GET", "/"), "", "home").user.has_value());
}

TEST_F(PageRenderDbTest, TopBarAnnouncements) {
  // Without the table the query fails: the bar stays empty.
  EXPECT_TRUE(BaseTemplateData(db(), MakeRequest("GET", "/"), "", "home").nav_public_announcements.empty());

  // The columns have defaults, so the rows below can name only what matters to them.
  db_->Exec(
      "CREATE TABLE qd_announcements (id BIGINT PRIMARY KEY AUTO_INCREMENT, show_in_nav TINYINT NOT NULL DEFAULT 0, "
      "nav_text_color VARCHAR(32) NOT NULL DEFAULT '', sort_order INT NOT NULL DEFAULT 0, status INT NOT NULL "
      "DEFAULT 0, title VARCHAR(255) NOT NULL DEFAULT '', body MEDIUMTEXT NULL, published_at INT NOT NULL DEFAULT 0)");
  EXPECT_TRUE(BaseTemplateData(db(), MakeRequest("GET", "/"), "", "home").nav_public_announcements.empty());
  // Rows 5 and 6 are out because one is not meant for the bar and the other has status 0; row 2
  // has a blank title. The remaining order is 4, 3, 1: the smaller sort_order first and, where it
  // is equal, the higher id.
  db_->Exec(
      "INSERT INTO qd_announcements (id, show_in_nav, nav_text_color, sort_order, status, title) VALUES "
      "(1, 1, '#ABC', 5, 1, ' Later '), (2, 1, '', 1, 1, '   '), (3, 1, 'red', 1, 1, 'First'), "
      "(4, 1, '#12345g', 1, 1, 'Second'), (5, 0, '', 0, 1, 'Not in the bar'), (6, 1, '', 0, 0, 'Draft')");
  TemplateData td = BaseTemplateData(db(), MakeRequest("GET", "/"), "", "home");
  ASSERT_EQ(td.nav_public_announcements.size(), 3u);
  EXPECT_EQ(td.nav_public_announcements[0].id, 4);
  EXPECT_EQ(td.nav_public_announcements[0].title, "Second");
  // "#12345g" has a character that is no hexadecimal digit, so the colour is emptied while the
  // announcement stays. The name "red" below is treated the same way, and "#ABC" is accepted in
  // its short form.
  EXPECT_EQ(td.nav_public_announcements[0].nav_text_color, "");
  EXPECT_EQ(td.nav_public_announcements[1].id, 3);
  EXPECT_EQ(td.nav_public_announcements[1].nav_text_color, "");
  EXPECT_EQ(td.nav_public_announcements[2].id, 1);
  EXPECT_EQ(td.nav_public_announcements[2].title, "Later");
  EXPECT_EQ(td.nav_public_announcements[2].nav_text_color, "#ABC");

  // With these the bar has 16 candidates. The first ten are rows 4, 3, 2 and 1 and six of the new
  // ones; row 2 is dropped for its blank title after the limit was applied, which leaves 9.
  for (int i = 0; i < 12; ++i) {
    db_->Exec("INSERT INTO qd_announcements (show_in_nav, status, title, sort_order) VALUES (1, 1, 'n', 9)");
  }
  // At most 10 rows are read, and the blank one among them is left out.
  EXPECT_EQ(BaseTemplateData(db(), MakeRequest("GET", "/"), "", "home").nav_public_announcements.size(), 9u);
}

}  // namespace
}  // namespace quendal
