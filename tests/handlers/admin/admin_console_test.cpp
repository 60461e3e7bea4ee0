// The administrator's console behind a real server, the real login and the
// shipped templates and language packs: who may open each page, the user
// update's answers, the settings save's answers and what it leaves on disk,
// the announcement pages, and the attachment actions' redirects.
#include "handlers/admin/admin_console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "handlers/public/announcements.h"
#include "handlers/served_router.h"
#include "platform/http/url.h"
#include "services/visitors/visitor_events.h"
#include "services/admin/announcements.h"
#include "services/admin/announcements_table.h"
#include "services/admin/attachment_admin.h"
#include "services/admin/attachment_admin_testing.h"
#include "services/chat_test_env.h"
#include "services/pages/site_embed_store.h"
#include "services/pages/templates.h"
#include "support/failing_database.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::En;
using testing::EncodeForm;
using testing::RawResponse;
using testing::RepoRoot;

// Sent with a post, this makes the console answer in JSON. Without it the same post answers with a
// redirect, a plain text line or a page, so tests of both forms differ only in this header.
constexpr std::pair<const char*, const char*> kAjax = {"X-Requested-With", "XMLHttpRequest"};
// Chooses the Chinese pack for a single request; the expected texts then come from Zh() instead of
// En().
constexpr std::pair<const char*, const char*> kChinese = {"X-Test-Lang", "zh-cn"};

// T() reads the locale of the current request, and a test has none of its own, so a scoped one is
// set just for the lookup and ends with the call.
std::string Zh(std::string_view key) {
  ScopedRequestLocale locale("zh-cn");
  return T(key);
}

// Binary mode keeps line ends as they are, so two reads can be compared byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AdminConsolePageTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so it has
    // to be checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The announcement routes read and write this table, so it is made before any of them can be
    // called.
    db_->Exec(testing::kCreateAnnouncementsTable);
    // The embed state outlives a fixture, so it is cleared here and again in TearDown; otherwise
    // head HTML saved by one test would show up in the pages of the next.
    ResetSiteEmbedForTesting();
    admin_ = AddUser("boss");
    // Role 1 is what opens the console. The second account is left without it and must get 403.
    db_->Exec("UPDATE qd_users SET role = 1 WHERE id = " + std::to_string(admin_));
    user_ = AddUser("owner");
    // The pages are rendered from the repository's own templates, so a broken shipped template
    // fails these tests.
    SetTemplateDir((RepoRoot() / "template/default").string());
    ASSERT_TRUE(RegisterAdminRoutes(served_.router).ok());
    ASSERT_TRUE(RegisterPublicAnnouncementRoutes(served_.router).ok());
    // The public list on a database that has gone away.
    ASSERT_TRUE(served_.router
                    .Handle("GET /test/announcements-down",
                            [](http::Request& r, http::Response& w) {
                              // The same public handler as the real route, but its dependencies
                              // carry a database that fails, which lets one test see the error
                              // page without harming db_.
                              testing::FailingDatabase down;
                              HandlePublicAnnouncements(r, w, RequestDeps{down, WSHub()});
                            })
                    .ok());
    ASSERT_TRUE(served_.Start(1, 4));
    admin_cookies_ = served_.Login(admin_, "boss");
  }
  // The server stops first, so that no request is still running while the templates, the embed
  // state and the database are taken away. GoogleTest also calls this after a SetUp that skipped
  // or failed, so Stop can be reached with a server that was never started.
  void TearDown() override {
    served_.Stop();
    ResetTemplatesForTesting();
    ResetSiteEmbedForTesting();
    ChatDbTest::TearDown();
  }

  RawResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return served_.Send("GET", target, admin_cookies_, "", std::move(headers));
  }
  // The form is a list of pairs and not a map, because a field may be sent more than once, as ids
  // is in the attachment test.
  RawResponse Post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& form,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return served_.Send("POST", target, admin_cookies_, EncodeForm(form), std::move(headers));
  }
  // The raw file and not the parsed settings, so that a refused save can be shown to have left
  // every byte alone.
  std::string ConfigBytes() { return ReadFile(config_.dir() + "/config.json"); }

  testing::ServedRouter served_{"application/x-www-form-urlencoded"};
  int64_t admin_ = 0, user_ = 0;
  std::string admin_cookies_;
};

// Each path is asked for by three callers. A visitor is sent to the login with the way back, a
// logged-in user without the role gets 403, and the administrator gets the page in both languages.
TEST_F(AdminConsolePageTest, EveryPageIsForTheAdministratorOnly) {
  const std::string user_cookies = served_.Login(user_, "owner");
  // Each path is paired with the language key of a text its page must show. "/admin/" and an
  // unknown path below it both give the dashboard. The sessions path has a query, so its "?" and
  // "=" must come through the login redirect escaped, inside the one redirect value.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"/admin", "handlers.page.admin_dashboard"},        {"/admin/", "handlers.page.admin_dashboard"},
      {"/admin/nothing-here", "handlers.page.admin_dashboard"}, {"/admin/users", "handlers.page.admin_users"},
      {"/admin/sites", "handlers.page.admin_sites"},      {"/admin/sessions?status=x", "handlers.page.admin_sessions"},
      {"/admin/notify-events", "handlers.page.admin_notify"}, {"/admin/settings", "handlers.page.admin_settings"},
      {"/admin/announcements", "admin.announcements.title"}, {"/admin/attachments", "admin.attachments.title"},
      {"/admin/visitor-event-tables", "handlers.page.admin_event_tables"},
  };
  for (const auto& [path, title] : pages) {
    RawResponse anonymous = served_.Send("GET", path, "");
    EXPECT_EQ(anonymous.status, 302) << path;
    EXPECT_EQ(anonymous.Header("Location"), "/login?redirect=" + http::QueryEscape(path)) << path;

    RawResponse other = served_.Send("GET", path, user_cookies);
    EXPECT_EQ(other.status, 403) << path;
    // The refusal is one line of plain text, which is why the expected text ends in a newline.
    EXPECT_EQ(other.body, En("handlers.admin.forbidden") + "\n") << path;

    for (const bool chinese : {false, true}) {
      RawResponse page = chinese ? Get(path, {kChinese}) : Get(path);
      ASSERT_EQ(page.status, 200) << path << page.body.substr(0, 300);
      EXPECT_NE(page.body.find(chinese ? Zh(title) : En(title)), std::string::npos) << path;
      // A text that a pack or a template lacks would appear as its bare key, so none of these key
      // prefixes may be left in the page.
      for (const char* raw_key :
           {"admin_layout.", "admin_dashboard.", "admin_users.", "admin_attach.", "admin_vet.", "handlers."}) {
        EXPECT_EQ(page.body.find(raw_key), std::string::npos) << path << " shows the key " << raw_key;
      }
    }
  }
}

// One event is stored first, so the page has a table to list and a total of exactly 1 to print.
// The ok value in the address must come back as the notice.
TEST_F(AdminConsolePageTest, TheEventTablesPageListsTheTablesWithTheirRows) {
  ASSERT_TRUE(InsertVisitorEvent(db_->db(), VisitorEvent{.visitor_id = 1, .site_id = 1, .event_type = "page_view",
                                                    .url = "https://shop.example/", .created_at = testing::Now()})
                  .ok());
  RawResponse page = Get("/admin/visitor-event-tables?ok=done");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_NE(page.body.find("data-table=\"qd_visitor_events\""), std::string::npos);
  // The pack's text is a pattern; it is filled with 1 here, the single row inserted above.
  EXPECT_NE(page.body.find(GoSprintf(En("admin_vet.total"), 1)), std::string::npos);
  EXPECT_NE(page.body.find(">done<"), std::string::npos) << "the ok notice";
}

// The user's cookies are taken before anything changes and used twice at the end: while the
// account is enabled they give 403, and after it is disabled they give 302, as for a visitor.
TEST_F(AdminConsolePageTest, UserUpdateAnswersAndDisablingEndsTheLogin) {
  const std::string user_cookies = served_.Login(user_, "owner");
  // Numbers outside the range are not refused but brought into it: -3 sites is stored as 0 and
  // status 7 as 1. The count is 1 only if both were stored that way.
  RawResponse plain = Post("/admin/users", {{"user_id", std::to_string(user_)}, {"max_sites", "-3"}, {"status", "7"}});
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.Header("Location"), "/admin/users");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_users WHERE id = ? AND max_sites = 0 AND status = 1", {user_}), 1);

  // want_key is a language key and not the text, so that one row serves for both languages.
  struct Case {
    std::string user_id, status;
    bool ajax;
    int want_status;
    std::string want_key;
  };
  // Each refusal is listed with and without the Ajax header, because the status must be the same
  // and only the body differs. An administrator may not disable their own account, and 424242 is
  // an id that no account has.
  const std::vector<Case> refusals = {
      {std::to_string(admin_), "0", true, 400, "handlers.admin.disable_self"},
      {std::to_string(admin_), "0", false, 400, "handlers.admin.disable_self"},
      {"424242", "1", true, 404, "handlers.admin.user_not_found"},
      {"424242", "1", false, 404, "handlers.admin.user_not_found"},
  };
  // Four rows in two languages make eight posts, and none of them may change an account.
  for (const Case& c : refusals) {
    for (const bool chinese : {false, true}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (c.ajax) headers.emplace_back(kAjax);
      if (chinese) headers.emplace_back(kChinese);
      RawResponse r = Post("/admin/users", {{"user_id", c.user_id}, {"max_sites", "1"}, {"status", c.status}}, headers);
      EXPECT_EQ(r.status, c.want_status) << c.want_key;
      const std::string text = chinese ? Zh(c.want_key) : En(c.want_key);
      // If a pack lacked the text, the answer and the expected value could both be the bare key
      // and the comparison below would still pass. This line rules that out.
      EXPECT_NE(text, c.want_key) << "translated";
      if (c.ajax) {
        EXPECT_EQ(json::parse(r.body), (json{{"message", text}, {"success", false}}));
      } else {
        EXPECT_EQ(r.body, text + "\n");
      }
    }
  }
  // Four of the posts above tried to set the administrator's status to 0; the account must still
  // be enabled.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_users WHERE id = ? AND status = 1", {admin_}), 1);

  EXPECT_EQ(served_.Send("GET", "/admin", user_cookies).status, 403) << "logged in, not an administrator";
  // A successful answer carries its message inside "data", while a refusal has it at the top
  // level. Scripts that read these answers depend on that difference.
  RawResponse ajax = Post("/admin/users", {{"user_id", std::to_string(user_)}, {"max_sites", "2"}, {"status", "0"}}, {kAjax});
  EXPECT_EQ(json::parse(ajax.body), (json{{"data", {{"message", En("handlers.admin.saved")}}}, {"success", true}}));
  EXPECT_EQ(served_.Send("GET", "/admin", user_cookies).status, 302) << "a disabled account is logged out";
}

// The refused form comes first, against untouched files, and the accepted one after it. A save is
// all or nothing: one bad field keeps the good ones from being stored too.
TEST_F(AdminConsolePageTest, SettingsRefusalChangesNothingAndASaveTakesEffect) {
  const std::string before = ConfigBytes();
  // Only the script tag is wrong here. The new name is acceptable by itself, so finding it in
  // config.json afterwards would mean that part of a refused form was written.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"app_name", "New"}, {"custom_meta_html", "<script>x</script>"}, {"language_default", "en"}};
  RawResponse refused = Post("/admin/settings", bad, {kAjax});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["message"],
            "meta HTML validation failed: only <meta>, <link> tags and HTML comments are allowed in head meta HTML");
  EXPECT_EQ(ConfigBytes(), before);
  // The custom head HTML is kept in a file apart from config.json, so that file must not have
  // appeared either.
  EXPECT_FALSE(std::filesystem::exists(kSiteEmbedFile));
  RawResponse refused_plain = Post("/admin/settings", bad);
  EXPECT_EQ(refused_plain.status, 400);
  EXPECT_NE(refused_plain.body.find("meta HTML validation failed"), std::string::npos);

  // "on" and "abc" are not values these fields understand, yet the form is accepted; the checks
  // below show what is stored in their place.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"app_name", "Help desk"},  {"register_enabled", "on"}, {"default_max_sites", "abc"},
      {"language_default", "en"}, {"custom_meta_html", "<meta name=\"x\" content=\"y\">"}};
  RawResponse saved = Post("/admin/settings", good, {kAjax});
  EXPECT_EQ(json::parse(saved.body),
            (json{{"data", {{"message", En("handlers.admin.settings_saved")}}}, {"success", true}}));
  EXPECT_EQ(GetConfig()->app.name, "Help desk");
  // The expected value is an optional that holds false, which is not equal to an empty one: after
  // a save the switch is explicitly off, not unset.
  EXPECT_EQ(GetConfig()->app.register_enabled, std::optional<bool>(false)) << "only \"1\" switches it on";
  // "abc" cannot be read as a number, and the setting ends as 5 instead of 0 or a refusal.
  EXPECT_EQ(GetConfig()->quota.default_max_sites, 5);
  EXPECT_NE(ConfigBytes().find("Help desk"), std::string::npos);
  // Live at once: the next page carries the new head HTML.
  EXPECT_NE(Get("/admin/settings").body.find("<meta name=\"x\" content=\"y\">"), std::string::npos);

  // The same form without the Ajax header is saved again and answered with a redirect back to the
  // page.
  RawResponse plain = Post("/admin/settings", good);
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.Header("Location"), "/admin/settings");
}

// One published announcement and one draft are made through the console, then the public pages are
// read as a visitor: the first must appear in the list, the top bar and its own page, the second
// nowhere.
TEST_F(AdminConsolePageTest, PublishedAnnouncementsReachThePublicPageAndTheTopBar) {
  RawResponse created = Post("/admin/announcements", {{"action", "save"}, {"title", "Maintenance tonight"},
                                                      {"body", "<p>Back at <b>2am</b></p>"}, {"status", "1"},
                                                      {"show_in_nav", "1"}, {"nav_text_color", "#C00"}});
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(created.Header("Location"), "/admin/announcements?ok=created");
  // The table holds a single row at this point, so the query needs no condition.
  const int64_t id = RowInt(*db_->Row("SELECT id FROM qd_announcements"), "id");
  // No status is sent, and that is enough to make this one a draft.
  RawResponse draft = Post("/admin/announcements", {{"action", "save"}, {"title", "Secret"}, {"body", "<p>x</p>"}},
                           {kAjax});
  EXPECT_EQ(json::parse(draft.body), (json{{"message", En("admin.announcements.flash_created")}, {"success", true}}));
  const int64_t draft_id = RowInt(*db_->Row("SELECT MAX(id) AS id FROM qd_announcements"), "id");

  RawResponse list = served_.Send("GET", "/announcements", "");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("Maintenance tonight"), std::string::npos);
  // The closing quote belongs to the search. Without it the link for id 1 would also be found in a
  // link to id 12.
  EXPECT_NE(list.body.find("qd-nav-announcement\" href=\"/announcements?id=" + std::to_string(id) + "\""),
            std::string::npos)
      << "the top bar links it";
  EXPECT_EQ(list.body.find("Secret"), std::string::npos);

  RawResponse detail = served_.Send("GET", "/announcements?id=" + std::to_string(id), "");
  EXPECT_NE(detail.body.find("<p>Back at <b>2am</b></p>"), std::string::npos) << "the body as HTML";

  // Asking for a draft by its id gives the ordinary page with the not-found text and status 200,
  // so the answer does not show that the draft exists.
  RawResponse hidden = served_.Send("GET", "/announcements?id=" + std::to_string(draft_id), "");
  EXPECT_EQ(hidden.status, 200);
  EXPECT_NE(hidden.body.find(En("announcements.not_found")), std::string::npos);

  // A title made only of tags counts as empty. The refusal comes with status 200, so a caller has
  // to read "success" and not the status.
  RawResponse refused = Post("/admin/announcements", {{"action", "save"}, {"title", "<b></b>"}, {"body", "<p>x</p>"}},
                             {kAjax});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(json::parse(refused.body), (json{{"message", std::string(kAnnounceErrTitleRequired)}, {"success", false}}));
  // Without the Ajax header an unknown action gives the page itself with a notice, not a redirect.
  RawResponse refused_page = Post("/admin/announcements", {{"action", "nope"}});
  EXPECT_EQ(refused_page.status, 200);
  EXPECT_NE(refused_page.body.find(En("admin.announcements.flash_unknown")), std::string::npos);

  RawResponse down = served_.Send("GET", "/test/announcements-down", "");
  EXPECT_EQ(down.status, 200);
  EXPECT_NE(down.body.find(En("announcements.load_failed")), std::string::npos);
  EXPECT_EQ(down.body.find(testing::FailingDatabase::kMessage), std::string::npos) << "no database text for visitors";
}

// Every plain post here ends in a redirect to the attachments page, and the outcome travels in the
// query: a code in ok, with a count in n where there is one, or a full message in err.
TEST_F(AdminConsolePageTest, AttachmentActionsRedirectWithTheirNotices) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::string want_location;
  };
  // The err value is the translated text itself, escaped for the address, so the expected location
  // depends on the language of the request.
  auto err = [](std::string_view key) { return "/admin/attachments?err=" + http::QueryEscape(En(key)); };
  // The order of the rows matters. purge_now is refused while no positive retention is set and
  // accepted after save_retention has stored one. In the first row neither "0" nor "x" is a usable
  // id, so nothing counts as selected.
  const std::vector<Case> cases = {
      {{{"action", "delete"}, {"ids", "0"}, {"ids", "x"}}, err("handlers.attachments.select_one")},
      {{{"action", "purge_now"}}, err("handlers.attachments.retention_positive")},
      {{{"action", "what"}}, err("handlers.attachments.unknown_action")},
      {{{"action", "save_retention"}, {"attachment_retention_days", "5000"}}, "/admin/attachments?ok=saved"},
      {{{"action", "purge_now"}}, "/admin/attachments?ok=purged&n=0"},
  };
  for (const Case& c : cases) {
    RawResponse r = Post("/admin/attachments", c.form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), c.want_location);
  }
  // The 5000 days posted above were answered with "saved" but stored as the maximum.
  EXPECT_EQ(GetConfig()->visitor.attachment_retention_days, kAttachmentRetentionMaxDays);
  // A value that is not a valid number of days is stored as 0. The second post in the loop puts 7
  // back, so that each pass has to bring about the 0 itself, and 7 is in force for the purge
  // below.
  for (const char* unreadable : {"abc", "-1", ""}) {
    Post("/admin/attachments", {{"action", "save_retention"}, {"attachment_retention_days", unreadable}});
    EXPECT_EQ(GetConfig()->visitor.attachment_retention_days, 0) << "'" << unreadable << "'";
    Post("/admin/attachments", {{"action", "save_retention"}, {"attachment_retention_days", "7"}});
  }

  const int64_t id = Insert("INSERT INTO qd_attachments (file_name, created_at) VALUES ('a.txt', 1)", {});
  {
    // The lock is held only inside this block. The route must answer at once that a purge is
    // running; if it waited for the lock instead, the test would hang, because the lock is
    // released at the end of the block.
    std::unique_lock<std::mutex> running = HoldAttachmentPurgeLockForTesting();
    EXPECT_EQ(Post("/admin/attachments", {{"action", "purge_now"}}).Header("Location"),
              err("handlers.attachments.purge_busy"));
  }
  // The busy purge removed nothing, so the row is still there and the delete counts it as n=1.
  RawResponse deleted = Post("/admin/attachments", {{"action", "delete"}, {"ids", std::to_string(id)}});
  EXPECT_EQ(deleted.Header("Location"), "/admin/attachments?ok=deleted&n=1");
  // The page takes the number in its notice from n in the address.
  RawResponse page = Get("/admin/attachments?ok=deleted&n=1", {kChinese});
  EXPECT_NE(page.body.find("已删除 1 个附件"), std::string::npos);
}

}  // namespace
}  // namespace quendal
