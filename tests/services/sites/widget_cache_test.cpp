/*
 * Exercises the widget file cache on disk: writing a site row yields an owner-only JSON record
 * with the whole settings and a world-readable JavaScript loader that leaves out the AI key.
 * LoadWidgetSiteRecord joins these files with the sites table: a confirmed record answers, a
 * changed row replaces the files, a switched-off site removes them, and when the table cannot be
 * read the record answers alone. A WidgetEnv comes first in each test, since the cache paths
 * belong to it. File times count as well as contents, because version numbers and refreshes depend
 * on them.
 */
#include "services/sites/widget_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"
#include "services/sites/script_loader.h"
#include "services/sites/widget_config.h"
#include "support/failing_database.h"
#include "services/widget_test_env.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using nlohmann::json;
using testing::FileExists;
using testing::FileMode;
using testing::kSiteKey;
using testing::PutFile;
using testing::SiteRow;
using testing::SlurpFile;
using testing::WidgetEnv;

// The settings object a loader publishes (the argument of Object.assign).
json LoaderSettings(const std::string& loader) {
  // Takes the text between this opening and the first ");" that ends a line. That is unambiguous
  // because a JSON string cannot hold a raw line break. Missing markers give null and bad JSON
  // gives a discarded value instead of an exception, so callers can test the result with
  // is_object.
  const std::string open = "Object.assign(w.QuendalSettings||{},";
  const std::size_t start = loader.find(open);
  if (start == std::string::npos) return nullptr;
  const std::size_t from = start + open.size();
  const std::size_t end = loader.find(");\n", from);
  if (end == std::string::npos) return nullptr;
  return json::parse(loader.substr(from, end - from), nullptr, false);
}

TEST(WidgetCacheKeys, OnlyPlainKeysOfEightToEightyBytesNameFiles) {
  WidgetEnv env;
  struct Case {
    std::string key;
    bool valid;
  };
  // The length limits apply after trimming and include both ends. The rejected characters matter
  // because the key becomes part of a file name: a slash or dots could lead out of the cache
  // directory.
  const std::vector<Case> cases = {
      {"abcdefg", false},                 // 7 bytes
      {"abcdefgh", true},                 // 8
      {std::string(80, 'k'), true},       // 80
      {std::string(81, 'k'), false},      // 81
      {"  sk_Quendal-0123  ", true},      // trimmed first
      {"sk_quendal.0123", false},         // a dot
      {"../../etc/passwd", false},        // a slash
      {"sk_quendal_0123/x", false},
      {"sk_quendal 0123", false},         // a blank inside
      {"sk_quendal_\xc3\xa9t\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSiteKeyForCache(c.key), c.valid) << c.key;
    // Each key is really written, not just validated, so the directory walk below can show what
    // reached the disk.
    const Status st = WriteSiteWidgetCache(SiteRow(c.key));
    if (c.valid) {
      EXPECT_TRUE(st.ok()) << c.key << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << c.key;
      EXPECT_EQ(st.error().message, "invalid site_key");
      // Loading and deleting treat a bad key differently from writing: there is simply no record,
      // and nothing to delete counts as success.
      EXPECT_FALSE(LoadSiteWidgetCache(c.key).has_value());
      EXPECT_TRUE(DeleteSiteWidgetCache(c.key).ok());
    }
  }
  // Nothing but the files of the valid keys was written, and nothing outside
  // the cache directory.
  std::size_t files = 0;
  // The walk starts at the environment's root and not at cache/widget, so a file written by a key
  // that climbs two levels up would be found here.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env.dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(entry.path(), env.dir()).string();
    if (rel == "config.json" || rel == "cache/im_notify.json") continue;  // the configuration's own
    EXPECT_TRUE(rel.starts_with("cache/widget/")) << rel;
    ++files;
  }
  EXPECT_EQ(files, 6u);  // three valid keys, two files each
}

TEST(WidgetCacheRecord, HoldsTheWidgetColumnsOwnerOnlyAndReadsBackAsASiteRow) {
  WidgetEnv env;
  const std::string config = R"({"widget_title":"Shop help","ai_api_key":"sk-live-SECRET","custom":[1,2]})";
  // The key goes in with blanks around it; the paths and the record below must use the trimmed
  // form.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow("  " + std::string(kSiteKey) + " ", config)).ok());

  // The record holds the AI key in full, so only its owner may read it, while the loader is
  // readable by everyone.
  EXPECT_EQ(FileMode(env.RecordPath()), 0600u);
  EXPECT_EQ(FileMode(env.LoaderPath()), 0644u);
  EXPECT_EQ(FileMode(env.dir() + "/cache/widget") & 0777, 0755u);

  const std::string text = SlurpFile(env.RecordPath());
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"id\": 7,"), std::string::npos) << text;
  const auto record = json::parse(text);
  std::vector<std::string> keys;
  // The plain json type sorts keys by name, so the order in the file is visible only through
  // ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "site_key", "name", "allowed_domains", "widget_config",
                                            "updated_at", "status"}));
  EXPECT_EQ(record["user_id"], 42);
  EXPECT_EQ(record["site_key"], kSiteKey);
  EXPECT_EQ(record["allowed_domains"], "shop.test\n*.shop.test");
  EXPECT_EQ(record["status"], 1);
  EXPECT_EQ(record["widget_config"]["ai_api_key"], "sk-live-SECRET");  // whole in the record
  EXPECT_EQ(record["widget_config"]["widget_title"], "Shop help");
  EXPECT_EQ(record["widget_config"]["custom"], json::parse("[1,2]"));
  // This setting is not in the given configuration; the defaults are merged in before the record
  // is written.
  EXPECT_EQ(record["widget_config"]["primary_color"], "#2563eb");
  EXPECT_EQ(text.find("5ec4e7"), std::string::npos) << "the site secret stays out";
  EXPECT_EQ(text.find("secret-hook"), std::string::npos) << "the notification settings stay out";

  // The record comes back in the shape of a table row. std::get throws on a different type, so
  // these lines check the column types along with the values.
  const std::optional<DbRow> row = LoadSiteWidgetCache(kSiteKey);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(std::get<int64_t>(row->at("id")), 7);
  EXPECT_EQ(std::get<int64_t>(row->at("user_id")), 42);
  EXPECT_EQ(std::get<int64_t>(row->at("updated_at")), 1700000500);
  EXPECT_EQ(std::get<int64_t>(row->at("status")), 1);
  EXPECT_EQ(std::get<std::string>(row->at("site_key")), kSiteKey);
  EXPECT_EQ(std::get<std::string>(row->at("name")), "Demo shop");
  EXPECT_EQ(std::get<std::string>(row->at("allowed_domains")), "shop.test\n*.shop.test");
  // The settings are an object in the file but text in the row, as in the table's own column,
  // hence the parse before comparing.
  EXPECT_EQ(json::parse(std::get<std::string>(row->at("widget_config"))), record["widget_config"]);
  // This extra column is how a caller tells a cached row from one read from the table. A cached
  // row has no site_secret, so code that needs it must have the table's row.
  EXPECT_EQ(std::get<bool>(row->at("_from_widget_cache")), true);
  EXPECT_EQ(row->count("site_secret"), 0u);
}

TEST(WidgetCacheRecord, EmptySettingsAreStoredWithEveryDefault) {
  WidgetEnv env;
  // Empty settings text is accepted and amounts to an empty object, so what is stored is exactly
  // the set of defaults.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, "")).ok());
  const auto record = json::parse(SlurpFile(env.RecordPath()));
  EXPECT_EQ(record["widget_config"], WidgetConfigDefaults());
  EXPECT_EQ(record["widget_config"].size(), 19u);
}

TEST(WidgetCacheRecord, UnusableRecordsAreNoRecord) {
  WidgetEnv env;
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey)).ok());
  const json good = json::parse(SlurpFile(env.RecordPath()));
  // The unchanged record has to load first; otherwise the failures below could have another cause
  // than the one change in each case.
  ASSERT_TRUE(LoadSiteWidgetCache(kSiteKey).has_value());

  // Works on a copy of the good record, so each case differs from it in a single field.
  auto with = [&](const char* key, json value) {
    json changed = good;
    changed[key] = std::move(value);
    return changed.dump();
  };
  // Types are not converted: an id given as the text "7" spoils the record just as broken JSON
  // does. Each case must end in no value, not in an exception.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"status 0", with("status", 0)},
      {"empty site_key", with("site_key", "")},
      {"widget_config not an object", with("widget_config", "text")},
      {"id of the wrong type", with("id", "7")},
      {"not JSON", "{\"id\":7,"},
      {"not an object", "[1,2,3]"},
      {"empty file", ""},
  };
  for (const auto& [name, bytes] : cases) {
    PutFile(env.RecordPath(), bytes);
    EXPECT_FALSE(LoadSiteWidgetCache(kSiteKey).has_value()) << name;
  }
  std::filesystem::remove(env.RecordPath());
  EXPECT_FALSE(LoadSiteWidgetCache(kSiteKey).has_value()) << "missing file";
  // A well-formed key that was never written, unlike the malformed ones refused for their
  // spelling.
  EXPECT_FALSE(LoadSiteWidgetCache("unknownsite").has_value());
}

TEST(WidgetLoader, PublishesTheSettingsWithoutTheAIKeyAndCannotBeBrokenOutOf) {
  WidgetEnv env;
  env.WriteCore(1700000100);
  // Placed unescaped in a script element, this title would close the element and start another.
  const std::string title = "</script><script>alert(1)</script>";
  // The welcome message contains U+2028, a line separator that JSON allows inside strings but that
  // older JavaScript engines take as the end of the line. ai_model is not among the defaults and
  // must still be carried through.
  const json config = {{"widget_title", title},
                       {"welcome_message", "line\xe2\x80\xa8sep & <b>"},
                       {"ai_api_key", "sk-live-SECRET"},
                       {"ai_model", "m1"}};
  DbRow row = SiteRow(kSiteKey, config.dump());
  // Here the domains are a JSON array in text form instead of one per line; the loader must
  // publish them as a real array.
  row["allowed_domains"] = std::string("[\"shop.test\",\"*.shop.test\"]");
  ASSERT_TRUE(WriteSiteWidgetCache(row).ok());

  const std::string loader = SlurpFile(env.LoaderPath());
  EXPECT_TRUE(loader.starts_with("/* Quendal Widget Loader */\n(function(w,d){")) << loader.substr(0, 60);
  EXPECT_EQ(loader.find("ai_api_key"), std::string::npos);
  EXPECT_EQ(loader.find("sk-live-SECRET"), std::string::npos);
  EXPECT_EQ(loader.find("5ec4e7"), std::string::npos);
  EXPECT_EQ(loader.find("</script"), std::string::npos);
  EXPECT_EQ(loader.find("<b>"), std::string::npos);
  EXPECT_EQ(loader.find("\xe2\x80\xa8"), std::string::npos);
  // The angle brackets are written as Unicode escapes, so the source contains no tag while the
  // parsed title further down equals the original.
  EXPECT_NE(loader.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"), std::string::npos);
  EXPECT_NE(loader.find("\\u2028"), std::string::npos);
  // The shared loader, marking the core's element, is called with the core's
  // address and time limit once the settings are merged (the core reads
  // them when it starts).
  EXPECT_NE(loader.find(ScriptLoaderFunctionJS({.marker_attribute = "data-qd-widget-core"})), std::string::npos);
  // The expected call carries the core script's file time as the version in the address, followed
  // by the load time limit.
  const std::size_t core_call =
      loader.find(std::string(kScriptLoaderFunction) + "(\"https://chat.example.test/widget/quendal.js?v=1700000100\"," +
                  std::to_string(kWidgetCoreLoadTimeoutMs) + ")");
  ASSERT_NE(core_call, std::string::npos) << loader;
  // A missing assignment fails this check as well, since npos is larger than any position.
  EXPECT_LT(loader.find("w.QuendalSettings=q;"), core_call);
  EXPECT_NE(loader.find("\"/api/widget/ping\""), std::string::npos);

  const json s = LoaderSettings(loader);
  ASSERT_TRUE(s.is_object()) << loader;
  EXPECT_EQ(s["siteKey"], kSiteKey);
  EXPECT_EQ(s["apiBase"], "https://chat.example.test");
  EXPECT_EQ(s["widgetConfig"]["widget_title"], title);
  EXPECT_EQ(s["widgetConfig"]["ai_model"], "m1");
  EXPECT_FALSE(s["widgetConfig"].contains("ai_api_key"));
  EXPECT_EQ(s["widgetConfig"].size(), 20u);  // 19 defaults and ai_model
  EXPECT_EQ(s["allowedDomains"], json::parse(R"(["shop.test","*.shop.test"])"));
  EXPECT_EQ(s["configVersion"], 1700000500);
  EXPECT_EQ(s["brand"], WidgetBrandSettings());
  EXPECT_EQ(s["assetVersions"], WidgetAssetVersions());
  for (const char* key : {"product_code", "product_name", "brand_team", "brand_url", "copyright"}) {
    EXPECT_TRUE(s["brand"][key].is_string() && !s["brand"][key].get<std::string>().empty()) << key;
  }
  // The record keeps the settings whole.
  EXPECT_EQ(json::parse(SlurpFile(env.RecordPath()))["widget_config"]["ai_api_key"], "sk-live-SECRET");
}

TEST(WidgetLoader, CoreAddressCarriesTheCoreVersionElseTheSiteVersion) {
  WidgetEnv env;
  // No core script: the site's updated_at.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, "", 1700000500)).ok());
  EXPECT_NE(SlurpFile(env.LoaderPath()).find("/widget/quendal.js?v=1700000500\""), std::string::npos);

  // Neither: 0, and no configVersion.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, "", 0)).ok());
  const std::string bare = SlurpFile(env.LoaderPath());
  EXPECT_NE(bare.find("/widget/quendal.js?v=0\""), std::string::npos);
  EXPECT_FALSE(LoaderSettings(bare).contains("configVersion"));

  // A readable core script wins.
  env.WriteCore(1600000000);
  EXPECT_EQ(WidgetCoreJSVersion(), 1600000000);
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, "", 1700000500)).ok());
  // The core's time is lower than the site's and still used, so this is a fixed precedence and not
  // the larger of the two.
  EXPECT_NE(SlurpFile(env.LoaderPath()).find("/widget/quendal.js?v=1600000000\""), std::string::npos);
}

TEST(WidgetLoader, BootstrapKeepsGivenBrandAndTakesAFloatConfigVersion) {
  WidgetEnv env;
  // A brand that is passed in is kept as it stands, without filling in the missing names, whereas
  // the absent assetVersions are added. The version 12.9 is cut to 12, and the base address loses
  // its blanks and trailing slashes.
  const std::string js = BuildWidgetBootstrapJS({{"brand", {{"product_name", "X"}}}, {"configVersion", 12.9}},
                                                " https://a.test/// ");
  EXPECT_NE(js.find("\"https://a.test/widget/quendal.js?v=12\""), std::string::npos) << js;
  const json s = LoaderSettings(js);
  EXPECT_EQ(s["brand"], json({{"product_name", "X"}}));
  EXPECT_TRUE(s.contains("assetVersions"));
}

TEST(WidgetCacheVersion, IsTheLoaderTimeElseTheCachedUpdateTime) {
  WidgetEnv env;
  EXPECT_EQ(SiteWidgetCacheVersion(kSiteKey), 0);
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, "", 1700000500)).ok());
  // The file time is set apart from updated_at so that the two sources can be told from each
  // other: 1700009999 comes from the loader, 1700000500 from the record.
  testing::SetMTime(env.LoaderPath(), 1700009999);
  EXPECT_EQ(SiteWidgetCacheVersion(kSiteKey), 1700009999);
  std::filesystem::remove(env.LoaderPath());
  EXPECT_EQ(SiteWidgetCacheVersion(kSiteKey), 1700000500);
  // The dots make this key invalid, which gives 0 just like a site with no files.
  EXPECT_EQ(SiteWidgetCacheVersion("bad.key.js"), 0);
}

TEST(WidgetCacheDelete, RemovesBothFilesAndReportsWhatItCannotRemove) {
  WidgetEnv env;
  EXPECT_TRUE(DeleteSiteWidgetCache(kSiteKey).ok()) << "no files, no failure";

  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey)).ok());
  EXPECT_TRUE(DeleteSiteWidgetCache(kSiteKey).ok());
  EXPECT_FALSE(FileExists(env.RecordPath()));
  EXPECT_FALSE(FileExists(env.LoaderPath()));

  // A loader path that cannot be unlinked (a directory in its place).
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey)).ok());
  std::filesystem::remove(env.LoaderPath());
  // The inner directory matters: an empty directory could still be removed by a plain remove call,
  // a filled one cannot.
  std::filesystem::create_directories(env.LoaderPath() + "/x");
  ::testing::internal::CaptureStderr();
  const Status st = DeleteSiteWidgetCache(kSiteKey);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find(env.LoaderPath()), std::string::npos) << st.error().message;
  // The failure is reported twice, as the returned status and as a log line naming the site.
  EXPECT_NE(logged.find("[widget cache] site=" + std::string(kSiteKey) + " err=remove "), std::string::npos) << logged;
  EXPECT_FALSE(FileExists(env.RecordPath())) << "the record goes even so";
}

TEST(WidgetSiteLookup, WhenTheTableCannotBeReadTheRecordAnswers) {
  WidgetEnv env;
  testing::FailingDatabase db;
  // With neither a readable table nor a record there is nothing to answer from.
  EXPECT_FALSE(LoadWidgetSiteRecord(db, kSiteKey).has_value());
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey)).ok());
  auto row = LoadWidgetSiteRecord(db, kSiteKey);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->count("_from_widget_cache"), 1u);
  EXPECT_FALSE(LoadWidgetSiteRecord(db, "no/such/key").has_value());
}

TEST(WidgetSiteLookup, FollowsTheTable) {
  WidgetEnv env;
  auto sites = testing::SitesDb::Create();
  if (!sites) {
    // Create can return nothing for two reasons: after a recorded failure the test ends as failed,
    // otherwise it is skipped because no test database is available.
    if (::testing::Test::HasFailure()) return;
    GTEST_SKIP() << testing::kNoTestDbMessage;
  }

  // Not cached yet: the table's row, written to the cache for next time.
  sites->AddSite(kSiteKey, R"({"widget_title":"From table"})", 1700000500);
  auto first = LoadWidgetSiteRecord(sites->db(), kSiteKey);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->count("_from_widget_cache"), 0u);
  // On a cache miss the caller gets the table's full row, including the secret that the record
  // leaves out.
  EXPECT_EQ(RowText(*first, "site_secret"), "5ec4e7000000000000000000000000ff");
  ASSERT_TRUE(FileExists(env.RecordPath()));
  ASSERT_TRUE(FileExists(env.LoaderPath()));

  // Cached and confirmed: the record.
  auto second = LoadWidgetSiteRecord(sites->db(), kSiteKey);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->count("_from_widget_cache"), 1u);
  EXPECT_EQ(RowInt(*second, "user_id"), 42);

  // The table moved on (a save whose cache write was lost): the new row, and
  // the cache catches up.
  sites->Exec("UPDATE qd_sites SET widget_config=?, updated_at=? WHERE site_key=?",
              {R"({"widget_title":"Renamed"})", int64_t{1700000900}, kSiteKey});
  // The cached record is outdated now. The lookup must return the table's row at once and not only
  // from the next call on, and rewrite both files on the way.
  auto third = LoadWidgetSiteRecord(sites->db(), kSiteKey);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->count("_from_widget_cache"), 0u);
  EXPECT_EQ(json::parse(SlurpFile(env.RecordPath()))["updated_at"], 1700000900);
  EXPECT_NE(SlurpFile(env.LoaderPath()).find("Renamed"), std::string::npos);

  // Switched off in the table while its record stays: no longer served, and
  // both files are gone.
  sites->Exec("UPDATE qd_sites SET status=0 WHERE site_key=?", {kSiteKey});
  // The row still exists with status 0, so the table's answer overrides a record that says the
  // site is active.
  EXPECT_FALSE(LoadWidgetSiteRecord(sites->db(), kSiteKey).has_value());
  EXPECT_FALSE(FileExists(env.RecordPath()));
  EXPECT_FALSE(FileExists(env.LoaderPath()));
  // Asked again with both files gone, the site is still refused and the cache is not filled from
  // the switched-off row.
  EXPECT_FALSE(LoadWidgetSiteRecord(sites->db(), kSiteKey).has_value());
  EXPECT_FALSE(LoadWidgetSiteRecord(sites->db(), "sk_quendal_unknown_site").has_value());
}

TEST(WidgetLoaderRefresh, WhenTheTableCannotBeReadTheRecordRewritesAnOutdatedLoader) {
  WidgetEnv env;
  testing::FailingDatabase db;
  env.WriteCore(1700000100);
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey, R"({"widget_title":"Kept"})")).ok());
  // A loader counts as outdated when it is older than the core script, here by 100 seconds.
  testing::SetMTime(env.LoaderPath(), 1700000000);  // older than the core script

  EXPECT_TRUE(RefreshSiteWidgetLoader(db, kSiteKey));
  // Rewriting gives the file the current time, which is past the core's, so the loader no longer
  // counts as outdated.
  EXPECT_GE(testing::MTime(env.LoaderPath()), 1700000100);
  // The title can only have come from the record, because the database fails on its queries.
  EXPECT_NE(SlurpFile(env.LoaderPath()).find("\"widget_title\":\"Kept\""), std::string::npos);
  EXPECT_FALSE(RefreshSiteWidgetLoader(db, "no/such/key"));
  EXPECT_FALSE(RefreshSiteWidgetLoaderFromRecord("no/such/key"));
  // The result tells a refused key from an accepted one, not whether a file was written: a valid
  // key without a record gives true.
  EXPECT_TRUE(RefreshSiteWidgetLoaderFromRecord("sk_quendal_unknown_site")) << "nothing to refresh is no refusal";
}

TEST(WidgetSiteLookup, AStaleRecordThatCannotBeRemovedIsLoggedAndStillRefused) {
  WidgetEnv env;
  auto sites = testing::SitesDb::Create();
  if (!sites) {
    if (::testing::Test::HasFailure()) return;
    GTEST_SKIP() << testing::kNoTestDbMessage;
  }
  // A deleted site whose record survived its deletion.
  ASSERT_TRUE(WriteSiteWidgetCache(SiteRow(kSiteKey)).ok());
  sites->AddSite(kSiteKey, "", 1700000500);
  // The statement has no WHERE clause because the table holds just the one site added above.
  sites->Exec("UPDATE qd_sites SET status=0");
  std::filesystem::remove(env.LoaderPath());
  // A filled directory in the loader's place makes the removal fail in the middle of the lookup.
  std::filesystem::create_directories(env.LoaderPath() + "/x");

  ::testing::internal::CaptureStderr();
  // The failed clean-up must not change the answer: the site stays refused, the failure goes to
  // the log, and the record is removed all the same.
  EXPECT_FALSE(LoadWidgetSiteRecord(sites->db(), kSiteKey).has_value());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[widget cache] site=" + std::string(kSiteKey)), std::string::npos) << logged;
  EXPECT_FALSE(FileExists(env.RecordPath()));
}

TEST(WidgetSiteSync, LogsAFailedWriteAndDoesNotThrowItBack) {
  WidgetEnv env;
  // A file where the cache directory should be.
  PutFile(env.dir() + "/cache/widget", "not a directory");
  ::testing::internal::CaptureStderr();
  // The caller gets no status from this function, so the log line is the only trace of a failed
  // write.
  SyncSiteWidgetCache(SiteRow(kSiteKey));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[widget cache] site=" + std::string(kSiteKey) + " err="), std::string::npos) << logged;
}

}  // namespace
}  // namespace quendal
