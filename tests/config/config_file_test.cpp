// Loading and writing config.json and cache/im_notify.json.
#include <sys/stat.h>

#include "config/config.h"
#include "config/config_json.h"
#include "config/im_notify_cache.h"
#include "config_test_util.h"

namespace quendal {
namespace {

using testing::ConfigDirTest;
using testing::ExtraEntries;
using testing::FileSizeLimit;
using testing::ModeBits;
using testing::PutFile;
using testing::SlurpFile;
using testing::TestdataPath;

// Adds fixture loading to the directory fixture. The pointer LoadFixture returns lets a test keep
// the loaded record and compare it with the live one after later saves.
class ConfigFileTest : public ConfigDirTest {
 protected:
  // Copies a fixture to ./config.json and loads it.
  ConfigPtr LoadFixture(const std::string& name) {
    PutFile(Path("config.json"), SlurpFile(TestdataPath(name)));
    Result<ConfigPtr> r = LoadConfig(Path("config.json"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // EXPECT_TRUE records a failed load but does not stop the test, so callers have to check the
    // returned pointer before they use it.
    return r.ok() ? *r : nullptr;
  }
};

// Whole files are compared, so a change in key order, spacing or escaping fails here even when the
// values are the same. A deliberate change of format has to update the golden files too.
TEST_F(ConfigFileTest, FullFixtureIsWrittenByteForByteAsTheGoldenFiles) {
  ConfigPtr cfg = LoadFixture("full_config.json");
  ASSERT_TRUE(cfg);
  // The fixture's im_notify section stays live and moves to the side file.
  EXPECT_TRUE(cfg->im_notify.enabled);
  EXPECT_EQ(cfg->im_notify.telegram.bot_token, "123:ABC");
  // The side file is already complete after the load, before any save has been asked for.
  EXPECT_EQ(SlurpFile(Path("cache/im_notify.json")), SlurpFile(TestdataPath("im_notify.golden.json")));

  ASSERT_TRUE(UpdateAndSave().ok());
  EXPECT_EQ(SlurpFile(Path("config.json")), SlurpFile(TestdataPath("full_config.golden.json")));
  EXPECT_EQ(SlurpFile(Path("cache/im_notify.json")), SlurpFile(TestdataPath("im_notify.golden.json")));
  // Both files hold credentials such as the bot token, so only the owner may read or write them.
  EXPECT_EQ(ModeBits(Path("config.json")), 0600u);
  EXPECT_EQ(ModeBits(Path("cache/im_notify.json")), 0600u);
  // Nothing but the expected names may remain, so a temporary file left behind by a save would
  // show up here.
  EXPECT_TRUE(ExtraEntries(dir_, {"config.json", "cache"}).empty());
  EXPECT_TRUE(ExtraEntries(Path("cache"), {"im_notify.json"}).empty());

  // The golden file is a fixed point: loading it (with the side file present)
  // and writing again gives the same bytes and the same record.
  Result<ConfigPtr> again = LoadConfig(Path("config.json"));
  ASSERT_TRUE(again.ok());
  // Compares the two records by value; the second load builds an object of its own.
  EXPECT_EQ(**again, *cfg);
  ASSERT_TRUE(UpdateAndSave().ok());
  EXPECT_EQ(SlurpFile(Path("config.json")), SlurpFile(TestdataPath("full_config.golden.json")));
}

TEST_F(ConfigFileTest, DefaultsAreFilledAtLoadAndTheFileIsCompletedAtOnce) {
  ConfigPtr cfg = LoadFixture("minimal_config.json");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server.host, "0.0.0.0");
  EXPECT_EQ(cfg->server.port, 8020);
  EXPECT_EQ(cfg->database.charset, "utf8mb4");
  EXPECT_EQ(cfg->database.collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(cfg->quota.default_max_sites, 5);
  EXPECT_EQ(cfg->visitor.events_retention_days, 90);
  EXPECT_EQ(cfg->ipgeo.v4_xdb_path, kDefaultIPv4XdbPath);
  EXPECT_EQ(cfg->ipgeo.v6_xdb_path, kDefaultIPv6XdbPath);
  // Load does not write a default into this optional flag. It stays unset, and only the accessor
  // turns that into true.
  EXPECT_FALSE(cfg->app.register_enabled.has_value());
  EXPECT_TRUE(cfg->app.IsRegisterEnabled());
  EXPECT_FALSE(cfg->oauth2.has_value());
  // The file lacked the IP-database paths, so LoadConfig rewrote it.
  EXPECT_EQ(SlurpFile(Path("config.json")), SlurpFile(TestdataPath("minimal_config.golden.json")));
  // Compares addresses: the pointer returned by the load is the live record itself, not an equal
  // copy.
  EXPECT_EQ(GetConfig().get(), cfg.get());
  EXPECT_EQ(ConfigFilePath(), Path("config.json"));
}

TEST_F(ConfigFileTest, LoadDefaultsTable) {
  struct Case {
    const char* json;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {R"({"server":{"port":-1,"host":"  "}})",
       [](const Config& c) {
         EXPECT_EQ(c.server.port, -1);   // only 0 is replaced at load
         EXPECT_EQ(c.server.host, "  ");  // only empty is replaced at load
         // The -1 stays in the record, and 8020 takes its place only when the address is built.
         EXPECT_EQ(SiteURLFor(&c), "http://127.0.0.1:8020");
       }},
      {R"({"database":{"charset":"latin1","collation":"x"},"quota":{"default_max_sites":-2},
          "visitor":{"events_retention_days":-5}})",
       [](const Config& c) {
         EXPECT_EQ(c.database.charset, "latin1");
         EXPECT_EQ(c.database.collation, "x");
         // Unlike the server port, a negative quota or retention value is already replaced at
         // load.
         EXPECT_EQ(c.quota.default_max_sites, 5);
         EXPECT_EQ(c.visitor.events_retention_days, 90);
       }},
      {R"({"app":{"favicon_url":"/cache/favicon/../x.png","favicon_revision":-4}})",
       [](const Config& c) {
         // A favicon path that steps up with ".." is dropped altogether, not normalised, and a
         // negative revision becomes 0.
         EXPECT_EQ(c.app.favicon_url, "");
         EXPECT_EQ(c.app.favicon_revision, 0);
       }},
      {R"j({"app":{"logo_type":"image","logo":"javascript:alert(1)"}})j",
       [](const Config& c) {
         // The logo type falls back together with the refused address, so the record never asks
         // for an image it does not have.
         EXPECT_EQ(c.app.logo_type, "text");
         EXPECT_EQ(c.app.logo, "");
       }},
      {R"({"ipgeo":{"v4_xdb_path":"/x/v4.xdb","v6_xdb_path":" "}})",
       [](const Config& c) {
         // Each path is completed separately: the one that is set stays, and the blank one takes
         // its default.
         EXPECT_EQ(c.ipgeo.v4_xdb_path, "/x/v4.xdb");
         EXPECT_EQ(c.ipgeo.v6_xdb_path, kDefaultIPv6XdbPath);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    PutFile(Path("config.json"), tc.json);
    Result<ConfigPtr> r = LoadConfig(Path("config.json"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    tc.check(**r);
  }
}

TEST_F(ConfigFileTest, FileWithBothIPGeoPathsIsNotRewrittenAtLoad) {
  // Both paths are present, so the load has no reason to write. Port 0 is there on purpose: it
  // gets a default in memory, but that alone must not rewrite the file.
  const std::string text =
      R"({"ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "b.xdb"}, "server": {"port": 0}})";
  PutFile(Path("config.json"), text);
  ASSERT_TRUE(LoadConfig(Path("config.json")).ok());
  EXPECT_EQ(SlurpFile(Path("config.json")), text);
}

// Matching holds for section names as well as the keys inside them, including names with
// underscores.
TEST_F(ConfigFileTest, KeysMatchWithoutRegardToLetterCase) {
  PutFile(Path("config.json"), R"({
    "SERVER": {"Port": 9000, "HOST": "::"},
    "App": {"Site_URL_Secret": "k", "REGISTER_ENABLED": false},
    "language": {"DEFAULT": "en"},
    "OAuth2": {"Enabled": true, "Client_ID": "x"}
  })");
  Result<ConfigPtr> r = LoadConfig(Path("config.json"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Config& c = **r;
  EXPECT_EQ(c.server.port, 9000);
  EXPECT_EQ(c.server.host, "::");
  EXPECT_EQ(c.app.site_url_secret, "k");
  // An explicit false has to arrive as a set value, since an unset flag would read as true.
  EXPECT_EQ(c.app.register_enabled, std::optional<bool>(false));
  EXPECT_EQ(c.language.default_code, "en");
  ASSERT_TRUE(c.oauth2.has_value());
  EXPECT_TRUE(c.oauth2->enabled);
  EXPECT_EQ(c.oauth2->client_id, "x");
}

TEST_F(ConfigFileTest, BadFilesFailTheLoadAndAreNeverRewritten) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file at all
  };
  // Types are strict in both directions: the server port must be a number and the database port
  // must be text, so each of the first two rows would be valid for the other field.
  const Case cases[] = {
      {"port as text", R"({"server": {"port": "8020"}})"},
      {"database port as number", R"({"database": {"port": 3306}})"},
      {"fractional port", R"({"server": {"port": 80.5}})"},
      {"section as list", R"({"app": []})"},
      {"bool as text", R"({"app": {"debug": "true"}})"},
      {"list of numbers", R"({"language": {"available": [1]}})"},
      {"invalid JSON", R"({"server": )"},
      {"top level list", "[]"},
      {"missing file", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the live record, the remembered path and the files, so no row can see what an earlier
    // one left.
    ResetConfigStateForTesting();
    std::filesystem::remove_all(Path("config.json"));
    std::filesystem::remove_all(Path("cache"));
    if (tc.text != nullptr) PutFile(Path("config.json"), tc.text);
    Result<ConfigPtr> r = LoadConfig(Path("config.json"));
    EXPECT_FALSE(r.ok());
    // A failed load publishes neither a record nor a path, so a later save cannot write to the bad
    // file by default.
    EXPECT_EQ(GetConfig().get(), nullptr);
    EXPECT_EQ(ConfigFilePath(), "");
    if (tc.text != nullptr) {
      EXPECT_EQ(SlurpFile(Path("config.json")), tc.text);
    } else {
      EXPECT_FALSE(testing::Exists(Path("config.json")));
    }
    // The load must fail before the step that creates the side file.
    EXPECT_FALSE(testing::Exists(Path("cache")));
  }
}

TEST_F(ConfigFileTest, DirectoryInPlaceOfTheFileIsAnError) {
  ASSERT_EQ(::mkdir(Path("config.json").c_str(), 0755), 0);
  Result<ConfigPtr> r = LoadConfig(Path("config.json"));
  ASSERT_FALSE(r.ok());
  // The message has to name the file, so that whoever reads it knows which one could not be
  // loaded.
  EXPECT_NE(r.error().message.find("config.json"), std::string::npos) << r.error().message;
  EXPECT_EQ(GetConfig().get(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(Path("config.json")));
  // The directory must also stay empty, which shows that no file was written into it.
  EXPECT_TRUE(std::filesystem::is_empty(Path("config.json")));
}

TEST_F(ConfigFileTest, SideFileWinsOverTheSectionInConfigJson) {
  ::mkdir(Path("cache").c_str(), 0755);
  IMNotifyConfig side;
  side.telegram.proxy_url = "http://proxy:3128";
  PutFile(Path("cache/im_notify.json"), EncodeIMNotifyJSON(side));
  // Holds a different proxy from the side file, so the value read back tells which source was
  // used.
  PutFile(Path("config.json"), R"({"im_notify": {"telegram": {"proxy_url": "http://other:1"}}})");
  Result<ConfigPtr> r = LoadConfig(Path("config.json"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->im_notify.telegram.proxy_url, "http://proxy:3128");
  EXPECT_EQ((*r)->EffectiveTelegram().proxy_url, "http://proxy:3128");
}

TEST_F(ConfigFileTest, SectionMovesToTheSideFileAndIsEmptiedInConfigJson) {
  // Both database paths are given so that the load itself has no cause to rewrite config.json; the
  // emptied section below then comes from the explicit save.
  PutFile(Path("config.json"), R"({"ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"},
    "im_notify": {"telegram": {"proxy_url": "socks5://p:1080", "bot_token": "t"}}})");
  Result<ConfigPtr> r = LoadConfig(Path("config.json"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->im_notify.telegram.bot_token, "t");
  auto [side, ok] = ReadIMNotifyJSONFile(Path("cache/im_notify.json"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(side.telegram.proxy_url, "socks5://p:1080");

  // The start-up rewrite: config.json keeps the key with zero values only.
  ASSERT_TRUE(UpdateAndSave().ok());
  Result<Config> file = ParseConfigJSON(SlurpFile(Path("config.json")));
  ASSERT_TRUE(file.ok());
  // Equal to a default record, so no token or address is left in config.json.
  EXPECT_EQ(file->im_notify, IMNotifyConfig{});
  EXPECT_NE(SlurpFile(Path("config.json")).find("\"im_notify\""), std::string::npos);
  // Emptying applies to the written file only; the live record keeps its notification settings.
  EXPECT_EQ(GetConfig()->im_notify.telegram.bot_token, "t");
  EXPECT_EQ(ReadIMNotifyJSONFile(Path("cache/im_notify.json")).first, side);
}

// The encoded text has spaces before it and a line break after it, which the migration must
// accept. Its values have to reach both the live record and the new JSON file before the old
// file's absence counts as success.
TEST_F(ConfigFileTest, LegacyBase64SideFileIsMigratedAndDeleted) {
  ::mkdir(Path("cache").c_str(), 0755);
  // Base64 of {"telegram":{"chat_id":"42"},"daily_report":{"hour":7}}
  PutFile(Path("cache/im_notify.b64"),
          "  eyJ0ZWxlZ3JhbSI6eyJjaGF0X2lkIjoiNDIifSwiZGFpbHlfcmVwb3J0Ijp7ImhvdXIiOjd9fQ==\n");
  PutFile(Path("config.json"), R"({})");
  Result<ConfigPtr> r = LoadConfig(Path("config.json"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->im_notify.telegram.chat_id, "42");
  EXPECT_EQ((*r)->im_notify.daily_report.hour, 7);
  EXPECT_FALSE(testing::Exists(Path("cache/im_notify.b64")));
  EXPECT_EQ(ReadIMNotifyJSONFile(Path("cache/im_notify.json")).first.telegram.chat_id, "42");
}

// Neither side file can be used here, so the section in config.json is the last source left.
TEST_F(ConfigFileTest, UnparsableSideFileFallsBackToTheConfigSection) {
  ::mkdir(Path("cache").c_str(), 0755);
  PutFile(Path("cache/im_notify.json"), "{not json");
  PutFile(Path("cache/im_notify.b64"), "***");
  PutFile(Path("config.json"), R"({"im_notify": {"feishu": {"webhook": "w"}}})");
  Result<ConfigPtr> r = LoadConfig(Path("config.json"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->im_notify.feishu.webhook, "w");
  // The broken JSON side file has been replaced by a readable one built from the section.
  EXPECT_EQ(ReadIMNotifyJSONFile(Path("cache/im_notify.json")).first.feishu.webhook, "w");
  EXPECT_TRUE(testing::Exists(Path("cache/im_notify.b64")));  // not decodable: left alone
}

// Malformed text gives nullopt while empty text gives an empty string, so callers must test the
// optional and not the length. Four characters carry three bytes: "YWJj" gives "abc", and each "="
// stands for one byte fewer. Line breaks inside the text are skipped, but nothing may follow the
// padding.
TEST_F(ConfigFileTest, Base64DecoderTable) {
  EXPECT_EQ(DecodeStdBase64(""), std::optional<std::string>(""));
  EXPECT_EQ(DecodeStdBase64("YQ=="), std::optional<std::string>("a"));
  EXPECT_EQ(DecodeStdBase64("YWI="), std::optional<std::string>("ab"));
  EXPECT_EQ(DecodeStdBase64("YWJj"), std::optional<std::string>("abc"));
  EXPECT_EQ(DecodeStdBase64("YW\r\nJj"), std::optional<std::string>("abc"));
  EXPECT_EQ(DecodeStdBase64("YQ"), std::nullopt);     // padding required
  EXPECT_EQ(DecodeStdBase64("Y==="), std::nullopt);   // too much padding
  EXPECT_EQ(DecodeStdBase64("YQ==YQ=="), std::nullopt);
  EXPECT_EQ(DecodeStdBase64("YW-j"), std::nullopt);   // URL alphabet is not standard
}

TEST_F(ConfigFileTest, UpdateAndSaveAppliesTheChangeToACopy) {
  ConfigPtr before = LoadFixture("minimal_config.json");
  ASSERT_TRUE(before);
  Status st = UpdateAndSave([](Config& c) {
    c.admin.site_url = "https://new.example";
    c.app.footer_embed_code.clear();
    return Status::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(before->admin.site_url, "");  // the record a reader holds never changes
  ConfigPtr after = GetConfig();
  // A save publishes a new object, so code that wants the new values must call GetConfig() again
  // and not keep an old pointer.
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(after->admin.site_url, "https://new.example");
  Result<Config> file = ParseConfigJSON(SlurpFile(Path("config.json")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->admin.site_url, "https://new.example");
  EXPECT_EQ(ModeBits(Path("config.json")), 0600u);
  EXPECT_TRUE(ExtraEntries(dir_, {"config.json", "cache"}).empty());
}

TEST_F(ConfigFileTest, RefusedChangeLeavesRecordAndFilesUntouched) {
  ConfigPtr before = LoadFixture("full_config.json");
  ASSERT_TRUE(before);
  const std::string config_bytes = SlurpFile(Path("config.json"));
  const std::string side_bytes = SlurpFile(Path("cache/im_notify.json"));
  // The return type is spelled out because the body returns an Error, which would otherwise become
  // the lambda's own type instead of Status.
  Status st = UpdateAndSave([](Config& c) -> Status {
    c.server.port = 1;
    return Error{"refused: bad port"};
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "refused: bad port");
  // The same address as before: the edit to port 1 was made on a copy that was dropped with the
  // refusal, and nothing was published.
  EXPECT_EQ(GetConfig().get(), before.get());
  EXPECT_EQ(SlurpFile(Path("config.json")), config_bytes);
  EXPECT_EQ(SlurpFile(Path("cache/im_notify.json")), side_bytes);
}

TEST_F(ConfigFileTest, FailedWriteKeepsTheOldFilesWhileTheChangeStaysLive) {
  ASSERT_TRUE(LoadFixture("full_config.json"));
  // Saves once so that both files have the form a save writes, which makes the sizes and bytes
  // taken below comparable.
  ASSERT_TRUE(UpdateAndSave().ok());
  const ConfigPtr before = GetConfig();
  const std::string config_bytes = SlurpFile(Path("config.json"));
  const std::string side_bytes = SlurpFile(Path("cache/im_notify.json"));

  // Touches a value from each file, so a save has to replace both of them.
  auto change = [](Config& c) {
    c.im_notify.telegram.chat_id = "changed";
    c.admin.site_url = "https://changed.example";
    return Status::Ok();
  };
  // Sizes of what the change would write: the side file fits under the limit,
  // config.json does not, so the failure comes after the side file was
  // replaced and the side file must be put back.
  Config next = *before;
  (void)change(next);
  const size_t new_side = EncodeIMNotifyJSON(next.im_notify).size();
  // The larger of the old and new side file plus one byte: with sizes 900 and 905 the limit is
  // 906. The old side file then fits too when it has to be put back.
  const size_t limit = std::max(new_side, side_bytes.size()) + 1;
  // Guards the set-up: if config.json fitted under the limit, the second pass would not fail at
  // all.
  ASSERT_GT(config_bytes.size(), limit);

  // The cap of 16 bytes already stops the side file, the first one written; the second cap lets
  // that through and stops config.json. Together they cover both points of failure.
  for (const size_t cap : {size_t{16}, limit}) {
    SCOPED_TRACE(cap);
    Status st;
    {
      // Lives in a scope of its own so that the limit covers the save and not the checks after it.
      FileSizeLimit full_disk(cap);
      st = UpdateAndSave(change);
    }
    ASSERT_FALSE(st.ok());
    // The system's text for EFBIG; the save must pass on the underlying reason and not just report
    // that it failed.
    EXPECT_NE(st.error().message.find("File too large"), std::string::npos) << st.error().message;
    // The change is live although it is not on disk; the files are whole.
    EXPECT_EQ(GetConfig()->admin.site_url, "https://changed.example");
    EXPECT_EQ(SlurpFile(Path("config.json")), config_bytes);
    EXPECT_EQ(SlurpFile(Path("cache/im_notify.json")), side_bytes);
    EXPECT_TRUE(ExtraEntries(dir_, {"config.json", "cache"}).empty());
    EXPECT_TRUE(ExtraEntries(Path("cache"), {"im_notify.json"}).empty());
  }

  // Once the disk has room again the same change goes through.
  ASSERT_TRUE(UpdateAndSave(change).ok());
  EXPECT_EQ(GetConfig()->admin.site_url, "https://changed.example");
}

TEST_F(ConfigFileTest, UpdateAndSaveWithoutALiveRecord) {
  // Without a live record there is nothing to copy and change, so the save is refused.
  Status st = UpdateAndSave();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "config not loaded");
}

TEST_F(ConfigFileTest, SaveConfigErrorsAndTarget) {
  Status nil = SaveConfig("", nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message, "config nil");

  Config record;
  record.admin.username = "admin";
  // A path of spaces counts as unset, and no load has left a remembered path to fall back on.
  Status unset = SaveConfig("  ", &record);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message, "config path unset");
  EXPECT_EQ(GetConfig().get(), nullptr);

  // An explicit path: written there and made live; the remembered path stays.
  ASSERT_TRUE(SaveConfig(Path("wizard.json"), &record).ok());
  ASSERT_TRUE(GetConfig());
  EXPECT_EQ(GetConfig()->admin.username, "admin");
  // Saving to an explicit path does not adopt it, so a later save with a blank path would still
  // have no target.
  EXPECT_EQ(ConfigFilePath(), "");
  EXPECT_EQ(ModeBits(Path("wizard.json")), 0600u);
  Result<Config> file = ParseConfigJSON(SlurpFile(Path("wizard.json")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->admin.username, "admin");

  // A blank path: the remembered configuration path.
  ASSERT_TRUE(LoadFixture("minimal_config.json"));
  record.admin.username = "second";
  ASSERT_TRUE(SaveConfig("", &record).ok());
  // The record passed in replaces the file's content, so the name read back is the new one.
  EXPECT_EQ(ParseConfigJSON(SlurpFile(Path("config.json")))->admin.username, "second");
  EXPECT_EQ(ConfigFilePath(), Path("config.json"));
}

// Differs from UpdateAndSave, whose change stays live after a failed write: SaveConfig makes the
// record live only once it is on disk.
TEST_F(ConfigFileTest, SaveConfigFailureDoesNotPublish) {
  ConfigPtr before = LoadFixture("minimal_config.json");
  ASSERT_TRUE(before);
  ASSERT_EQ(::mkdir(Path("taken").c_str(), 0755), 0);
  Config record;
  Status st = SaveConfig(Path("taken"), &record);  // a directory is in the way
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(GetConfig().get(), before.get());
  EXPECT_TRUE(std::filesystem::is_directory(Path("taken")));
  // A failed replacement must clean up as well, leaving no temporary file beside the target.
  EXPECT_TRUE(ExtraEntries(dir_, {"config.json", "cache", "taken"}).empty());
}

TEST_F(ConfigFileTest, PersistIPGeoDefaultsCompletesTheFile) {
  PutFile(Path("config.json"), R"({"ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}})");
  ASSERT_TRUE(LoadConfig(Path("config.json")).ok());
  // Someone removes a path from the file behind the program's back.
  PutFile(Path("config.json"), R"({"ipgeo": {"v4_xdb_path": "a"}})");
  PersistIPGeoDefaultsIfNeeded();
  EXPECT_TRUE(FileHoldsBothIPGeoPaths(SlurpFile(Path("config.json"))));
  // The restored path is "b" from the live record, not the built-in default, so a path the user
  // chose is not lost.
  EXPECT_EQ(ParseConfigJSON(SlurpFile(Path("config.json")))->ipgeo.v6_xdb_path, "b");

  const std::string bytes = SlurpFile(Path("config.json"));
  PersistIPGeoDefaultsIfNeeded();  // nothing missing: no rewrite
  EXPECT_EQ(SlurpFile(Path("config.json")), bytes);
}

// The result says whether something was filled in. It is false for null and for a record that is
// already complete, so a second call on the same record returns false.
TEST_F(ConfigFileTest, EnsureIPGeoDefaults) {
  EXPECT_FALSE(EnsureIPGeoDefaults(nullptr));
  Config c;
  c.ipgeo.v6_xdb_path = "own";
  EXPECT_TRUE(EnsureIPGeoDefaults(&c));
  EXPECT_EQ(c.ipgeo.v4_xdb_path, kDefaultIPv4XdbPath);
  EXPECT_EQ(c.ipgeo.v6_xdb_path, "own");
  EXPECT_FALSE(EnsureIPGeoDefaults(&c));
}

// The values are stored with spaces around them and come back trimmed. The blank description
// counts as unset and gives the built-in text, and the site address keeps its trailing slash.
TEST_F(ConfigFileTest, DerivedValuesReadTheLiveRecord) {
  PutFile(Path("config.json"), R"({"admin": {"site_url": " https://chat.example.com/ "},
    "server": {"port": 9000}, "language": {"default": " zh-cn "},
    "app": {"name": " Acme ", "keywords": " k1,k2 ", "description": "  "}})");
  ASSERT_TRUE(LoadConfig(Path("config.json")).ok());
  EXPECT_EQ(SiteURL(), "https://chat.example.com/");
  EXPECT_EQ(LanguageDefault(), "zh-cn");
  EXPECT_EQ(AppSiteName(), "Acme");
  EXPECT_EQ(AppSiteKeywords(), "k1,k2");
  EXPECT_EQ(AppSiteDescription(), "一行 JS 嵌入，实时在线客服、访客追踪与客服工作台");
}

}  // namespace
}  // namespace quendal
