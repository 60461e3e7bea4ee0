// The template set (the shipped files, reloading, defaults), the template
// functions and the versioned asset addresses.
#include "services/pages/templates.h"

#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/project_root.h"
#include "infra/brand.h"
#include "platform/template/template_set.h"
#include "services/pages/asset_url.h"
#include "services/common/privacy_mask.h"
#include "services/pages/template_functions.h"
#include "services/sites/widget_config.h"
#include "support/locale_fixture.h"
#include "support/test_helpers.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

// Renders one template text with the function table.
Result<std::string> RenderWith(const std::string& text, const nlohmann::json& data = nlohmann::json::object()) {
  // The text is registered as t.html and rendered under that name. Parse errors and render errors
  // both come back as the error of the result, so a test can check the message without knowing
  // which stage refused the text.
  auto set = tmpl::Set::Parse({{"t.html", text}}, TemplateFunctions());
  if (!set.ok()) return set.error();
  return (*set)->Render("t.html", data);
}

// For texts that are expected to render. A failure is recorded with the text and the error message
// but does not end the test; an empty string is returned then, so the value of a failed result is
// not read.
std::string Must(const std::string& text, const nlohmann::json& data = nlohmann::json::object()) {
  Result<std::string> out = RenderWith(text, data);
  EXPECT_TRUE(out.ok()) << text << ": " << (out.ok() ? "" : out.error().message);
  return out.ok() ? *out : std::string();
}

// Creates missing parent directories and replaces the whole content. The stream is a temporary, so
// the file is flushed and closed when the statement ends, before the caller loads it or sets its
// time.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets access and modification time to the same whole second, so a test can expect an exact
// version text. A failed assertion leaves only this helper; the calling test goes on.
void SetMTime(const fs::path& path, time_t seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// ---- The shipped template files ----

class ShippedTemplates : public ::testing::Test {
 protected:
  // The template directory is taken relative to the working directory, so these tests must run
  // from the repository root. The reset comes first so that a set loaded by an earlier test is not
  // still in force.
  void SetUp() override {
    ResetTemplatesForTesting();
    SetTemplateDir((fs::current_path() / "template/default").string());
  }
  void TearDown() override { ResetTemplatesForTesting(); }
};

// Adding or removing a template means changing the number here as well. The existence check runs
// before the reload so that a missing file is reported by its name, apart from syntax errors.
TEST_F(ShippedTemplates, AllFortyNineFilesExistAndParse) {
  ASSERT_EQ(TemplateFileNames().size(), 49u);
  for (const std::string& name : TemplateFileNames()) {
    EXPECT_TRUE(fs::is_regular_file(fs::path("template/default") / name)) << name;
  }
  const Status st = ReloadTemplates();
  ASSERT_TRUE(st.ok()) << st.error().message;
}

// Renders the whole list twice with the same values, which takes the templates through both their
// anonymous and their logged-in branches. The user name and the error path contain markup, so a
// template that prints one of them without escaping fails by name.
TEST_F(ShippedTemplates, EveryFileRendersForAnonymousAndLoggedInUsers) {
  ASSERT_TRUE(ReloadTemplates().ok());
  for (bool logged_in : {false, true}) {
    for (const std::string& name : TemplateFileNames()) {
      TemplateData td;
      td.title = "Title <x>";
      td.site_name = "Site & Co";
      td.logo_type = "text";
      td.logo_text = "Site";
      td.error_path = "/nope/<script>";
      if (logged_in) td.user = UserInfo{7, "ann<b>", "ann@example.com", 1, true};
      td.footer_nav_links = {{"help", "Help", "/help", false}, {"x", "Out", "https://x.example/", true}};
      td.nav_public_announcements = {{3, "News", "#abc"}};
      Result<std::string> page = Render(name, td);
      ASSERT_TRUE(page.ok()) << name << ": " << page.error().message;
      // Only the raw form is ruled out. A template that does not show the value passes too, which
      // is why one check can serve the whole list.
      EXPECT_EQ(page->find("ann<b>"), std::string::npos) << name;
      EXPECT_EQ(page->find("/nope/<script>"), std::string::npos) << name;
    }
  }
}

// One data object is rendered twice, first without a user and then with one. The checks form
// pairs: the admin link and the logout dialog must be absent from the first page and present in
// the second.
TEST_F(ShippedTemplates, PublicPagesCarryTheirParts) {
  ASSERT_TRUE(ReloadTemplates().ok());
  TemplateData td;
  td.logo_type = "text";
  td.logo_text = "Acme";
  td.error_path = "/missing";
  // No user is set at this point, so the dashboard link checked below cannot depend on a logged-in
  // user.
  td.data = {{"ShowUserBack", true}};
  td.footer_nav_links = {{"announcements", "Announcements", "/announcements", false}};
  td.footer_show_dev_version = true;
  Result<std::string> page = Render("public/404.html", td);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_NE(page->find("<!doctype html>"), std::string::npos);
  EXPECT_NE(page->find("qd-error-code"), std::string::npos);
  EXPECT_NE(page->find("<code class=\"qd-error-path\">/missing</code>"), std::string::npos);
  EXPECT_NE(page->find("href=\"/user/dashboard\""), std::string::npos);
  // The closing quote belongs to the search text: only a link to exactly /admin counts, not one to
  // a longer address below it.
  EXPECT_EQ(page->find("href=\"/admin\""), std::string::npos);
  EXPECT_NE(page->find("href=\"/announcements\""), std::string::npos);
  EXPECT_NE(page->find("v" + AppVersion()), std::string::npos);
  // The search stops after "?v=" because the version is the file's modification time, or the
  // application version when the file is not found, and so differs between checkouts.
  EXPECT_NE(page->find("/static/vendor/bootstrap/css/bootstrap.min.css?v="), std::string::npos);
  EXPECT_NE(page->find("</html>"), std::string::npos);
  // Anonymous: log-in and sign-up links, no user menu or logout dialog.
  EXPECT_NE(page->find("href=\"/register\""), std::string::npos);
  EXPECT_EQ(page->find("qdLogoutModal"), std::string::npos);

  // The rest of the data, such as the logo and the footer links, stays as set for the first page.
  td.user = UserInfo{1, "root", "", 1, true};
  page = Render("public/home.html", td);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_NE(page->find("id=\"qdLogoutModal\""), std::string::npos);
  EXPECT_NE(page->find("href=\"/admin\""), std::string::npos);
  EXPECT_NE(page->find("qd-chat-preview"), std::string::npos);
}

// ---- Loading, reloading and the defaults of Render ----

class TemplateDirTest : public testing::LocaleDirTest {
 protected:
  // The base class goes first because it provides root_. Each listed template is then created
  // empty, since a reload fails when one is missing; a test only has to write the files it is
  // about.
  void SetUp() override {
    LocaleDirTest::SetUp();
    ResetTemplatesForTesting();
    dir_ = fs::path(root_) / "templates";
    for (const std::string& name : TemplateFileNames()) WriteFile(dir_ / name, "");
    SetTemplateDir(dir_.string());
  }
  // Undoes the set-up in reverse: the template state is dropped before the base class cleans up
  // its own.
  void TearDown() override {
    ResetTemplatesForTesting();
    LocaleDirTest::TearDown();
  }
  fs::path dir_;
};

// A reload takes over all files or none. Version "one" is loaded, then two reloads fail for
// different reasons while "two" is already on disk, and the page must still read "one".
TEST_F(TemplateDirTest, ReloadFailsOnAMissingOrBrokenFileAndKeepsTheSetInForce) {
  WriteFile(dir_ / "public/home.html", "one");
  ASSERT_TRUE(ReloadTemplates().ok());

  fs::remove(dir_ / "agent/index.html");
  WriteFile(dir_ / "public/home.html", "two");
  Status st = ReloadTemplates();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("agent/index.html"), std::string::npos) << st.error().message;

  // The file is back, but its tag has no condition, so the failure moves from finding the file to
  // parsing it. The message must then carry the line number after the file name.
  WriteFile(dir_ / "agent/index.html", "{% if %}");
  st = ReloadTemplates();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("agent/index.html:1"), std::string::npos) << st.error().message;

  TemplateData td;
  Result<std::string> page = Render("public/home.html", td);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(*page, "one");
}

// No explicit reload happens here, so Render has to load the files itself. The first attempt fails
// on an unknown function; once the file is corrected the same call succeeds, so a failed first
// load is not final.
TEST_F(TemplateDirTest, RenderLoadsOnFirstUseAndFailsWithoutASet) {
  TemplateData td;
  WriteFile(dir_ / "public/home.html", "{{ missing(1) }}");
  Result<std::string> page = Render("public/home.html", td);
  ASSERT_FALSE(page.ok());
  EXPECT_NE(page.error().message.find("missing"), std::string::npos);

  WriteFile(dir_ / "public/home.html", "home");
  page = Render("public/home.html", td);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(*page, "home");
  // A name outside the set gives an error, not an empty page.
  EXPECT_FALSE(Render("public/nothing.html", td).ok());
}

// With debug on, an edit shows at the next Render without a reload call. The third text has a
// broken tag, and Render still succeeds with "v2": the caller gets the last good page instead of
// the syntax error.
TEST_F(TemplateDirTest, DebugModeShowsEditsAndKeepsTheLastGoodSetOnASyntaxError) {
  UseConfig(false, "", /*debug=*/true);
  WriteFile(dir_ / "public/home.html", "v1");
  TemplateData td;
  EXPECT_EQ(Render("public/home.html", td).value(), "v1");
  WriteFile(dir_ / "public/home.html", "v2");
  EXPECT_EQ(Render("public/home.html", td).value(), "v2");
  WriteFile(dir_ / "public/home.html", "v3 {% for %}");
  EXPECT_EQ(Render("public/home.html", td).value(), "v2");
}

// The counterpart with debug off: the same edit on disk has no effect on the next Render, which
// keeps serving "v1".
TEST_F(TemplateDirTest, WithoutDebugTheSetIsParsedOnce) {
  UseConfig(false, "", /*debug=*/false);
  WriteFile(dir_ / "public/home.html", "v1");
  TemplateData td;
  EXPECT_EQ(Render("public/home.html", td).value(), "v1");
  WriteFile(dir_ / "public/home.html", "v2");
  EXPECT_EQ(Render("public/home.html", td).value(), "v1");
}

// Shows three treatments of the data. Empty fields such as the product name are filled in, the
// given team and icon address are kept, and the given version 0.0.1 is replaced by the
// application's own. The icon type is expected although the data give only an address with a
// query.
TEST_F(TemplateDirTest, RenderFillsEmptyDefaultsAndAlwaysTheVersion) {
  WriteFile(dir_ / "public/home.html",
            "{{ Year }}|{{ Version }}|{{ AdminBrandTitle }}|{{ ProductName }}|{{ ProductCode }}|{{ BrandTeam }}|"
            "{{ BrandHost }}|{{ FaviconHref }}|{{ FaviconType }}|{{ LangSwitcherShow }}");
  TemplateData td;
  td.version = "0.0.1";
  td.brand_team = "Own team";
  td.favicon_href = "/favicon.ico?v=3";
  td.lang_switcher_show = true;  // replaced by the switcher, hidden without packs
  Result<std::string> page = Render("public/home.html", td);
  ASSERT_TRUE(page.ok()) << page.error().message;
  // The expected year is read in local time; tm_year counts from 1900, so 124 stands for 2024.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  EXPECT_EQ(*page, std::to_string(local.tm_year + 1900) + "|" + AppVersion() + "|" + GetProductName() + "|" +
                       GetProductDisplayName() + "|" + GetProductCode() + "|Own team|" + GetBrandHost() +
                       "|/favicon.ico?v=3|image/x-icon|false");
}

// Packs are written and loaded before the page is rendered, because the options come from them.
// The template prints each option as folder=address with a star on the active one, so a single
// comparison covers order, address and selection. Without a request the address falls back to "/".
TEST_F(TemplateDirTest, LanguageSwitcherIsFilledFromThePacks) {
  WriteEnAndZh();
  LoadOrFail();
  UseConfig(/*enable_switch=*/true);
  WriteFile(dir_ / "public/home.html",
            "{{ LangSwitcherShow }} {{ LangSwitcherCurrent }} {{ LangSwitcherCookieName }}"
            "{% for o in LangSwitcherOptions %} {{ o.Folder }}={{ o.URL }}{% if o.Active %}*{% endif %}{% endfor %}");
  TemplateData td;
  td.locale = "zh-cn";
  Result<std::string> page = Render("public/home.html", td);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(*page, "true zh-cn ov_locale en=/?ov_locale=en zh-cn=/?ov_locale=zh-cn*");

  // With a request the switcher keeps its path and query: /admin/x?a=1 gains ov_locale as a
  // further parameter, and the "&" is printed as "&amp;amp;". Under /admin the cookie name changes
  // to ov_admin_locale while the parameter name stays the same. The data hold only a pointer, so
  // the request must outlive the render.
  http::Request r;
  r.path = "/admin/x";
  r.raw_query = "a=1";
  td.switcher_request = &r;
  page = Render("public/home.html", td);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page, "true zh-cn ov_admin_locale en=/admin/x?a=1&amp;ov_locale=en zh-cn=/admin/x?a=1&amp;ov_locale=zh-cn*");
}

// ---- The function table ----

TEST(TemplateFunctions, DictBuildsMapsAndRejectsOddCountsAndNonTextKeys) {
  // Values in one map may differ in type, here a number and a text. The next check passes an empty
  // map to a block that is defined after its use, and expects it to print as {}.
  EXPECT_EQ(Must("{% set m = dict(\"a\", 1, \"b\", \"x\") %}{{ m.a }}{{ m.b }}"), "1x");
  EXPECT_EQ(Must("{% include \"t2\" with dict() %}"
                 "{% define \"t2\" %}[{{ this }}]{% enddefine %}"),
            "[{}]");

  Result<std::string> odd = RenderWith("{{ dict(\"a\", 1, \"b\") }}");
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().message.find("dict: even args required"), std::string::npos) << odd.error().message;
  Result<std::string> key = RenderWith("{{ dict(1, 2) }}");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().message.find("dict: key must be string"), std::string::npos) << key.error().message;
}

TEST(TemplateFunctions, IntegerReading) {
  struct Case {
    nlohmann::json value;
    int64_t want;
  };
  // Fractions are cut toward zero, and a number too large for 64 bits is clamped, so 1e300 gives
  // the maximum. Text is read as optional spaces or tabs, a sign, then digits up to the first
  // other character: "\t+12abc" gives 12, but a leading newline gives 0. Text beyond the range
  // gives 0 and is not clamped, as 9223372036854775808 shows. Booleans, arrays and unsigned values
  // above the signed maximum also give 0.
  const std::vector<Case> cases = {
      {nullptr, 0},
      {42, 42},
      {-7, -7},
      {3.9, 3},
      {-3.9, -3},
      {1e300, std::numeric_limits<int64_t>::max()},
      {" 12", 12},
      {"\t+12abc", 12},
      {"-5 apples", -5},
      {"\n12", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"18446744073709551616", 0},
      {true, 0},
      {nlohmann::json::array({1}), 0},
      {std::numeric_limits<uint64_t>::max(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemplateInt(tmpl::Value(c.value)), c.want) << c.value.dump();
  }
  // The table calls the C++ function directly; this line checks that the template function asInt
  // reads values the same way.
  EXPECT_EQ(Must("{{ asInt(v) }}|{{ asInt(f) }}", {{"v", " 41"}, {"f", 3.9}}), "41|3");
}

// The time is shown in the local zone and cut to the minute: 1700000000 is 22:13:20 UTC and prints
// as 22:13. Text with trailing letters and fractions are accepted as in the integer reading.
TEST(TemplateFunctions, UnixTime) {
  testing::ScopedTimeZone utc("UTC");  // for fixed clock texts
  EXPECT_EQ(Must("{{ unixTime(v) }}", {{"v", 1700000000}}), "2023-11-14 22:13");
  EXPECT_EQ(Must("{{ unixTime(v) }}", {{"v", "1700000000abc"}}), "2023-11-14 22:13");
  EXPECT_EQ(Must("{{ unixTime(v) }}", {{"v", 1700000000.9}}), "2023-11-14 22:13");
  // Zero, negative, unreadable and null values print a dash, so an unset time does not appear as a
  // date in 1970.
  for (const nlohmann::json& v : {nlohmann::json(0), nlohmann::json(-5), nlohmann::json("abc"), nlohmann::json()}) {
    EXPECT_EQ(Must("{{ unixTime(v) }}", {{"v", v}}), "-") << v.dump();
  }
}

// Leading blanks are skipped, then the first character, not the first byte, is upper-cased; a
// character without case stays as it is. Blank or empty names give "?".
TEST(TemplateFunctions, AvatarLetter) {
  EXPECT_EQ(AvatarLetter("  élan"), "É");
  EXPECT_EQ(AvatarLetter("bob"), "B");
  EXPECT_EQ(AvatarLetter("ωmega"), "Ω");
  EXPECT_EQ(AvatarLetter("中文"), "中");
  EXPECT_EQ(AvatarLetter(" \t "), "?");
  EXPECT_EQ(AvatarLetter(""), "?");
  // An invalid UTF-8 byte also gives "?". The literal is split because "a", "b" and "c" are hex
  // digits and would otherwise be read as part of the escape.
  EXPECT_EQ(AvatarLetter("\xff" "abc"), "?");
  EXPECT_EQ(Must("{{ userAvatarLetter(n) }}", {{"n", "émile"}}), "É");
}

TEST(TemplateFunctions, JsonAndJsStringAreSafeInsideScripts) {
  const nlohmann::json data = {{"v", {{"b", "</script><b>&"}, {"a", 1}}}, {"s", "</script>\"x'"}, {"n", 5}};
  EXPECT_EQ(Must("<script>var v = {{ json(v) }};</script>", data),
            "<script>var v = {\"a\":1,\"b\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"};</script>");
  EXPECT_EQ(Must("<script>var s = {{ jsString(s) }};</script>", data),
            "<script>var s = \"\\u003c/script\\u003e\\\"x'\";</script>");
  // A number becomes a quoted text and an unset name an empty string, so the statement stays valid
  // JavaScript in both cases.
  EXPECT_EQ(Must("<script>var n = {{ jsString(n) }}, z = {{ jsString(missing) }};</script>", data),
            "<script>var n = \"5\", z = \"\";</script>");
  // Outside a script the trusted script is escaped like any text.
  EXPECT_EQ(Must("<p>{{ json(s) }}</p>", data), "<p>&#34;\\u003c/script\\u003e\\&#34;x&#39;&#34;</p>");
}

// Comparing with PrivacyHTML itself shows that the template does not escape the markup a second
// time; the missing "<img" shows that the value inside it was escaped. A blank value prints
// nothing at all.
TEST(TemplateFunctions, PrivacyIsTrustedHtmlWithTheValueEscaped) {
  const std::string hostile = "<img src=x onerror=alert(1)>@evil.example";
  const std::string html = Must("<td>{{ privacy(\"email\", v) }}</td>", {{"v", hostile}});
  EXPECT_EQ(html, "<td>" + PrivacyHTML("email", hostile) + "</td>");
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("kx-privacy__mask"), std::string::npos);
  EXPECT_EQ(Must("<td>{{ privacy(\"phone\", \"  \") }}</td>"), "<td></td>");
}

// The expected texts come from the C++ functions themselves, so this checks which function each
// template name reaches, not how the masks look. Note that maskURL leads to MaskDisplayURL.
TEST(TemplateFunctions, MasksAndGuide) {
  const nlohmann::json data = {{"ip", "10.1.2.3"}, {"email", "alice@example.com"}, {"phone", "13812345678"},
                               {"url", "https://shop.example.com/cart?x=1"}};
  EXPECT_EQ(Must("{{ maskIP(ip) }}", data), MaskIP("10.1.2.3"));
  EXPECT_EQ(Must("{{ maskDisplayIP(ip) }}", data), MaskDisplayIP("10.1.2.3"));
  EXPECT_EQ(Must("{{ maskEmail(email) }}", data), MaskEmail("alice@example.com"));
  EXPECT_EQ(Must("{{ maskUsername(\"alice\") }}|{{ maskText(\"alice\") }}"), MaskUsername("alice") + "|" +
                                                                              MaskText("alice"));
  EXPECT_EQ(Must("{{ maskPhone(phone) }}", data), MaskPhone("13812345678"));
  EXPECT_EQ(Must("{{ maskURL(url) }}", data), MaskDisplayURL("https://shop.example.com/cart?x=1"));
  EXPECT_EQ(Must("{{ imGuideLabel() }}"), IMConfigGuideLabel());
  EXPECT_EQ(Must("<a href=\"{{ imGuideURL() }}\">x</a>"), "<a href=\"" + IMConfigGuideURL() + "\">x</a>");
  // Leaving out the argument is an error, not an empty mask.
  EXPECT_FALSE(RenderWith("{{ maskIP() }}").ok());
}

class TranslationFunctions : public testing::LocaleDirTest {};

// Both packs define site_name, yet the configured name must win. Tp and Tpf take the pack's name
// before the key, while T and Tf find their keys in common.json.
TEST_F(TranslationFunctions, SiteNameComesFromTheConfigurationAndOtherKeysFromThePacks) {
  WritePackFile("en", "common.json", R"({"site_name":"Pack name","hi":"Hi %s, %d new"})");
  WritePackFile("en", "user/sites.json", R"({"title":"Your sites","n":"%d sites"})");
  WritePackFile("zh-cn", "common.json", R"({"site_name":"包名"})");
  LoadOrFail();
  EXPECT_EQ(Must("{{ T(\"site_name\") }}"), AppSiteName());
  // Without this check the one above would also pass if the configured name happened to equal the
  // pack's.
  EXPECT_NE(Must("{{ T(\"site_name\") }}"), "Pack name");
  // T leaves the placeholders as they stand; only the variants with an f fill them. An unknown key
  // is returned as its own text.
  EXPECT_EQ(Must("{{ T(\"hi\") }}|{{ T(\"nope\") }}"), "Hi %s, %d new|nope");
  EXPECT_EQ(Must("{{ Tf(\"hi\", \"Ann\", 3) }}"), "Hi Ann, 3 new");
  EXPECT_EQ(Must("{{ Tp(\"user/sites\", \"title\") }}"), "Your sites");
  EXPECT_EQ(Must("{{ Tpf(\"user/sites\", \"n\", n) }}", {{"n", 2}}), "2 sites");
}

// ---- Asset addresses ----

class AssetTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and it
  // holds the real path afterwards.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quendal-assets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    SetProjectRoot(root_.string());
  }
  // The project root is cleared before the directory is deleted, so it does not go on pointing at
  // a removed path.
  void TearDown() override {
    SetProjectRoot("");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// The file names are unusual on purpose of the lookup order: the working directory is tried before
// the project root, so a file of the same name there would be used instead.
TEST_F(AssetTest, VersionIsTheFilesModificationTime) {
  WriteFile(root_ / "static/qd-asset-test.css", "body{}");
  SetMTime(root_ / "static/qd-asset-test.css", 1700000123);
  EXPECT_EQ(AssetURL("/static/qd-asset-test.css"), "/static/qd-asset-test.css?v=1700000123");
  // Surrounding blanks are removed, and an address that already has a query gets the version after
  // "&" instead of "?".
  EXPECT_EQ(AssetURL("  /static/qd-asset-test.css?a=1 "), "/static/qd-asset-test.css?a=1&v=1700000123");

  // An /assets address is also looked up under template/default/assets, which is where this file
  // lies. The version lookup accepts the path without its leading slash too.
  WriteFile(root_ / "template/default/assets/qd-asset-test.js", "x");
  SetMTime(root_ / "template/default/assets/qd-asset-test.js", 1600000000);
  EXPECT_EQ(AssetURL("/assets/qd-asset-test.js"), "/assets/qd-asset-test.js?v=1600000000");
  EXPECT_EQ(ResolveAssetVersion("assets/qd-asset-test.js"), "1600000000");

  // A file touched later gets a new address at once.
  SetMTime(root_ / "static/qd-asset-test.css", 1700000999);
  EXPECT_EQ(ResolveAssetVersion("/static/qd-asset-test.css"), "1700000999");
}

// A missing file and a directory both fall back to the application version, so the address still
// carries one. A blank path stays empty and does not become a bare "?v=".
TEST_F(AssetTest, MissingFilesDirectoriesAndBlankPaths) {
  EXPECT_EQ(AssetURL("/static/qd-no-such-file.css"), "/static/qd-no-such-file.css?v=" + AppVersion());
  fs::create_directories(root_ / "static/qd-a-directory");
  EXPECT_EQ(ResolveAssetVersion("/static/qd-a-directory"), AppVersion());
  EXPECT_EQ(AssetURL(""), "");
  EXPECT_EQ(AssetURL("   "), "");
}

// Each place is tried relative to the working directory first and below the project root second.
// The query is dropped, and "//" and "/./" are collapsed. Repeated entries are part of the
// expected list, so removing duplicates would change the result. A path without a leading slash
// gets one more entry at the front.
TEST_F(AssetTest, CandidateOrder) {
  const std::string r = root_.string();
  EXPECT_EQ(AssetCandidates("/static/a.css?x=1"),
            (std::vector<std::string>{"static/a.css", r + "/static/a.css", "static/a.css", r + "/static/a.css"}));
  EXPECT_EQ(AssetCandidates("assets//b.js"),
            (std::vector<std::string>{"assets/b.js", "assets/b.js", r + "/assets/b.js", "template/default/assets/b.js",
                                      r + "/template/default/assets/b.js"}));
  EXPECT_EQ(AssetCandidates("/assets/./c.js"),
            (std::vector<std::string>{"assets/c.js", r + "/assets/c.js", "template/default/assets/c.js",
                                      r + "/template/default/assets/c.js"}));
}

}  // namespace
}  // namespace quendal
