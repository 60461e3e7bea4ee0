// The site pages and APIs behind a real server, logged in through the real
// login session. The pages render from a template set of this test whose
// user/sites.html and user/embed.html show the page data as JSON, so the
// tests read what a page was given.
#include "handlers/owner/sites.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "handlers/page_data_templates.h"
#include "handlers/served_router.h"
#include "platform/http/router.h"
#include "services/chat_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/pages/templates.h"
#include "services/sites/widget_cache.h"
#include "support/raw_http.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::En;
using testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Form = std::vector<std::pair<std::string, std::string>>;

// Parses without exceptions and reports unreadable text as a test failure that includes the text
// itself.
json Parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// The Set-Cookie values of an answer for the flash cookie (the login
// cookies, re-sent on every request, left out).
std::vector<std::string> FlashCookies(const RawResponse& r) {
  std::vector<std::string> out;
  for (const std::string& c : r.HeaderValues("Set-Cookie")) {
    if (c.starts_with("qd_site_err=")) out.push_back(c);
  }
  return out;
}

// The complete body of a refusal. Tests compare it for equality, so an additional field in an
// error answer would also fail them.
json Msg(const std::string& message) { return json{{"message", message}, {"success", false}}; }

// Requests go over a real connection with the cookies of alice, of bob or of nobody. Answers are
// checked in three places: the JSON body, the data that a page template was given, and the rows in
// the database.
class SitesTest : public testing::ChatDbTest {
 protected:
  // Stops early when the base skipped or failed. Otherwise templates and routes come before the
  // start of the server, and the users before their logins, since a login needs the user's id.
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The sites template prints SitesJSON a second time in a script element of its own, which lets
    // a test check that the value is also valid as bare script content. The embed template adds
    // the title.
    testing::WritePageDataTemplates(
        fs::path(config_.dir()) / "templates",
        {{"user/sites.html", std::string(testing::kPageDataScript) + "<script>{{ Data.SitesJSON }}</script>"},
         {"user/embed.html", std::string(testing::kPageDataScript) + "<title>{{ Title }}</title>"}});
    ASSERT_TRUE(RegisterSiteRoutes(served_.router).ok());
    ASSERT_TRUE(served_.Start());

    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    alice_cookies_ = served_.Login(alice_, "alice");
    bob_cookies_ = served_.Login(bob_, "bob");
  }

  void TearDown() override {
    // Handlers read the templates and the database, so the server has to be down before either
    // goes away.
    served_.Stop();
    ResetTemplatesForTesting();
    ChatDbTest::TearDown();
  }

  // Without cookies the request is anonymous.
  RawResponse Get(const std::string& target, const std::string& cookies = "") {
    return served_.Send("GET", target, cookies);
  }
  RawResponse Post(const std::string& target, const Form& form, const std::string& cookies, Headers headers = {}) {
    return served_.Send("POST", target, cookies, testing::EncodeForm(form), std::move(headers));
  }

  // The page data of a rendered test page.
  static json PageData(const RawResponse& r) {
    // A page that was not rendered has no data to parse, so the status and the body are reported
    // and a null value is returned in their place.
    if (r.status != 200) {
      ADD_FAILURE() << r.status << " " << r.body;
      return json();
    }
    return testing::PageDataOf(r.body);
  }

  // A site of alice created through the API; its payload.
  json CreateViaAPI(const Form& form, const std::string& cookies = "") {
    // Empty cookies mean alice, unlike in Get, where they mean no login.
    RawResponse r = Post("/api/user/sites", form, cookies.empty() ? alice_cookies_ : cookies);
    EXPECT_EQ(r.status, 200) << r.body;
    json answer = Parse(r.body);
    // An answer without data gives null, so the failure reported above is not buried under a parse
    // error.
    return answer.contains("data") ? answer["data"]["site"] : json();
  }

  // Routes address a site by this encoded reference and not by its database id.
  static std::string Ref(int64_t id) { return EncodeSiteRef(id).value(); }

  testing::ServedRouter served_{"application/x-www-form-urlencoded"};
  int64_t alice_ = 0, bob_ = 0;
  std::string alice_cookies_, bob_cookies_;
};

TEST_F(SitesTest, WithoutALoginPagesRedirectAndAPIsAnswer401) {
  // An active site is needed so that the routes name something real: a 401 must come from the
  // absent login and not from an unknown reference.
  const std::string ref = Ref(AddSite(alice_, "sk_quendal_anon0000000000000000000"));
  for (const char* page : {"/user", "/user/", "/user/sites", "/user/sites/add"}) {
    RawResponse r = Get(page);
    EXPECT_EQ(r.status, 302) << page;
    EXPECT_TRUE(r.Header("Location").starts_with("/login?redirect=")) << page << " " << r.Header("Location");
  }
  EXPECT_EQ(Get("/user/sites/" + ref + "/embed").status, 302);
  const std::vector<std::pair<std::string, std::string>> apis = {
      {"GET", "/api/user/sites/" + ref},
      {"GET", "/api/user/sites/" + ref + "/embed"},
      {"POST", "/api/user/sites"},
      {"POST", "/api/user/sites/" + ref},
      {"POST", "/api/user/sites/" + ref + "/delete"},
      {"POST", "/api/user/sites/" + ref + "/rotate-secret"},
  };
  // The POST body holds a valid name, so a create or update that got past the login check would
  // actually go through and be visible below.
  for (const auto& [method, target] : apis) {
    RawResponse r = served_.Send(method, target, "", method == "POST" ? "name=x" : "");
    EXPECT_EQ(r.status, 401) << method << " " << target;
  }
  // Still one active site: nothing was created and the delete route did not work either.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites WHERE status = 1"), 1);
}

// Includes paths that no page answers, such as /user/nothing/here and /user/sites/ with its
// trailing slash: for a logged-in user they lead to the dashboard and not to a 404.
TEST_F(SitesTest, TheConsoleEntryAndUnknownPagesLeadToTheDashboard) {
  for (const char* page : {"/user", "/user/", "/user/nothing/here", "/user/sites/"}) {
    RawResponse r = Get(page, alice_cookies_);
    EXPECT_EQ(r.status, 302) << page;
    EXPECT_EQ(r.Header("Location"), "/user/dashboard") << page;
  }
}

TEST_F(SitesTest, APageFormCreateLandsOnTheNewSitesEmbedPage) {
  RawResponse r = Post("/user/sites/add", {{"name", "Shop"}, {"widget_title", "Hello"}}, alice_cookies_);
  ASSERT_EQ(r.status, 302) << r.body;
  const std::optional<DbRow> row = db_->Row("SELECT * FROM qd_sites WHERE user_id = ?", {alice_});
  ASSERT_TRUE(row.has_value());
  const std::string ref = Ref(RowInt(*row, "id"));
  // The reference is computed from the stored row, so this also proves that the redirect leads to
  // the site just created.
  EXPECT_EQ(r.Header("Location"), "/user/sites/" + ref + "/embed?ok=1");
  EXPECT_TRUE(FlashCookies(r).empty());

  // Follows the redirect by hand, with the ok=1 that the create handler put there.
  const json page = PageData(Get(r.Header("Location"), alice_cookies_));
  EXPECT_EQ(page["Ok"], true);
  EXPECT_EQ(page["ActiveNav"], "sites");
  // Equality on the whole object: the embed page's Site holds these four fields and nothing more,
  // with the secret handed over separately as SiteSecret.
  EXPECT_EQ(page["Site"], (json{{"id", RowInt(*row, "id")},
                                {"site_ref", ref},
                                {"name", "Shop"},
                                {"site_key", RowText(*row, "site_key")}}));
  EXPECT_EQ(page["SiteSecret"], RowText(*row, "site_secret"));
  EXPECT_EQ(page["IdentityVerify"], "required");
  // The form gave no position, so the snippet has to carry the default of 20 pixels on both sides.
  // The match includes line breaks and indentation, so a change in the snippet's layout shows up
  // here.
  EXPECT_NE(page["EmbedCode"].get<std::string>().find("  right: \"20px\",\n  bottom: \"20px\"\n"), std::string::npos);
  EXPECT_TRUE(page["PreviewURL"].get<std::string>().ends_with("/static/widget/demo.html?site=" +
                                                               RowText(*row, "site_key")));
  for (const char* key : {"IdentitySnippet", "IdentityPHP", "IdentityNode"}) {
    EXPECT_FALSE(page[key].get<std::string>().empty()) << key;
  }

  // The embed page and its API hand out the same data; only ok=1 sets Ok.
  const json api = Parse(Get("/api/user/sites/" + ref + "/embed", alice_cookies_).body)["data"];
  EXPECT_EQ(api["site_secret"], page["SiteSecret"]);
  EXPECT_EQ(api["embed_code"], page["EmbedCode"]);
  EXPECT_EQ(api["preview_url"], page["PreviewURL"]);
  EXPECT_EQ(api["identity_php"], page["IdentityPHP"]);
  EXPECT_EQ(api["identity_node"], page["IdentityNode"]);
  EXPECT_EQ(api["identity_snippet"], page["IdentitySnippet"]);
  EXPECT_EQ(api["site_name"], "Shop");
  EXPECT_EQ(api["site_ref"], ref);
  // The value has to be exactly 1: "0", "true" and "11" do not count. Surrounding blanks are
  // dropped, so the encoded " 1 " after the loop is accepted.
  for (const char* ok : {"", "?ok=0", "?ok=true", "?ok=11"}) {
    EXPECT_EQ(PageData(Get("/user/sites/" + ref + "/embed" + ok, alice_cookies_))["Ok"], false) << ok;
  }
  EXPECT_EQ(PageData(Get("/user/sites/" + ref + "/embed?ok=%201%20", alice_cookies_))["Ok"], true);
}

TEST_F(SitesTest, TheEmbedPageRewritesAMissingWidgetCache) {
  const std::string key = "sk_quendal_embedcache0000000000000";
  const std::string ref = Ref(AddSite(alice_, key));
  // AddSite writes the row directly and no cache file comes with it. That is the starting point
  // the test needs: a site in the database without its widget files.
  ASSERT_FALSE(fs::exists(SiteCachePath(key, ".js")));
  ASSERT_EQ(Get("/user/sites/" + ref + "/embed", alice_cookies_).status, 200);
  EXPECT_TRUE(fs::exists(SiteCachePath(key, ".js")));
  EXPECT_TRUE(LoadSiteWidgetCache(key).has_value());
  ASSERT_TRUE(DeleteSiteWidgetCache(key).ok());
  // The API repairs the cache as the page does. The page was checked by the .js file, this route
  // by the .json file.
  ASSERT_EQ(Get("/api/user/sites/" + ref + "/embed", alice_cookies_).status, 200);
  EXPECT_TRUE(fs::exists(SiteCachePath(key, ".json")));
}

// A plain form cannot show an error in its own answer, so the refusal takes three steps: a
// redirect with err=1, a short-lived cookie naming the message, and the sites page that shows the
// text and deletes the cookie.
TEST_F(SitesTest, APageFormFailureRedirectsWithErrAndFlashesTheRefusalOnce) {
  // The name consists of markup alone. Nothing is left of it as a name, so it is refused like an
  // empty one.
  RawResponse r = Post("/user/sites/add", {{"name", "<i></i>"}}, alice_cookies_);
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/user/sites/add?err=1");
  const std::vector<std::string> set = FlashCookies(r);
  ASSERT_EQ(set.size(), 1u);
  // The cookie carries a message key without its "handlers." prefix, not the text. It lives for 60
  // seconds, is limited to /user and cannot be read by scripts.
  EXPECT_EQ(set[0], "qd_site_err=sites.name_required; Path=/user; Max-Age=60; HttpOnly; SameSite=Lax");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites"), 0);

  // The editor addresses pass err=1 on; without it they are the plain ones.
  EXPECT_EQ(Get("/user/sites/add?err=1", alice_cookies_).Header("Location"), "/user/sites?action=add&err=1");
  EXPECT_EQ(Get("/user/sites/add", alice_cookies_).Header("Location"), "/user/sites?action=add");

  // The test client does not keep cookies between requests, so the flash cookie is appended to the
  // login cookies by hand.
  const std::string flash = alice_cookies_ + "; qd_site_err=sites.name_required";
  RawResponse shown = Get("/user/sites?action=add&err=1", flash);
  EXPECT_EQ(PageData(shown)["Error"], En("handlers.sites.name_required"));
  // Max-Age=0 makes the browser drop the cookie, which is why a reload does not show the error
  // again. The path has to match the one it was set with, or the browser would keep the original.
  EXPECT_EQ(FlashCookies(shown),
            std::vector<std::string>{"qd_site_err=; Path=/user; Max-Age=0; HttpOnly; SameSite=Lax"});

  // Without err=1, or with a value that is no known key, nothing is shown.
  EXPECT_EQ(PageData(Get("/user/sites", flash))["Error"], "");
  // The cookie comes from the browser and can hold anything. Its value is looked up among known
  // keys and not printed, so markup in it does not reach the page.
  RawResponse unknown = Get("/user/sites?err=1", alice_cookies_ + "; qd_site_err=%3Cb%3Ehi");
  EXPECT_EQ(PageData(unknown)["Error"], "");
  EXPECT_TRUE(FlashCookies(unknown).empty());
  // A value shaped like a message key is not enough either; it has to be one of the keys these
  // forms use.
  EXPECT_EQ(PageData(Get("/user/sites?err=1", alice_cookies_ + "; qd_site_err=stats.not_set"))["Error"], "");

  // The quota's refusal travels the same way.
  db_->Exec("UPDATE qd_users SET max_sites = 1 WHERE id = " + std::to_string(alice_));
  // The quota was just set to 1 and this row uses it up, so the next create must fail on the limit
  // and not on its fields.
  AddSite(alice_, "sk_quendal_flashlimit0000000000000");
  RawResponse limit = Post("/user/sites/add", {{"name", "Second"}}, alice_cookies_);
  EXPECT_EQ(limit.Header("Location"), "/user/sites/add?err=1");
  ASSERT_EQ(FlashCookies(limit).size(), 1u);
  EXPECT_TRUE(FlashCookies(limit)[0].starts_with("qd_site_err=sites.limit;"));
  EXPECT_EQ(PageData(Get("/user/sites?err=1", alice_cookies_ + "; qd_site_err=sites.limit"))["Error"],
            En("handlers.sites.limit"));
}

TEST_F(SitesTest, PageFormEditsRedirectToTheListOrBackToTheEditor) {
  const int64_t site = AddSite(alice_, "sk_quendal_pageedit00000000000000");
  const std::string ref = Ref(site);
  // The edit address has no page of its own: it redirects to the list, which opens the editor for
  // the reference given in edit=.
  EXPECT_EQ(Get("/user/sites/" + ref + "/edit", alice_cookies_).Header("Location"), "/user/sites?edit=" + ref);
  EXPECT_EQ(Get("/user/sites/" + ref + "/edit?err=1", alice_cookies_).Header("Location"),
            "/user/sites?edit=" + ref + "&err=1");

  RawResponse ok = Post("/user/sites/" + ref + "/edit", {{"name", "Renamed"}}, alice_cookies_);
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.Header("Location"), "/user/sites");
  EXPECT_EQ(RowText(*db_->Row("SELECT name FROM qd_sites WHERE id = ?", {site}), "name"), "Renamed");

  // The name is valid but the button text has 21 characters and is too long. One bad field refuses
  // the whole form, so the name must still be "Renamed" afterwards.
  RawResponse bad =
      Post("/user/sites/" + ref + "/edit", {{"name", "X"}, {"send_button_value", std::string(21, 's')}}, alice_cookies_);
  EXPECT_EQ(bad.Header("Location"), "/user/sites/" + ref + "/edit?err=1");
  ASSERT_EQ(FlashCookies(bad).size(), 1u);
  EXPECT_TRUE(FlashCookies(bad)[0].starts_with("qd_site_err=sites.send_too_long;"));
  EXPECT_EQ(RowText(*db_->Row("SELECT name FROM qd_sites WHERE id = ?", {site}), "name"), "Renamed");
}

// Two signs turn a page form into an AJAX call: the request header, used for the create, and a
// form field _ajax=1, used for the edit.
TEST_F(SitesTest, AjaxPageFormsAnswerJSON) {
  const Headers ajax = {{"X-Requested-With", "XMLHttpRequest"}};
  RawResponse created = Post("/user/sites/add", {{"name", "Ajax shop"}}, alice_cookies_, ajax);
  ASSERT_EQ(created.status, 200) << created.body;
  const json answer = Parse(created.body);
  EXPECT_EQ(answer["success"], true);
  // The page route sends an empty message on success, while the API route for the same create
  // sends a text.
  EXPECT_EQ(answer["data"]["message"], "");
  EXPECT_EQ(answer["data"]["site"]["name"], "Ajax shop");
  const std::string ref = answer["data"]["site"]["site_ref"];

  RawResponse refused = Post("/user/sites/" + ref + "/edit", {{"name", ""}, {"_ajax", "1"}}, alice_cookies_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Parse(refused.body), Msg(En("handlers.sites.name_required")));
  // The refusal is already in the answer; a flash cookie on top would show it again on the next
  // page with err=1.
  EXPECT_TRUE(FlashCookies(refused).empty());
}

TEST_F(SitesTest, TheSaveAPICreatesAndUpdatesFromTheForm) {
  RawResponse created = Post("/api/user/sites",
                             {{"name", "API shop"},
                              {"allowed_domains", "a.com\r\n\r\n  b.com "},
                              {"widget_locale", "en"},
                              {"position_side", "left"}},
                             alice_cookies_);
  ASSERT_EQ(created.status, 200) << created.body;
  const json answer = Parse(created.body);
  EXPECT_EQ(answer["data"]["message"], En("handlers.sites.created"));
  const json site = answer["data"]["site"];
  // The input has Windows line ends, an empty line and blanks around the second name. Lines are
  // trimmed and empty ones dropped; the payload joins the rest with a plain newline, while the
  // column stores them as a JSON array.
  EXPECT_EQ(site["allowed_domains"], "a.com\nb.com");
  EXPECT_EQ(site["widget_locale"], "en");
  EXPECT_EQ(site["position_side"], "left");
  EXPECT_EQ(site["session_count"], 0);
  // The payload is a map: its keys come out sorted on the wire.
  const nlohmann::ordered_json wire = nlohmann::ordered_json::parse(created.body);
  std::vector<std::string> keys;
  for (const auto& item : wire["data"]["site"].items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << created.body;
  const std::string ref = site["site_ref"];
  const int64_t id = site["id"];
  EXPECT_EQ(RowText(*db_->Row("SELECT allowed_domains FROM qd_sites WHERE id = ?", {id}), "allowed_domains"),
            R"(["a.com","b.com"])");

  // An update without locale and side falls back to "auto" and "right".
  RawResponse updated = Post("/api/user/sites/" + ref, {{"name", "API shop 2"}}, alice_cookies_);
  ASSERT_EQ(updated.status, 200) << updated.body;
  const json after = Parse(updated.body)["data"];
  EXPECT_EQ(after["message"], En("handlers.sites.updated"));
  // An update replaces the settings and does not merge them: fields absent from the form return to
  // their defaults, so "en" and "left" are gone and the domain list is empty.
  EXPECT_EQ(after["site"]["widget_locale"], "auto");
  EXPECT_EQ(after["site"]["position_side"], "right");
  EXPECT_EQ(after["site"]["allowed_domains"], "");

  struct Case {
    const char* name;
    Form form;
    std::string message;
  };
  // The lengths lie just past the limit or close to it: a title of 51 characters and a launcher
  // text of five letters. Each case has one wrong field, so the message can be tied to it.
  const std::vector<Case> refusals = {
      {"no name", {{"widget_title", "T"}}, En("handlers.sites.name_required")},
      {"long title", {{"name", "N"}, {"widget_title", std::string(51, 't')}}, En("handlers.sites.title_too_long")},
      {"launcher text", {{"name", "N"}, {"launcher_button_type", "text"}, {"launcher_button_value", "abcde"}},
       En("handlers.sites.launcher_too_long")},
  };
  for (const Case& c : refusals) {
    RawResponse r = Post("/api/user/sites/" + ref, c.form, alice_cookies_);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(Parse(r.body), Msg(c.message)) << c.name;
  }
  // The type claims multipart but names no boundary and the body is empty, so there is no form to
  // read. That is a bad request, reported before any field is looked at.
  RawResponse unreadable = served_.Send("POST", "/api/user/sites", alice_cookies_, "",
                                {{"Content-Type", "multipart/form-data"}, {"Content-Length", "0"}});
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(Parse(unreadable.body), Msg(En("handlers.err_bad_request")));
  // Counts all rows: the one create succeeded, and neither the refusals nor the unreadable form
  // added another.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites"), 1);
}

// Every route must treat four cases alike: a site of another user, an own site that was deleted,
// text that is no reference, and a valid reference to an id without a row. Identical answers keep
// a caller from learning which sites exist.
TEST_F(SitesTest, ForeignAndDeletedSitesAreNotFoundOnEveryRoute) {
  const int64_t theirs = AddSite(bob_, "sk_quendal_bobs000000000000000000");
  const int64_t deleted = AddSite(alice_, "sk_quendal_deletedref0000000000000", "[]", "", 0);
  // The complete row is kept, so the comparison at the end notices a change in any column,
  // including the secret and the update time.
  const DbRow theirs_before = *db_->Row("SELECT * FROM qd_sites WHERE id = ?", {theirs});
  for (const std::string& ref : {Ref(theirs), Ref(deleted), std::string("not-a-ref"), Ref(987654)}) {
    SCOPED_TRACE(ref);
    for (const std::string& page : {"/user/sites/" + ref + "/edit", "/user/sites/" + ref + "/embed"}) {
      RawResponse r = Get(page, alice_cookies_);
      EXPECT_EQ(r.status, 404) << page;
      // Page routes answer in plain text, trailing newline included; the routes below answer JSON,
      // among them the delete under /user/sites, although its address looks like a page.
      EXPECT_EQ(r.body, "404 page not found\n") << page;
    }
    const std::vector<std::pair<std::string, std::string>> json_routes = {
        {"GET", "/api/user/sites/" + ref},
        {"GET", "/api/user/sites/" + ref + "/embed"},
        {"POST", "/api/user/sites/" + ref},
        {"POST", "/api/user/sites/" + ref + "/delete"},
        {"POST", "/user/sites/" + ref + "/delete"},
        {"POST", "/api/user/sites/" + ref + "/rotate-secret"},
    };
    for (const auto& [method, target] : json_routes) {
      // The name in the body is valid, so a handler that checked the form but not the owner would
      // rename the site to "Taken".
      RawResponse r = served_.Send(method, target, alice_cookies_, method == "POST" ? "name=Taken" : "");
      EXPECT_EQ(r.status, 404) << method << " " << target;
      EXPECT_EQ(Parse(r.body), Msg(En("handlers.sites.not_found"))) << method << " " << target;
    }
    // An AJAX edit uses a page address but has to report the refusal as JSON, so it is tested
    // apart from the plain page requests.
    RawResponse ajax = Post("/user/sites/" + ref + "/edit", {{"name", "Taken"}}, alice_cookies_,
                            {{"X-Requested-With", "XMLHttpRequest"}});
    EXPECT_EQ(ajax.status, 404);
    EXPECT_EQ(Parse(ajax.body), Msg(En("handlers.sites.not_found")));
  }
  EXPECT_EQ(*db_->Row("SELECT * FROM qd_sites WHERE id = ?", {theirs}), theirs_before);
  EXPECT_EQ(RowInt(*db_->Row("SELECT status FROM qd_sites WHERE id = ?", {deleted}), "status"), 0);
}

TEST_F(SitesTest, DeletingTwiceAnswersNotFoundTheSecondTime) {
  const json site = CreateViaAPI({{"name", "Short-lived"}});
  const std::string ref = site["site_ref"];
  const std::string key = site["site_key"];
  // Confirms that the widget can find the site before the delete. Otherwise the same lookup
  // failing afterwards would prove nothing.
  ASSERT_TRUE(LoadWidgetSiteRecord(db_->db(), key).has_value());

  RawResponse first = served_.Send("POST", "/user/sites/" + ref + "/delete", alice_cookies_);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Parse(first.body), (json{{"data", {{"message", En("handlers.sites.deleted")}}}, {"success", true}}));
  // Deleting also has to end the widget's access: neither the record by key nor the cached script
  // may remain.
  EXPECT_FALSE(LoadWidgetSiteRecord(db_->db(), key).has_value());
  EXPECT_FALSE(fs::exists(SiteCachePath(key, ".js")));

  // The second delete goes through the API address and not the page address, so it shows that both
  // work on the same state.
  RawResponse second = served_.Send("POST", "/api/user/sites/" + ref + "/delete", alice_cookies_);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(Parse(second.body), Msg(En("handlers.sites.not_found")));
}

TEST_F(SitesTest, TheAPIRefusesASixthSiteUntilOneIsDeleted) {
  // With 0 the default quota of 5 applies, whatever value the shared helper gave the user.
  db_->Exec("UPDATE qd_users SET max_sites = 0 WHERE id = " + std::to_string(alice_));
  std::vector<std::string> refs;
  for (int i = 1; i <= 5; ++i) refs.push_back(CreateViaAPI({{"name", "Shop " + std::to_string(i)}})["site_ref"]);

  RawResponse sixth = Post("/api/user/sites", {{"name", "Shop 6"}}, alice_cookies_);
  EXPECT_EQ(sixth.status, 400);
  EXPECT_EQ(Parse(sixth.body), Msg(En("handlers.sites.limit")));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites WHERE user_id = ?", {alice_}), 5);

  // Deletes the third of the five. Only active sites count towards the quota, so one place is free
  // again and the next create succeeds.
  ASSERT_EQ(served_.Send("POST", "/api/user/sites/" + refs[2] + "/delete", alice_cookies_).status, 200);
  EXPECT_EQ(CreateViaAPI({{"name", "Shop 6"}})["name"], "Shop 6");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites WHERE user_id = ? AND status = 1", {alice_}), 5);
}

TEST_F(SitesTest, ARotatedSecretIsWhatTheSiteAPIAndTheEmbedPageShow) {
  const json site = CreateViaAPI({{"name", "Rotating"}});
  const std::string ref = site["site_ref"];
  const std::string old_secret = site["site_secret"];

  RawResponse rotated = served_.Send("POST", "/api/user/sites/" + ref + "/rotate-secret", alice_cookies_);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const json data = Parse(rotated.body)["data"];
  EXPECT_EQ(data["site_ref"], ref);
  EXPECT_EQ(data["site_key"], site["site_key"]);
  EXPECT_EQ(data["message"], En("handlers.sites.rotated"));
  const std::string fresh = data["site_secret"];
  // The new secret has 32 characters and must differ from the one returned at creation.
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, old_secret);

  const json shown = Parse(Get("/api/user/sites/" + ref, alice_cookies_).body)["data"]["site"];
  EXPECT_EQ(shown["site_secret"], fresh);
  EXPECT_EQ(PageData(Get("/user/sites/" + ref + "/embed", alice_cookies_))["SiteSecret"], fresh);
  EXPECT_EQ(Parse(Get("/api/user/sites/" + ref + "/embed", alice_cookies_).body)["data"]["site_secret"], fresh);
  // The PHP sample contains the secret itself, so it has to be built from the current value; a
  // stale sample would sign with a secret that no longer matches.
  EXPECT_NE(PageData(Get("/user/sites/" + ref + "/embed", alice_cookies_))["IdentityPHP"].get<std::string>().find(
                fresh),
            std::string::npos);
}

TEST_F(SitesTest, TheSiteAPIShowsThePayloadWithItsSessionCount) {
  const int64_t site = AddSite(alice_, "sk_quendal_apiget0000000000000000", "[]", "");
  const int64_t visitor = AddVisitor(site, "tok-get");
  // One queued and one closed session: session_count includes both, unlike active_session_count on
  // the sites page.
  AddSession(site, visitor, 0);
  AddSession(site, visitor, 2);
  RawResponse r = Get("/api/user/sites/" + Ref(site), alice_cookies_);
  ASSERT_EQ(r.status, 200) << r.body;
  const json p = Parse(r.body)["data"]["site"];
  EXPECT_EQ(p["session_count"], 2);
  // The site has no widget settings, so these are the values the payload fills in: "20" for the
  // right offset, but an empty string for the panel's bottom offset, which has no default.
  EXPECT_EQ(p["position_right"], "20");
  EXPECT_EQ(p["position_panel_bottom"], "");
  // Without alert settings the list is not empty: it holds a single entry that says so and cannot
  // be clicked.
  EXPECT_EQ(p["notify_channels"],
            json::parse(R"([{"badge_class":"text-bg-light text-muted border","clickable":false,"label":"未配置"}])"));
  EXPECT_EQ(p["report_im_ready"], false);
}

TEST_F(SitesTest, TheSitesPageListsTheOwnersActiveSitesInTheirSafeForm) {
  db_->Exec("UPDATE qd_users SET max_sites = 0 WHERE id = " + std::to_string(alice_));
  const int64_t quiet = AddSite(alice_, "sk_quendal_pagequiet000000000000000");
  // The empty title must be replaced by the default text. The key in the settings is planted so
  // that the end of the test can search the page for it.
  const int64_t busy = AddSite(alice_, "sk_quendal_pagebusy0000000000000000", "[]",
                               R"({"widget_title":"","ai_api_key":"sk-hidden"})");
  // Adds alert credentials with recognisable texts and a sighting one minute ago, which makes this
  // the one connected site of the summary.
  db_->Exec("UPDATE qd_sites SET notify_config = '{\"dingtalk\":{\"webhook\":\"https://x/?access_token="
            "supersecrettoken\",\"secret\":\"signing\"}}', widget_last_seen_at = " +
            std::to_string(testing::Now() - 60) + " WHERE id = " + std::to_string(busy));
  // This deleted site and bob's site on the next line must be absent from both the list and the
  // summary.
  AddSite(alice_, "sk_quendal_pagegone0000000000000000", "[]", "", 0);
  AddSite(bob_, "sk_quendal_pagebob00000000000000000");
  AddSession(busy, AddVisitor(busy, "tok-page"), 0);

  // The blanks around the filter are encoded and get trimmed. The filter is just passed on to the
  // page: both sites are still in the data although one of them is not connected.
  RawResponse r = Get("/user/sites?ok=2&filter=%20connected%20", alice_cookies_);
  const json data = PageData(r);
  EXPECT_EQ(data["ActiveNav"], "sites");
  EXPECT_EQ(data["Ok"], "2");
  EXPECT_EQ(data["Filter"], "connected");
  EXPECT_EQ(data["MaxSites"], 5);
  EXPECT_EQ(data["Error"], "");
  EXPECT_EQ(data["Summary"], (json{{"total", 2}, {"connected_sites", 1}, {"not_connected_sites", 1}, {"active_sites", 1}}));

  ASSERT_EQ(data["Sites"].size(), 2u);
  const json& first = data["Sites"][0];
  EXPECT_EQ(first["id"], busy);
  EXPECT_EQ(first["site_ref"], Ref(busy));
  // Connected and with an open session gives "active". The other site has not been seen at all and
  // gets "not_connected".
  EXPECT_EQ(first["filter_state"], "active");
  EXPECT_EQ(first["widget_connected"], true);
  EXPECT_EQ(first["widget_title"], En("handlers.sites.default_widget_title"));
  EXPECT_EQ(first["session_count"], 1);
  EXPECT_EQ(first["active_session_count"], 1);
  EXPECT_EQ(first["today_session_count"], 0);  // the fixture's sessions date from 1970
  EXPECT_EQ(first["notify_channels"][0]["Channel"], "dingtalk");
  EXPECT_EQ(data["Sites"][1]["id"], quiet);
  EXPECT_EQ(data["Sites"][1]["filter_state"], "not_connected");
  // Sites is the reduced form of a row. None of these columns may appear in it, not even empty.
  for (const json& row : data["Sites"]) {
    for (const char* hidden : {"site_secret", "notify_config", "widget_config", "allowed_domains", "user_id"}) {
      EXPECT_FALSE(row.contains(hidden)) << hidden;
    }
  }
  EXPECT_EQ(data["Sites"].dump().find("supersecrettoken"), std::string::npos);

  // SitesJSON is the payload list, also as a script value of its own.
  ASSERT_TRUE(data["SitesJSON"].is_array());
  ASSERT_EQ(data["SitesJSON"].size(), 2u);
  // SitesJSON is the fuller form and does include the site's secret for its owner. Alert
  // credentials stay out of it and are represented by flags such as dingtalk_has_secret.
  EXPECT_EQ(data["SitesJSON"][0]["site_secret"], "secret-of-sk_quendal_pagebusy0000000000000000");
  EXPECT_EQ(data["SitesJSON"][0]["session_count"], 1);
  EXPECT_EQ(data["SitesJSON"][0]["dingtalk_has_secret"], true);
  const std::string page = r.body;
  EXPECT_EQ(page.find("supersecrettoken"), std::string::npos);
  EXPECT_EQ(page.find("signing"), std::string::npos);
  EXPECT_EQ(page.find("sk-hidden"), std::string::npos);
  // Searching from the first closing tag onward skips the page data and finds the second script
  // element, the one holding SitesJSON alone.
  const std::size_t second = page.find("<script>", page.find("</script>"));
  ASSERT_NE(second, std::string::npos);
  const std::size_t second_end = page.find("</script>", second);
  // The 8 is the length of "<script>", so the cut starts behind the opening tag and ends before
  // the closing one. What lies between has to parse as JSON and equal the list from the page data.
  EXPECT_EQ(Parse(page.substr(second + 8, second_end - second - 8)), data["SitesJSON"]);

  // An unknown or absent filter becomes "all". The comparison is case-sensitive, so "Active" is
  // unknown too.
  for (const auto& [query, want] : std::map<std::string, std::string>{
           {"", "all"}, {"?filter=active", "active"}, {"?filter=Active", "all"}, {"?filter=not_connected", "not_connected"}}) {
    EXPECT_EQ(PageData(Get("/user/sites" + query, alice_cookies_))["Filter"], want) << query;
  }
  EXPECT_EQ(PageData(Get("/user/sites", bob_cookies_))["Summary"]["total"], 1);
}

// A failed read must be told apart from an empty result: an empty list would look as if the sites
// were gone, and a 404 as if this one had been deleted.
TEST_F(SitesTest, ReadsThatFailAnswer500NotAnEmptyListOrNotFound) {
  const std::string ref = Ref(AddSite(alice_, "sk_quendal_readfail0000000000000000"));
  db_->Exec("DROP TABLE qd_sessions");  // the session counts cannot be read
  RawResponse list = Get("/user/sites", alice_cookies_);
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body.find("sk_quendal_readfail"), std::string::npos);
  RawResponse one = Get("/api/user/sites/" + ref, alice_cookies_);
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(Parse(one.body), Msg(En("handlers.err_system")));
}

// Calls the handlers directly, without the router, because each has to check the method itself and
// not rely on how its route was registered.
TEST_F(SitesTest, ChangingHandlersRefuseOtherMethods) {
  const std::string ref = Ref(AddSite(alice_, "sk_quendal_methods00000000000000000"));
  struct Case {
    void (*handler)(http::Request&, http::Response&, const RequestDeps&);
    const char* method;
  };
  for (const Case& c : {Case{HandleAPISiteSave, "PUT"}, Case{HandleAPISiteSave, "GET"},
                        Case{HandleAPISiteDelete, "GET"}, Case{HandleAPISiteRotateSecret, "DELETE"},
                        Case{HandleAPISiteEmbed, "POST"}}) {
    http::Request r = testing::MakeRequest(c.method, "/api/user/sites/" + ref, alice_cookies_);
    // The router normally fills in this value from the address; a direct call has to do it by
    // hand. With a valid reference and alice's cookies, the method is the one thing wrong.
    r.SetPathValue("ref", ref);
    http::Response w;
    c.handler(r, w, RequestDeps{.db = db_->db(), .hub = WSHub()});
    EXPECT_EQ(w.status, 405) << c.method;
    EXPECT_EQ(Parse(w.body), Msg("method not allowed")) << c.method;
  }
  // The site is still active and still the single one, so no handler acted before it refused the
  // method.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites WHERE status = 1"), 1);
}

TEST_F(SitesTest, FormRoutesCapTheirBodies) {
  for (const char* path : {"/user/sites/add", "/api/user/sites", "/api/user/sites/x", "/user/sites/x/edit"}) {
    // The limit is looked up by method and path, so "x" can stand in for a reference; no site is
    // loaded for this.
    EXPECT_EQ(served_.router.BodyLimit("POST", path), kSiteFormBodyBytes) << path;
  }
  // The message of 70000 letters takes the body over the limit, so the answer is 413. The name
  // alone would have been accepted, which makes the final count of 0 meaningful.
  RawResponse big = Post("/api/user/sites", {{"name", "Big"}, {"welcome_message", std::string(70000, 'w')}},
                         alice_cookies_);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites"), 0);
}

}  // namespace
}  // namespace quendal
