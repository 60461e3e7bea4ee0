// Site records on a real database: the site form's rules, create and edit
// with the quota, soft deletion, a new secret and the reads of the site
// pages. The widget cache lands in the fixture's temporary directory.
#include "services/sites/site_records.h"
#include "services/sites/site_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "services/chat_test_env.h"
#include "services/common/opaque_ref.h"
#include "services/visitors/visitor_identity.h"
#include "services/sites/widget_cache.h"
#include "services/sites/widget_config.h"
#include "support/test_helpers.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using testing::Repeat;

// The time the changes below are made at.
constexpr int64_t kNow = 1700000000;

// An empty string passes as well, so the callers check the length separately.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- The form's rules (no database) ----

TEST(SiteWidgetForm, RefusalsAndLimitsCountCharacters) {
  // An empty refusal means that the form must be accepted; otherwise it is the exact message
  // expected.
  struct Case {
    const char* name;
    SiteWidgetForm form;
    std::string_view refusal;  // "" when accepted
  };
  // Starts from an empty form and lets the case's lambda set its fields, so a refusal can only
  // come from what that case names. The parameter is auto because each lambda has a type of its
  // own.
  auto with = [](auto set) {
    SiteWidgetForm f;
    set(f);
    return f;
  };
  // Fifty Chinese characters take 150 bytes in UTF-8 and still pass, so the limits cannot be
  // counted in bytes. Each limit is tried at its last accepted length and one above, apart from
  // the icon's, which is tried at 5 and 33.
  const std::vector<Case> cases = {
      {"title of 50 Chinese characters", with([](SiteWidgetForm& f) { f.widget_title = Repeat("客", 50); }), ""},
      {"title of 51", with([](SiteWidgetForm& f) { f.widget_title = Repeat("客", 51); }), kSiteErrTitleTooLong},
      {"send text of 20", with([](SiteWidgetForm& f) { f.send_button_value = Repeat("发", 20); }), ""},
      {"send text of 21", with([](SiteWidgetForm& f) { f.send_button_value = Repeat("a", 21); }), kSiteErrSendTooLong},
      {"launcher text of 5",
       with([](SiteWidgetForm& f) {
         // The limit of four characters holds for the type "text" alone. The same length of five
         // passes below as an icon name and also when no type is given.
         f.launcher_button_type = "text";
         f.launcher_button_value = "咨询一下吧";
       }),
       kSiteErrLauncherTooLong},
      {"launcher text of 4",
       with([](SiteWidgetForm& f) {
         f.launcher_button_type = "text";
         f.launcher_button_value = "咨询一下";
       }),
       ""},
      {"launcher icon of 5",
       with([](SiteWidgetForm& f) {
         f.launcher_button_type = "icon";
         f.launcher_button_value = "chats";
       }),
       ""},
      {"launcher of 5 without a type", with([](SiteWidgetForm& f) { f.launcher_button_value = "chats"; }), ""},
      {"launcher icon of 33",
       with([](SiteWidgetForm& f) {
         // An icon value that is too long gets the "invalid" message, not the one about launcher
         // text length.
         f.launcher_button_type = "icon";
         f.launcher_button_value = Repeat("i", 33);
       }),
       kSiteErrLauncherInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are built anew for each case, because applying a form changes them in place.
    json settings = WidgetConfigJSON(R"({"widget_title":"Old","offline_message":"kept"})");
    const json before = settings;
    Status st = ApplySiteWidgetForm(settings, c.form);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, c.refusal);
      // A refused form must leave the settings whole. Since empty fields can reset stored values,
      // writing any part before the last check could show up here.
      EXPECT_EQ(settings, before);
    }
  }
}

// An empty field has one of two effects. Colour, texts, button types, left and bottom offsets and
// identity_verify keep the stored value, while locale, side and panel offset go back to their
// defaults. Settings without a form field, such as ai_api_key, stay untouched.
TEST(SiteWidgetForm, EmptyFieldsKeepOrResetAsEachFieldDoes) {
  json settings = WidgetConfigJSON(
      R"({"primary_color":"#111111","welcome_message":"Hi there","widget_title":"Help","send_button_type":"icon",)"
      R"("launcher_button_type":"text","widget_locale":"en","position":"left","position_left":"30px",)"
      R"("position_bottom":"40px","position_panel_bottom":"90px","identity_verify":"off","ai_api_key":"k",)"
      R"("offline_message":"Later"})");
  SiteWidgetForm form;  // every field empty
  // Button types match by exact case, so "Text" and "ICON" are ignored. Each is the opposite of
  // the stored type, so accepting it regardless of case would show as a change.
  form.send_button_type = "Text";
  form.launcher_button_type = "ICON";
  ASSERT_TRUE(ApplySiteWidgetForm(settings, form).ok());
  EXPECT_EQ(settings["primary_color"], "#111111");
  EXPECT_EQ(settings["welcome_message"], "Hi there");
  EXPECT_EQ(settings["widget_title"], "Help");
  EXPECT_EQ(settings["send_button_type"], "icon");
  EXPECT_EQ(settings["launcher_button_type"], "text");
  // From "en" back to "auto": an empty locale is a choice, not a missing answer. The empty side
  // likewise turns "left" into "right".
  EXPECT_EQ(settings["widget_locale"], "auto");
  EXPECT_EQ(settings["position"], "right");
  EXPECT_EQ(settings["position_left"], "30px");
  EXPECT_EQ(settings["position_bottom"], "40px");
  // The panel offset can be cleared this way, unlike position_left and position_bottom, which keep
  // 30px and 40px.
  EXPECT_EQ(settings["position_panel_bottom"], "");
  EXPECT_EQ(settings["identity_verify"], "off");
  EXPECT_EQ(settings["ai_api_key"], "k");
  EXPECT_EQ(settings["offline_message"], "Later");

  // The second form works on the settings the first one left, so the side starts from "right" and
  // the panel offset from empty.
  form = SiteWidgetForm{};
  form.primary_color = "#222222";
  form.widget_locale = "en-US";
  form.send_button_type = "text";
  // The side is trimmed and lower-cased before it is matched, which the button types are not.
  form.position_side = " LEFT ";
  // A bare number is stored with its unit, so "12" becomes "12px".
  form.position_left = "12";
  form.position_panel_bottom = "80";
  form.identity_verify = "No";
  ASSERT_TRUE(ApplySiteWidgetForm(settings, form).ok());
  EXPECT_EQ(settings["primary_color"], "#222222");
  EXPECT_EQ(settings["widget_locale"], "en");
  EXPECT_EQ(settings["send_button_type"], "text");
  EXPECT_EQ(settings["position"], "left");
  EXPECT_EQ(settings["position_left"], "12px");
  EXPECT_EQ(settings["position_panel_bottom"], "80px");
  EXPECT_EQ(settings["identity_verify"], "off");
}

// Lines are trimmed, including the carriage return of form input, and blank ones are dropped.
// Case, order and repeated entries are kept: B.com appears twice in the last list.
TEST(SiteWidgetForm, AllowedDomainsBecomeAListOfTrimmedLines) {
  EXPECT_EQ(AllowedDomainsToJSON(""), "[]");
  EXPECT_EQ(AllowedDomainsToJSON(" \r\n \n"), "[]");
  EXPECT_EQ(AllowedDomainsToJSON("a.com\r\n\r\n  b.com "), R"(["a.com","b.com"])");
  EXPECT_EQ(AllowedDomainsToJSON("B.com\n*.a.com\nB.com"), R"(["B.com","*.a.com","B.com"])");
  // Going through the parser checks that the characters survive, whichever way the JSON text
  // escapes them.
  EXPECT_EQ(ParseAllowedDomains(AllowedDomainsToJSON("x<y>&z.com")), (std::vector<std::string>{"x<y>&z.com"}));
}

// No value, zero and negative numbers give the default of 5. A positive number is used as it is,
// even when it is lower than the default.
TEST(SiteWidgetForm, LimitIsMaxSitesWhenAboveZero) {
  EXPECT_EQ(SiteLimitFromMaxSites(std::nullopt), 5);
  EXPECT_EQ(SiteLimitFromMaxSites(DbValue{int64_t{0}}), 5);
  EXPECT_EQ(SiteLimitFromMaxSites(DbValue{int64_t{-3}}), 5);
  EXPECT_EQ(SiteLimitFromMaxSites(DbValue{int64_t{1}}), 1);
  EXPECT_EQ(SiteLimitFromMaxSites(DbValue{int64_t{12}}), 12);
}

// ---- On the database ----

class SiteRecordsTest : public testing::ChatDbTest {
 protected:
  // The base class goes first because AddUser needs its database. A skip or fatal failure there
  // only returns from the base SetUp, so it has to be tested before going on.
  void SetUp() override {
    ChatDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner");
    // The second account owns the sites that the first one must not be able to change.
    other_ = AddUser("other");
  }

  // Widget fields stay empty here. In an edit that is not neutral: it resets the locale, the side
  // and the panel offset.
  static SiteFormInput Form(const std::string& name, const std::string& domains = "") {
    SiteFormInput in;
    in.name = name;
    in.allowed_domains = domains;
    return in;
  }

  // The new site's payload; fails the test when refused.
  ordered_json Create(int64_t owner, const SiteFormInput& in) {
    // A site id of 0 asks PersistSite for a new site; any other id asks for an edit.
    Result<ordered_json> r = PersistSite(db_->db(), owner, 0, in, kNow);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : ordered_json();
  }

  // Returns the error message, or "accepted" when the save went through, so an unexpected success
  // fails the comparison with readable text.
  std::string Refusal(int64_t owner, int64_t site, const SiteFormInput& in) {
    Result<ordered_json> r = PersistSite(db_->db(), owner, site, in, kNow);
    return r.ok() ? "accepted" : r.error().message;
  }

  // A missing row comes back as an empty DbRow instead of ending the test.
  DbRow SiteRow(int64_t id) { return db_->Row("SELECT * FROM qd_sites WHERE id = ?", {id}).value_or(DbRow{}); }
  int64_t ActiveSites(int64_t owner) {
    return db_->Count("SELECT COUNT(*) FROM qd_sites WHERE user_id = ? AND status = 1", {owner});
  }
  // True when either file is there, so a negative check demands that both are gone.
  static bool CacheFilesExist(const std::string& key) {
    return std::filesystem::exists(SiteCachePath(key, ".json")) || std::filesystem::exists(SiteCachePath(key, ".js"));
  }

  int64_t owner_ = 0, other_ = 0;
};

// Follows one create through its results: the stored row, the returned payload and the widget
// cache must describe the same site.
TEST_F(SiteRecordsTest, ANewSiteIsStoredWithFreshKeysAndItsCacheWritten) {
  // The name carries markup and spaces and the domain text has a blank line, so the stored forms
  // show that both were cleaned.
  SiteFormInput in = Form("  <b>My shop</b> ", "a.com\r\n\r\n  b.com ");
  in.widget.widget_title = "Chat with us";
  const ordered_json p = Create(owner_, in);
  ASSERT_TRUE(p.is_object());
  const int64_t id = p["id"].get<int64_t>();
  const DbRow row = SiteRow(id);

  EXPECT_EQ(RowInt(row, "user_id"), owner_);
  EXPECT_EQ(RowText(row, "name"), "My shop");
  const std::string key = RowText(row, "site_key");
  // The prefix takes 11 characters and is followed by 24 hex digits, 35 in total.
  EXPECT_EQ(key.size(), 35u);
  EXPECT_TRUE(key.starts_with("sk_quendal_"));
  EXPECT_TRUE(IsLowerHex(key.substr(11)));
  EXPECT_EQ(RowText(row, "site_secret").size(), 32u);
  EXPECT_TRUE(IsLowerHex(RowText(row, "site_secret")));
  EXPECT_EQ(RowText(row, "notify_config"), "{}");
  EXPECT_EQ(RowText(row, "allowed_domains"), R"(["a.com","b.com"])");
  EXPECT_EQ(RowInt(row, "status"), 1);
  EXPECT_EQ(RowInt(row, "report_daily_hour"), 21);
  EXPECT_EQ(RowInt(row, "created_at"), kNow);
  EXPECT_EQ(RowInt(row, "updated_at"), kNow);
  const json settings = json::parse(RowText(row, "widget_config"));
  EXPECT_EQ(settings["widget_title"], "Chat with us");
  EXPECT_EQ(settings["widget_locale"], "auto");
  // The stored settings hold as many entries as the defaults, not just the title the form gave.
  EXPECT_EQ(settings.size(), WidgetConfigDefaults().size());

  EXPECT_EQ(p["site_key"], key);
  EXPECT_EQ(p["site_secret"], RowText(row, "site_secret"));
  // The column holds a JSON array, while the payload shows the same domains as lines.
  EXPECT_EQ(p["allowed_domains"], "a.com\nb.com");
  EXPECT_EQ(p["session_count"], 0);
  EXPECT_EQ(DecodeSiteRef(p["site_ref"].get<std::string>()).value(), id);

  // The cache is looked up by the public key, and the id inside it ties the entry to the stored
  // row.
  std::optional<DbRow> cached = LoadSiteWidgetCache(key);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(RowInt(*cached, "id"), id);
}

// Every form here is refused twice, once as a create and once as an edit, because both ways must
// check before they write.
TEST_F(SiteRecordsTest, RefusedSavesWriteNothing) {
  const int64_t site = AddSite(owner_, "sk_quendal_refusals00000000000000", "[]", R"({"widget_title":"Kept"})");
  const DbRow before = SiteRow(site);
  // The base form has a valid name, so the refusal comes from the field the case changes. Form is
  // static, which lets the lambda call it without a capture.
  auto form = [](auto set) {
    SiteFormInput in = Form("Shop");
    set(in);
    return in;
  };
  struct Case {
    const char* name;
    SiteFormInput in;
    std::string_view refusal;
  };
  // The name is judged after cleaning. Removing the tags together with the script's content leaves
  // nothing of "<b></b><script>x</script>", so it counts as empty.
  const std::vector<Case> cases = {
      {"empty name", form([](SiteFormInput& in) { in.name = "   "; }), kSiteErrNameRequired},
      {"name of tags only", form([](SiteFormInput& in) { in.name = "<b></b><script>x</script>"; }),
       kSiteErrNameRequired},
      {"name empty beside a valid form",
       form([](SiteFormInput& in) {
         in.name = "";
         in.widget.widget_title = "Fine";
       }),
       kSiteErrNameRequired},
      {"title of 51", form([](SiteFormInput& in) { in.widget.widget_title = Repeat("字", 51); }),
       kSiteErrTitleTooLong},
      {"send text of 21", form([](SiteFormInput& in) { in.widget.send_button_value = Repeat("x", 21); }),
       kSiteErrSendTooLong},
      {"launcher text of 5",
       form([](SiteFormInput& in) {
         in.widget.launcher_button_type = "text";
         in.widget.launcher_button_value = "abcde";
       }),
       kSiteErrLauncherTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(owner_, 0, c.in), c.refusal);
    EXPECT_EQ(Refusal(owner_, site, c.in), c.refusal);
  }
  // The one row is the site added above; a create that inserted before checking would raise the
  // count.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sites"), 1);
  // Comparing whole rows also catches a changed updated_at.
  EXPECT_EQ(SiteRow(site), before);
}

// The form's widget fields are empty, so this shows on a stored row which settings an edit keeps
// and which it resets, and that settings outside the form survive.
TEST_F(SiteRecordsTest, AnEditChangesOnlyTheFormsFieldsOfTheOwnersActiveSite) {
  const int64_t site = AddSite(owner_, "sk_quendal_edit000000000000000000",
                               R"(["old.com"])",
                               R"({"welcome_message":"Stored hello","position_panel_bottom":"90px",)"
                               R"("widget_locale":"en","position":"left","offline_message":"Later","ai_api_key":"k"})");
  // Both times are set far from kNow, so it is visible that the edit moves updated_at and leaves
  // created_at at 5.
  db_->Exec("UPDATE qd_sites SET updated_at = 5, created_at = 5 WHERE id = " + std::to_string(site));
  SiteFormInput in = Form("Renamed", "new.com");
  Result<ordered_json> saved = PersistSite(db_->db(), owner_, site, in, kNow);
  ASSERT_TRUE(saved.ok()) << saved.error().message;

  const DbRow row = SiteRow(site);
  EXPECT_EQ(RowText(row, "name"), "Renamed");
  EXPECT_EQ(RowText(row, "allowed_domains"), R"(["new.com"])");
  EXPECT_EQ(RowInt(row, "created_at"), 5);
  EXPECT_EQ(RowInt(row, "updated_at"), kNow);
  const json settings = json::parse(RowText(row, "widget_config"));
  EXPECT_EQ(settings["welcome_message"], "Stored hello");
  // These three were stored as "90px", "en" and "left"; the empty form fields put them back to
  // their defaults.
  EXPECT_EQ(settings["position_panel_bottom"], "");
  EXPECT_EQ(settings["widget_locale"], "auto");
  EXPECT_EQ(settings["position"], "right");
  EXPECT_EQ(settings["offline_message"], "Later");
  EXPECT_EQ(settings["ai_api_key"], "k");
  // The returned payload must show the values after the save, not the row as it was read before.
  EXPECT_EQ((*saved)["name"], "Renamed");
  EXPECT_EQ((*saved)["position_panel_bottom"], "");
  EXPECT_TRUE(LoadSiteWidgetCache("sk_quendal_edit000000000000000000").has_value());

  // Alert settings written meanwhile stay; a blank one becomes "{}".
  const std::string alerts = R"({"dingtalk":{"webhook":"https://w"}})";
  ASSERT_TRUE(db_->db().UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?", {alerts, site}).ok());
  ASSERT_TRUE(PersistSite(db_->db(), owner_, site, in, kNow).ok());
  EXPECT_EQ(RowText(SiteRow(site), "notify_config"), alerts);
  // The text is whitespace and not empty, so a plain test for an empty string would not be enough
  // to turn it into "{}".
  ASSERT_TRUE(db_->db().UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?", {" \n\t", site}).ok());
  ASSERT_TRUE(PersistSite(db_->db(), owner_, site, in, kNow).ok());
  EXPECT_EQ(RowText(SiteRow(site), "notify_config"), "{}");
}

// A foreign site, a deleted one and an id that does not exist give the same message, so the answer
// does not reveal whether another owner's site exists.
TEST_F(SiteRecordsTest, AnEditOfAForeignOrDeletedSiteIsNotFoundAndChangesNothing) {
  const int64_t foreign = AddSite(other_, "sk_quendal_foreign0000000000000000");
  // The trailing 0 makes this a site that is already deleted, though it belongs to the caller.
  const int64_t deleted = AddSite(owner_, "sk_quendal_deleted0000000000000000", "[]", "", 0);
  const DbRow foreign_before = SiteRow(foreign);
  const DbRow deleted_before = SiteRow(deleted);
  EXPECT_EQ(Refusal(owner_, foreign, Form("Mine now")), kSiteErrNotFound);
  EXPECT_EQ(Refusal(owner_, deleted, Form("Back")), kSiteErrNotFound);
  EXPECT_EQ(Refusal(owner_, 999999, Form("Nothing")), kSiteErrNotFound);
  EXPECT_EQ(SiteRow(foreign), foreign_before);
  EXPECT_EQ(SiteRow(deleted), deleted_before);
  // The refused edit must not write a cache entry for the deleted site either.
  EXPECT_FALSE(CacheFilesExist("sk_quendal_deleted0000000000000000"));
}

// Walks the quota through its changes: filled to the default, freed by a deletion, then raised for
// the account.
TEST_F(SiteRecordsTest, TheQuotaCountsActiveSitesAgainstMaxSites) {
  // A max_sites of 0 does not mean "no sites"; it selects the default limit of 5.
  db_->Exec("UPDATE qd_users SET max_sites = 0 WHERE id = " + std::to_string(owner_));
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Create(owner_, Form("Site " + std::to_string(i)))["id"].get<int64_t>());
  EXPECT_EQ(Refusal(owner_, 0, Form("Sixth")), kSiteErrLimit);
  EXPECT_EQ(ActiveSites(owner_), 5);
  EXPECT_EQ(SiteLimitForUser(db_->db(), owner_), 5);

  // Another owner's sites do not count; a deleted one frees its slot.
  Create(other_, Form("Theirs"));
  // Five active sites become four, so the next create fits and brings the number back to five.
  ASSERT_TRUE(DeleteSite(db_->db(), owner_, ids[2], kNow).ok());
  Create(owner_, Form("Sixth"));
  EXPECT_EQ(ActiveSites(owner_), 5);

  // With five active sites and a limit of 7, two more fit. The name "Eighth" counts creates, not
  // slots, as one earlier site was deleted.
  db_->Exec("UPDATE qd_users SET max_sites = 7 WHERE id = " + std::to_string(owner_));
  EXPECT_EQ(SiteLimitForUser(db_->db(), owner_), 7);
  Create(owner_, Form("Seventh"));
  Create(owner_, Form("Eighth"));
  EXPECT_EQ(Refusal(owner_, 0, Form("Ninth")), kSiteErrLimit);
}

// Two of three slots are taken and eight threads compete for the last one. Counting the sites and
// inserting the new one must act as a single step per owner; otherwise several threads could read
// 2 and each add a site.
TEST_F(SiteRecordsTest, ConcurrentCreatesCannotPassTheLimitTogether) {
  db_->Exec("UPDATE qd_users SET max_sites = 3 WHERE id = " + std::to_string(owner_));
  Create(owner_, Form("One"));
  Create(owner_, Form("Two"));

  constexpr int kThreads = 8;
  // Works as a starting gate: each thread adds itself and then yields until eight have arrived,
  // which makes the saves overlap instead of running one after another.
  std::atomic<int> ready{0};
  // Sized before the threads start, so the vector never reallocates and each thread writes an
  // element of its own without a lock.
  std::vector<std::string> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is taken by
    // reference and stays alive until the threads are joined.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      Result<ordered_json> r = PersistSite(db_->db(), owner_, 0, Form("Racer " + std::to_string(i)), kNow);
      outcomes[i] = r.ok() ? "created" : r.error().message;
    });
  }
  // Joining comes before the outcomes are read, so every write is finished and visible here.
  for (std::thread& t : threads) t.join();

  int created = 0;
  for (const std::string& o : outcomes) {
    if (o == "created") {
      ++created;
    } else {
      // A losing thread must get the ordinary quota refusal; a database error from the contention
      // would fail here.
      EXPECT_EQ(o, kSiteErrLimit);
    }
  }
  // Exactly one success is demanded. None would mean that the threads blocked each other out, and
  // more than one that the limit was passed.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ActiveSites(owner_), 3);
}

// Deletion turns the status to 0 and removes the cache files, while the row and its sessions
// remain. Every later operation on the site must then treat it as not found or absent.
TEST_F(SiteRecordsTest, DeletionIsSoftOnceAndTheWidgetStopsFindingTheKey) {
  const std::string key = Create(owner_, Form("Gone soon"))["site_key"].get<std::string>();
  const int64_t id = RowInt(*db_->Row("SELECT id FROM qd_sites WHERE site_key = ?", {key}), "id");
  const int64_t session = AddSession(id, AddVisitor(id, "tok-del"));
  // Finding the record first makes sure that the miss after the deletion is caused by the
  // deletion.
  ASSERT_TRUE(LoadWidgetSiteRecord(db_->db(), key).has_value());

  // The other account is tried before the owner, while the site is still active, so the refusal
  // can only be about ownership.
  EXPECT_EQ(DeleteSite(db_->db(), other_, id, kNow + 60).error().message, kSiteErrNotFound);
  EXPECT_EQ(RowInt(SiteRow(id), "status"), 1);

  ASSERT_TRUE(DeleteSite(db_->db(), owner_, id, kNow + 60).ok());
  EXPECT_EQ(RowInt(SiteRow(id), "status"), 0);
  EXPECT_EQ(RowInt(SiteRow(id), "updated_at"), kNow + 60);
  EXPECT_FALSE(CacheFilesExist(key));
  EXPECT_FALSE(LoadWidgetSiteRecord(db_->db(), key).has_value());
  // The session row is still there, so the deletion does not reach into the site's history.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_sessions WHERE id = ?", {session}), 1);

  // A second deletion finds no active site and is refused, so it is not a silent success.
  Status again = DeleteSite(db_->db(), owner_, id, kNow);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, kSiteErrNotFound);

  // Nothing brings the deleted site's cache back.
  Result<std::optional<DbRow>> refreshed = RefreshActiveSiteCache(db_->db(), owner_, id);
  // For a deleted site the refresh succeeds with an empty result; the error state is left for real
  // failures.
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
  EXPECT_FALSE(refreshed->has_value());
  EXPECT_FALSE(CacheFilesExist(key));
  EXPECT_EQ(RotateSiteSecret(db_->db(), owner_, id, kNow).error().message, kSiteErrNotFound);
}

// A new secret takes effect at once: signatures made with the old one stop matching as soon as the
// row is changed.
TEST_F(SiteRecordsTest, ANewSecretReplacesTheOldOneForIdentitySignatures) {
  const ordered_json p = Create(owner_, Form("Signed"));
  const int64_t id = p["id"].get<int64_t>();
  const std::string old_secret = p["site_secret"].get<std::string>();

  Result<std::string> fresh = RotateSiteSecret(db_->db(), owner_, id, kNow + 60);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_NE(*fresh, old_secret);
  const DbRow row = SiteRow(id);
  const std::string stored = RowText(row, "site_secret");
  // The caller gets the same secret that was stored, so it can be shown without reading the row
  // again.
  EXPECT_EQ(stored, *fresh);
  EXPECT_EQ(RowInt(row, "updated_at"), kNow + 60);

  // Both signatures cover the same user id and name, so the secret is the only difference between
  // them.
  const std::string by_new = SignUserIdentity(*fresh, "u-1", "Ann");
  const std::string by_old = SignUserIdentity(old_secret, "u-1", "Ann");
  // The check uses the secret read back from the row, so it depends on the stored value and not on
  // the returned one.
  EXPECT_TRUE(VerifyUserIdentityHash(stored, "u-1", "Ann", by_new));
  EXPECT_FALSE(VerifyUserIdentityHash(stored, "u-1", "Ann", by_old));

  EXPECT_EQ(RotateSiteSecret(db_->db(), other_, id, kNow).error().message, kSiteErrNotFound);
  // The refused call from the other account must leave the owner's current secret working.
  EXPECT_EQ(RowText(SiteRow(id), "site_secret"), *fresh);
}

// The owner has two active sites with different session mixes, so counts credited to the wrong
// site would show.
TEST_F(SiteRecordsTest, TheSiteListCountsSessionsOfEachActiveSiteNewestFirst) {
  const int64_t older = AddSite(owner_, "sk_quendal_listolder00000000000000");
  const int64_t newer = AddSite(owner_, "sk_quendal_listnewer00000000000000");
  // A deleted site and another owner's site are added only to be left out of the list.
  AddSite(owner_, "sk_quendal_listdeleted000000000000", "[]", "", 0);
  AddSite(other_, "sk_quendal_listother00000000000000");
  const int64_t day_start = 1000;
  const int64_t visitor = AddVisitor(older, "tok-list");
  // Sessions of status 0 and 1 count as active and status 2 does not, which gives 3 sessions and 2
  // active ones for the older site.
  const int64_t queued = AddSession(older, visitor, 0);
  const int64_t active = AddSession(older, visitor, 1);
  AddSession(older, visitor, 2);
  AddSession(newer, AddVisitor(newer, "tok-list-2"), 2);
  // Both times are set exactly to day_start. Their count of 2 for today shows that the start of
  // the day is included.
  db_->Exec("UPDATE qd_sessions SET created_at = 1000 WHERE id IN (" + std::to_string(queued) + "," +
            std::to_string(active) + ")");

  Result<std::vector<DbRow>> rows = LoadOwnerSiteList(db_->db(), owner_, day_start);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(RowInt((*rows)[0], "id"), newer);
  EXPECT_EQ(RowInt((*rows)[1], "id"), older);
  EXPECT_EQ(RowInt((*rows)[1], "session_count"), 3);
  EXPECT_EQ(RowInt((*rows)[1], "active_session_count"), 2);
  EXPECT_EQ(RowInt((*rows)[1], "today_session_count"), 2);
  EXPECT_EQ(RowInt((*rows)[0], "session_count"), 1);
  EXPECT_EQ(RowInt((*rows)[0], "active_session_count"), 0);
  // The loaded rows still carry the site secret, so they have to be mapped with SiteListRow before
  // they are shown as a list.
  EXPECT_EQ(RowText((*rows)[0], "site_secret"), "secret-of-sk_quendal_listnewer00000000000000");

  // The single-site read must agree with the list on the count.
  Result<std::optional<DbRow>> one = LoadOwnedSiteWithSessionCount(db_->db(), owner_, older);
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ(RowInt(**one, "session_count"), 3);
  Result<std::optional<DbRow>> foreign = LoadOwnedSiteWithSessionCount(db_->db(), other_, older);
  // A foreign site is a successful read without a row, so callers have to test for the value as
  // well as for an error.
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(foreign->has_value());
}

}  // namespace
}  // namespace quendal
