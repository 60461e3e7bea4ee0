// The public pages' texts, custom pages and footer navigation over a
// temporary project root with its own language packs.
#include "services/pages/public_pages.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/file_util.h"
#include "config/project_root.h"
#include "infra/i18n/catalogue.h"
#include "infra/i18n/request_locale.h"
#include "platform/json.h"
#include "services/pages/page_decorations.h"
#include "support/locale_fixture.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

// Builds a project root with two small language packs on top of the locale fixture. The Chinese
// footer pack leaves out the terms label on purpose, and neither pack translates privacy, contact
// or about.
class PublicPagesTest : public testing::LocaleDirTest {
 protected:
  void SetUp() override {
    LocaleDirTest::SetUp();
    WritePackFile("en", "common.json", R"({"lang.pack.label":"English"})");
    WritePackFile("en", "public/footer.json", R"({"footer_link_help":"Help","footer_link_terms":"Terms"})");
    WritePackFile("zh-cn", "common.json", R"({"lang.pack.label":"简体中文"})");
    WritePackFile("zh-cn", "public/footer.json", R"({"footer_link_help":"帮助"})");
    LoadOrFail();
    // The fallback language may be either of the two, so tests use these members instead of naming
    // a language where the difference matters.
    fallback_ = FallbackLocale();
    other_ = fallback_ == "en" ? "zh-cn" : "en";
    SetProjectRoot(root_);
    // The page list and navigation are cached in the process, so they are dropped once the root
    // points to the new folder; otherwise data from an earlier root could be served.
    ResetSitePagesCacheForTesting();
  }
  void TearDown() override {
    // Teardown runs in the reverse order of setup: cache, project root, then the base fixture's
    // own cleanup.
    ResetSitePagesCacheForTesting();
    SetProjectRoot("");
    LocaleDirTest::TearDown();
  }
  // Writes a page's packaged texts, the layer that an overlay saved by an administrator replaces.
  void Packaged(const std::string& code, const std::string& stem, const std::string& title, const std::string& body) {
    WritePackFile(code, "public/" + stem + ".json",
                  json::Dump({{"page.title", title}, {"page.body", body}}));
  }
  // Returns a marker instead of failing, so a missing file shows up as a readable mismatch in the
  // comparison.
  std::string ReadRel(const std::string& rel) {
    Result<std::string> r = ReadWholeFile(root_ + "/" + rel);
    return r.ok() ? *r : "<missing>";
  }

  std::string fallback_, other_;
};

TEST_F(PublicPagesTest, OverlayOverPackagedTextsWithTheFallbackLanguage) {
  Packaged(fallback_, "help", "Fallback help", "<p>fallback body</p>");
  Packaged(other_, "help", "Own help", "<p>own body</p>");
  Packaged(other_, "terms", "Own terms", "<p>own terms</p>");

  EXPECT_EQ(EffectivePublicPageContent(other_, "help")["page.title"], "Own help");
  // An empty overlay value still replaces a packaged one: only the title.
  ASSERT_TRUE(SavePublicPageOverlay(other_, "terms", {{"page.title", ""}, {"page.body", "<p>mine</p>"}}));
  // The blank title wins over "Own terms" because the body isn't blank; the fallback language
  // steps in only when both values are blank.
  PageTexts terms = EffectivePublicPageContent(other_, "terms");
  EXPECT_EQ(terms["page.title"], "");
  EXPECT_EQ(terms["page.body"], "<p>mine</p>");
  // Both values blank: the fallback language's texts show instead.
  ASSERT_TRUE(SavePublicPageOverlay(other_, "help", {{"page.title", " "}, {"page.body", ""}}));
  // An overlay with nothing but blanks still counts as configured, because its file exists.
  EXPECT_TRUE(PublicPageOverlayConfigured(other_, "help"));
  // The blank overlay also hides the packaged "Own help": the text comes from the fallback
  // language, not from the same language's pack.
  EXPECT_EQ(EffectivePublicPageContent(other_, "help")["page.title"], "Fallback help");
  // ... and in the fallback language itself the page is then empty.
  ASSERT_TRUE(SavePublicPageOverlay(fallback_, "help", {}));
  PageTexts empty = EffectivePublicPageContent(fallback_, "help");
  EXPECT_EQ(empty["page.title"], "");
  EXPECT_EQ(empty["page.body"], "");
  // Reset brings the packaged texts back; deleting twice is fine.
  ASSERT_TRUE(DeletePublicPageOverlay(fallback_, "help"));
  ASSERT_TRUE(DeletePublicPageOverlay(fallback_, "help"));
  EXPECT_FALSE(PublicPageOverlayConfigured(fallback_, "help"));
  EXPECT_EQ(EffectivePublicPageContent(fallback_, "help")["page.title"], "Fallback help");
  // An unknown stem gives no keys at all, unlike the emptied page above, which this test reads as
  // two blank values.
  EXPECT_TRUE(EffectivePublicPageContent(fallback_, "nope").empty());
}

TEST_F(PublicPagesTest, OverlayFileFormAndDamagedFiles) {
  // One save covers several rules: the stem and title are trimmed, the script and the click
  // handler are removed from the body, and the unknown key is not stored.
  ASSERT_TRUE(SavePublicPageOverlay(fallback_, " about ", {{"page.title", " A & B "},
                                                          {"page.body", "<script>x()</script><p onclick=\"y()\">Hi</p>"},
                                                          {"other", "dropped"}}));
  EXPECT_EQ(ReadRel(PublicPageOverlayPath(fallback_, "about")),
            "{\n  \"page.body\": \"\\u003cp\\u003eHi\\u003c/p\\u003e\",\n  \"page.title\": \"A \\u0026 B\"\n}");
  // The mask keeps only the read, write and execute bits, so that special mode bits can't affect
  // the comparison.
  EXPECT_EQ(fs::status(root_ + "/" + PublicPageOverlayPath(fallback_, "about")).permissions() & fs::perms::all,
            fs::perms(0644));
  // A byte-order mark is skipped in an overlay; damaged files read as empty.
  WriteFile(root_ + "/" + PublicPageOverlayPath(fallback_, "contact"), "\xEF\xBB\xBF{\"page.title\":\"BOM\"}");
  EXPECT_EQ(ReadPublicPageOverlayFile(fallback_, "contact")["page.title"], "BOM");
  // Four kinds of damage: cut-off JSON, an array instead of an object, a value that isn't text,
  // and a bare null. A single bad value discards the whole overlay.
  for (const char* bad : {"{\"page.title\":", "[1]", "{\"page.title\":3}", "null"}) {
    WriteFile(root_ + "/" + PublicPageOverlayPath(fallback_, "contact"), bad);
    EXPECT_TRUE(ReadPublicPageOverlayFile(fallback_, "contact").empty()) << bad;
  }
  WritePackFile(fallback_, "public/privacy.json", "\xEF\xBB\xBF{\"page.title\":\"x\"}");
  // Packaged files are read more strictly than overlays: the same byte-order mark makes the page's
  // texts come back empty.
  EXPECT_TRUE(LoadPublicPageLanguageFile(fallback_, "privacy").empty());
}

TEST_F(PublicPagesTest, OverlayLimitsAndRefusals) {
  // This is 120 characters but 121 bytes in UTF-8, so accepting it shows that the title limit
  // counts characters.
  const std::string t120 = std::string(119, 'x') + "é";
  EXPECT_TRUE(SavePublicPageOverlay(fallback_, "help", {{"page.title", t120}}));
  EXPECT_EQ(SavePublicPageOverlay(fallback_, "help", {{"page.title", t120 + "x"}}).error().message, "title too long");
  // The body is measured after cleaning.
  const std::string script = "<script>" + std::string(40000, 'x') + "</script>";
  // The raw body is over 40000 characters, but only the short paragraph is left after cleaning, so
  // it passes.
  EXPECT_TRUE(SavePublicPageOverlay(fallback_, "help", {{"page.body", script + "<p>ok</p>"}}));
  EXPECT_EQ(SavePublicPageOverlay(fallback_, "help", {{"page.body", std::string(32001, 'x')}}).error().message,
            "body too long");
  // Overlay stems are matched by case, so "Help" is refused, whereas custom page stems are
  // lowercased first.
  EXPECT_EQ(SavePublicPageOverlay(fallback_, "Help", {}).error().message, "invalid public page stem");
  EXPECT_EQ(SavePublicPageOverlay(fallback_, "../x", {}).error().message, "invalid public page stem");
  EXPECT_EQ(SavePublicPageOverlay("xx-yy", "help", {}).error().message, "invalid language folder");
  EXPECT_EQ(DeletePublicPageOverlay(fallback_, "nope").error().message, "invalid public page stem");
}

TEST_F(PublicPagesTest, StripHTMLToPlain) {
  // Tags vanish without leaving a space, so "one" and "two" run together; existing white space
  // shrinks to single spaces. Entities are not decoded, and an unclosed "<" drops the rest of the
  // text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"<p>one</p><p>two</p>", "onetwo"},
      {"  <h1>A</h1>\n <p>b \t c</p> ", "A b c"},
      {"a &amp; b", "a &amp; b"},
      {"x<y", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripHTMLToPlain(in), want) << in;
}

TEST_F(PublicPagesTest, CustomStemRules) {
  // Trimming and lowercasing come first, which is why "ADMIN" is refused as reserved and not for
  // its letters. The length limit is 32, and a single letter is too short for the pattern.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "page stem is required"},
      {"   ", "page stem is required"},
      {std::string(33, 'a'), "page stem too long"},
      {"a", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"1ab", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"a_b", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"robots.txt", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"help", "page stem is reserved"},
      {"ADMIN", "page stem is reserved"},
      {" Sitemap ", ""},
      {std::string(32, 'a'), ""},
      {" Promo-1 ", ""},
  };
  for (const auto& [stem, want] : cases) {
    Status st = ValidateCustomPublicPageStem(stem);
    EXPECT_EQ(st ? std::string() : st.error().message, want) << stem;
  }
}

TEST_F(PublicPagesTest, CreateAndDeleteCustomPages) {
  // A blank label falls back to the cleaned stem, so " Promo-1 " becomes "promo-1" as stem, label
  // and page title.
  ASSERT_TRUE(CreateCustomPublicPage(" Promo-1 ", "", other_));
  EXPECT_TRUE(IsCustomPublicPageStem("PROMO-1"));
  EXPECT_EQ(CustomPublicPageLabel("promo-1"), "promo-1");
  EXPECT_EQ(PublicPagePathForStem("promo-1"), "/promo-1");
  EXPECT_EQ(EffectivePublicPageContent(other_, "promo-1")["page.title"], "promo-1");
  std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
  ASSERT_EQ(items.size(), 1u);
  // The built-in pages take the sort values 10 to 50, so the first custom page gets 60.
  EXPECT_EQ(items[0].sort, 60);
  EXPECT_EQ(ReadRel("cache/site_pages_custom.json"),
            "{\n  \"items\": [\n    {\n      \"stem\": \"promo-1\",\n      \"label\": \"promo-1\",\n      \"sort\": 60\n"
            "    }\n  ]\n}");
  EXPECT_EQ(CreateCustomPublicPage("promo-1", "x", "").error().message, "page stem already exists");
  // A refused create must leave nothing behind: the same stem succeeds right after, with a label
  // of exactly 64 characters.
  EXPECT_EQ(CreateCustomPublicPage("other", std::string(65, 'l'), "").error().message, "label too long");
  ASSERT_TRUE(CreateCustomPublicPage("other", std::string(64, 'l'), ""));
  EXPECT_EQ(AllEditablePublicPageStems(),
            (std::vector<std::string>{"help", "terms", "privacy", "contact", "about", "promo-1", "other"}));
  // The navigation got an item per page, after the built-in pages.
  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  // Five built-in pages and the two just created.
  ASSERT_EQ(nav.size(), 7u);
  EXPECT_EQ(nav[5].stem, "promo-1");
  EXPECT_EQ(nav[6].url, "/other");
  EXPECT_EQ(nav[6].sort, 70);

  ASSERT_TRUE(DeleteCustomPublicPage(" PROMO-1"));
  EXPECT_FALSE(IsCustomPublicPageStem("promo-1"));
  // Deleting a page also removes its overlay, so a later page with the same stem doesn't inherit
  // old texts.
  EXPECT_FALSE(fs::exists(root_ + "/" + PublicPageOverlayPath(other_, "promo-1")));
  EXPECT_EQ(LoadSitePagesNav().size(), 6u);
  // A second delete is an error here, unlike deleting an overlay, which may be repeated.
  EXPECT_EQ(DeleteCustomPublicPage("promo-1").error().message, "not a custom page");
  EXPECT_EQ(DeleteCustomPublicPage("help").error().message, "not a custom page");

  // The list survives a restart.
  ResetSitePagesCacheForTesting();
  // The cleared cache forces the list to be read from disk, which stands in for a restart.
  EXPECT_EQ(AllEditablePublicPageStems().back(), "other");
}

// Each create reads the list, adds an entry and writes it back. Without one lock around those
// steps, two threads could start from the same list and one page would be lost.
TEST_F(PublicPagesTest, TheTwentyFirstPageIsRefusedAndConcurrentCreatesAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([i] { EXPECT_TRUE(CreateCustomPublicPage("page-" + std::to_string(i), "", "")); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(LoadSitePagesCustom().size(), 20u);
  // Twenty custom pages and the five built-in ones: the navigation must keep up with the list
  // under the same concurrency.
  EXPECT_EQ(LoadSitePagesNav().size(), 25u);
  EXPECT_EQ(CreateCustomPublicPage("page-x", "", "").error().message, "custom page limit reached");
  // "page-1" already exists, but the limit is checked before duplicates, so that message wins.
  EXPECT_EQ(CreateCustomPublicPage("page-1", "", "").error().message, "custom page limit reached");
  ResetSitePagesCacheForTesting();
  // Reading again from disk shows that the files, not just the cache, hold all the pages.
  EXPECT_EQ(LoadSitePagesCustom().size(), 20u);
  EXPECT_EQ(LoadSitePagesNav().size(), 25u);
}

TEST_F(PublicPagesTest, CustomListFileIsReadLeniently) {
  // The hand-written list has a byte-order mark, an untrimmed stem, a label of 70 characters, a
  // duplicate and a reserved stem. Bad entries are dropped one by one instead of rejecting the
  // file.
  WriteFile(root_ + "/cache/site_pages_custom.json",
            "\xEF\xBB\xBF{\"items\":[{\"stem\":\" Zed \",\"label\":\"" + std::string(70, 'l') +
                "\",\"sort\":200},{\"stem\":\"zed\",\"label\":\"dup\",\"sort\":1},{\"stem\":\"help\",\"sort\":5},"
                "{\"stem\":\"abc\",\"label\":\"A\",\"sort\":60}]}");
  std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].stem, "abc");
  // The first "zed" wins: the duplicate would have brought sort 1 and come before "abc".
  EXPECT_EQ(items[1].stem, "zed");
  EXPECT_EQ(items[1].label, std::string(64, 'l'));
  ASSERT_TRUE(CreateCustomPublicPage("new", "", ""));
  // A new page goes 10 after the highest sort in use, so 200 gives 210; it is not based on the
  // number of pages.
  EXPECT_EQ(LoadSitePagesCustom().back().sort, 210);
}

TEST_F(PublicPagesTest, NavigationAddressRule) {
  // An empty address becomes the page's own path. Spaces are trimmed and letter case is ignored
  // when the scheme is judged, but an accepted address keeps its case. An address starting with
  // "//" passes, although it leads to another host.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "/help", ""},
      {" JavaScript:alert(1)", "", "unsafe url scheme"},
      {"data:text/html,x", "", "unsafe url scheme"},
      {"VBScript:x", "", "unsafe url scheme"},
      {"https://", "", "invalid external url"},
      {" https://example.com/a ", "https://example.com/a", ""},
      {"HTTP://Example.com", "HTTP://Example.com", ""},
      {"/a/../b", "", "url path traversal denied"},
      {"/a b", "", "invalid url characters"},
      {"/a\"b", "", "invalid url characters"},
      {"//cdn.example.com/x", "//cdn.example.com/x", ""},
      {"mailto:x@example.com", "", "url must start with / or http(s)://"},
  };
  for (const auto& [url, want, error] : cases) {
    Result<std::string> got = NormalizeSitePageNavURL(url, "help");
    EXPECT_EQ(got.ok() ? std::string() : got.error().message, error) << url;
    if (got.ok()) {
      EXPECT_EQ(*got, want) << url;
    }
  }
}

TEST_F(PublicPagesTest, SavingAndResolvingTheNavigation) {
  // Defaults: the built-in pages in order, labels from the request's language.
  {
    ScopedRequestLocale en("en");
    std::vector<FooterNavLink> links = ResolveFooterNavLinks();
    ASSERT_EQ(links.size(), 5u);
    EXPECT_EQ(links[0].label, "Help");
    EXPECT_EQ(links[1].label, "Terms");
    // Neither language pack has a label for this page, so the stem itself is shown.
    EXPECT_EQ(links[2].label, "privacy");  // no translation: the stem
    EXPECT_EQ(links[4].url, "/about");
  }
  // The list leaves out terms and privacy, and names help twice, to show how a save completes and
  // merges what it is given.
  std::vector<SitePageNavItem> items = {
      {.stem = "nope", .enabled = true, .label = "", .url = "/x", .sort = 1},                     // no page: dropped
      {.stem = "help", .enabled = true, .label = "first", .url = "", .sort = 5},
      {.stem = "help", .enabled = true, .label = "Docs", .url = "https://docs.example.com", .sort = 90},
      {.stem = "contact", .enabled = true, .label = "", .url = "/contact", .sort = 0},
      {.stem = "about", .enabled = false, .label = "", .url = "", .sort = -1},
  };
  ASSERT_TRUE(SaveSitePagesNav(items));
  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  std::vector<std::string> order;
  for (const SitePageNavItem& i : nav) order.push_back(i.stem + ":" + std::to_string(i.sort));
  // The later help entry replaces the earlier one, so its sort is 90 and not 5. A sort of 0 means
  // unset and gives contact its default 40, while -1 is kept. The two pages left out come back
  // with their defaults of 20 and 30.
  EXPECT_EQ(order, (std::vector<std::string>{"about:-1", "terms:20", "privacy:30", "contact:40", "help:90"}));
  {
    ScopedRequestLocale zh("zh-cn");
    std::vector<FooterNavLink> links = ResolveFooterNavLinks();
    ASSERT_EQ(links.size(), 4u);  // about is disabled
    // A label set by hand wins over the language pack, which has its own Chinese text for help.
    EXPECT_EQ(links.back().label, "Docs");
    EXPECT_TRUE(links.back().external);
    EXPECT_FALSE(links[0].external);
  }
  // A refused item leaves the file and the cache as they were.
  const std::string before = ReadRel("cache/site_pages_nav.json");
  items[2].url = " JavaScript:alert(1)";
  EXPECT_EQ(SaveSitePagesNav(items).error().message, "unsafe url scheme");
  // The address is made valid again so that the label is the only reason left for a refusal.
  items[2].url = "/ok";
  items[2].label = std::string(65, 'l');
  EXPECT_EQ(SaveSitePagesNav(items).error().message, "label too long");
  EXPECT_EQ(ReadRel("cache/site_pages_nav.json"), before);
  // The cached copy is checked too, because a save that updated memory before validating would
  // leave it out of step with the file.
  EXPECT_EQ(LoadSitePagesNav().back().label, "Docs");
  // A hand-edited file with one bad item gives the defaults whole.
  WriteFile(root_ + "/cache/site_pages_nav.json",
            R"({"items":[{"stem":"help","enabled":true,"label":"x","url":"javascript:x","sort":1}]})");
  // The file was changed behind the cache, so without this reset the earlier navigation would
  // still be served.
  ResetSitePagesCacheForTesting();
  // The file's label "x" and sort 1 are both gone, so nothing of the bad entry is kept, not even
  // its valid fields.
  EXPECT_EQ(LoadSitePagesNav().front().label, "");
  EXPECT_EQ(LoadSitePagesNav().front().sort, 10);
}

}  // namespace
}  // namespace quendal
