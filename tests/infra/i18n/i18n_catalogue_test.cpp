// Loading the packs and looking texts up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "infra/i18n/catalogue.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "support/locale_fixture.h"

namespace quendal {
namespace {

using I18nCatalogue = testing::LocaleDirTest;

// A text that isn't found is returned as its own key, and Tf then uses that key as the format,
// which is how "items: %d" becomes "items: 3".
TEST_F(I18nCatalogue, WithoutCataloguesEveryKeyStandsForItself) {
  EXPECT_EQ(T("handlers.http.unauthorized"), "handlers.http.unauthorized");
  EXPECT_EQ(TLocale("zh-cn", "a.b"), "a.b");
  EXPECT_EQ(Tp("admin/settings", "a.b"), "a.b");
  EXPECT_EQ(Tf("items: %d", 3), "items: 3");
  EXPECT_EQ(CurrentLocale(), "en");
  const ScopedRequestLocale bound("zh-cn");  // nothing loaded: binds the fallback
  EXPECT_EQ(CurrentLocale(), "en");
  EXPECT_EQ(T("x"), "x");
}

TEST_F(I18nCatalogue, FallbackChainAndEmptyTexts) {
  WriteEnAndZh();
  LoadOrFail();
  EXPECT_EQ(FallbackLocale(), "en");

  // Outside a request: the fallback language.
  EXPECT_EQ(T("hello"), "Hello");
  {
    // The binding lasts for this block only; the TLocale calls after it name their language
    // themselves.
    const ScopedRequestLocale bound("zh-cn");
    EXPECT_EQ(T("hello"), "你好");
    EXPECT_EQ(T("only.en"), "English only");  // missing in zh-cn
    EXPECT_EQ(T("bye"), "Bye");               // empty in zh-cn counts as missing
    EXPECT_EQ(T("nowhere"), "nowhere");
  }
  // Names are trimmed, lower-cased and mapped to a pack, so " ZH " and "zh-hans" both reach zh-cn.
  EXPECT_EQ(TLocale(" ZH ", "hello"), "你好");
  EXPECT_EQ(TLocale("zh-hans", "only.en"), "English only");
  EXPECT_EQ(TLocale("fr", "hello"), "Hello");  // not loaded
  // A name with path parts is not resolved to the pack it points at: the answer is the English
  // text, not the Chinese one.
  EXPECT_EQ(TLocale("../zh-cn", "hello"), "Hello");
  EXPECT_EQ(TLocale("en", "nowhere"), "nowhere");
}

TEST_F(I18nCatalogue, LaterFilesReplaceCommonWhateverTheirNames) {
  // Files merge key by key, common.json first and the others in name order. So "m" goes from
  // "common" to "a" to "b", while "c" survives because no later file sets it.
  WritePackFile("en", "common.json", R"({"k":"common","c":"from common","m":"common"})");
  WritePackFile("en", "0first.json", R"({"k":"0first"})");  // sorts before common.json, still loads after it
  WritePackFile("en", "a.json", R"({"m":"a"})");
  WritePackFile("en", "b.json", R"({"m":"b"})");
  // Subdirectories are loaded too, and the extension matches in either case; notes.txt below is
  // passed over.
  WritePackFile("en", "deep/er/x.JSON", R"({"deep":"yes"})");
  WritePackFile("en", "notes.txt", "not a pack file");
  LoadOrFail();
  EXPECT_EQ(T("k"), "0first");
  EXPECT_EQ(T("m"), "b");
  EXPECT_EQ(T("c"), "from common");
  EXPECT_EQ(T("deep"), "yes");
}

TEST_F(I18nCatalogue, PageCataloguesAndTheirFallback) {
  WritePackFile("en", "common.json", R"({"title":"Common"})");
  WritePackFile("en", "admin/settings.json", R"({"title":"Settings","save":"Save"})");
  WritePackFile("en", "user/sites.json", R"({"title":"Sites"})");
  WritePackFile("zh-cn", "common.json", R"({"hello":"你好"})");
  WritePackFile("zh-cn", "admin/settings.json", R"({"save":"保存"})");
  LoadOrFail();

  EXPECT_EQ(T("title"), "Sites");  // the flat catalogue: the last file wins
  struct Case {
    const char* file;
    const char* want;
  };
  // A page may be named with a slash or an underscore, with spaces around it and with a ".json"
  // ending. The ending is matched in lower case only, so "admin/settings.JSON" is an unknown page
  // and gets the flat "Sites".
  for (const Case& c : {Case{"admin/settings", "Settings"}, Case{"admin_settings", "Settings"},
                        Case{"admin/settings.json", "Settings"}, Case{"  admin/settings.json ", "Settings"},
                        Case{"user_sites", "Sites"}, Case{"admin/settings.JSON", "Sites"},
                        Case{"nope", "Sites"}, Case{"", "Sites"}}) {
    EXPECT_EQ(Tp(c.file, "title"), c.want) << "file " << c.file;
  }

  // With zh-cn bound, the lookup tries its page, then the fallback's page, then the flat texts. An
  // unknown page goes straight to the flat texts, where "hello" is found.
  const ScopedRequestLocale bound("zh-cn");
  EXPECT_EQ(Tp("admin/settings", "save"), "保存");
  EXPECT_EQ(Tp("admin/settings", "title"), "Settings");  // the fallback's page before the flat texts
  EXPECT_EQ(Tp("nope", "hello"), "你好");
  EXPECT_EQ(Tpf("admin/settings", "title"), "Settings");
}

TEST_F(I18nCatalogue, FormatsFromPacksNeverFail) {
  WritePackFile("en", "common.json", R"({"count":"%d items, %z and %s","plain":"100%%"})");
  LoadOrFail();
  // Mistakes in a pack's format show up in the text in the style of Go's fmt: a verb without an
  // argument prints a MISSING mark, even the unknown %z, and a surplus argument is appended as
  // EXTRA.
  EXPECT_EQ(Tf("count", 3), "3 items, %!z(MISSING) and %!s(MISSING)");
  EXPECT_EQ(Tf("plain"), "100%");
  EXPECT_EQ(Tf("plain", 1), "100%%!(EXTRA int=1)");
  EXPECT_EQ(Tf("missing %s", "key"), "missing key");  // an untranslated key is the format
}

TEST_F(I18nCatalogue, BrokenFallbackPackFailsAndKeepsThePreviousCatalogues) {
  WriteEnAndZh();
  LoadOrFail();
  // The number 5 is enough to make the file invalid, since values must be strings. Because this is
  // the fallback language, the whole load fails.
  WritePackFile("en", "pages/login.json", R"({"a":"ok","n":5})");
  const Status st = InitLocales();
  ASSERT_FALSE(st.ok());
  // Searching with rfind from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(st.error().message.rfind("i18n: json pages/login.json: ", 0), 0u) << st.error().message;
  EXPECT_EQ(T("hello"), "Hello");  // still the first load's texts

  // The first broken file has to go, or the next two loads would fail because of it and prove
  // nothing about common.json.
  std::filesystem::remove(root_ + "/language/en/pages/login.json");
  WritePackFile("en", "common.json", "[\"not an object\"]");
  EXPECT_FALSE(InitLocales().ok());
  WritePackFile("en", "common.json", "{\"broken\":");
  EXPECT_FALSE(InitLocales().ok());
  EXPECT_TRUE(LocaleAvailable("zh-cn"));
}

// One bad file costs a language its whole pack, good common.json included, but outside the
// fallback language the load still succeeds. Requests for zh-cn then get English.
TEST_F(I18nCatalogue, BrokenOtherPackIsSkipped) {
  WriteEnAndZh();
  WritePackFile("zh-cn", "x.json", R"({"a":["list"]})");
  WritePackFile("ja", "common.json", R"({"hello":"こんにちは"})");
  LoadOrFail();
  EXPECT_FALSE(LocaleAvailable("zh-cn"));
  EXPECT_TRUE(LocaleAvailable("ja"));
  EXPECT_EQ(TLocale("zh-cn", "hello"), "Hello");
}

TEST_F(I18nCatalogue, FallbackPackMissingOrEmpty) {
  WritePackFile("zh-cn", "common.json", R"({"hello":"你好"})");
  Status st = InitLocales();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "i18n: fallback locale \"en\" not loaded");
  EXPECT_FALSE(LocaleAvailable("zh-cn"));  // nothing published

  // A pack that parses but holds no texts counts as not loaded, with the same error as a missing
  // one.
  WritePackFile("en", "common.json", "{}");
  st = InitLocales();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "i18n: fallback locale \"en\" not loaded");

  // A build whose default language is zh-cn falls back to zh-cn.
  ASSERT_TRUE(InitLocalesWithBuildDefault("zh-CN").ok());
  EXPECT_EQ(FallbackLocale(), "zh-cn");
  EXPECT_EQ(T("hello"), "你好");
}

// A language directory without any JSON file has an error of its own, distinct from the one for a
// pack that has no texts.
TEST_F(I18nCatalogue, NoPackAtAll) {
  WritePackFile("en", "readme.txt", "no texts here");
  EXPECT_EQ(SupportedLocales(), std::vector<std::string>{"en"});  // the fallback language alone
  const Status st = InitLocales();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "no json in " + root_ + "/language/en");
}

TEST_F(I18nCatalogue, UnlistableLanguageDirectory) {
  SetLanguageDir(root_ + "/missing");
  // If the directory can't be listed, zh-cn is offered as the single language, while the required
  // fallback remains en; that is why the load below names en.
  EXPECT_EQ(SupportedLocales(), std::vector<std::string>{"zh-cn"});
  const Status st = InitLocales();  // zh-cn cannot be read, and en is not among the packs
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "i18n: fallback locale \"en\" not loaded");
}

TEST_F(I18nCatalogue, ChangesOnDiskWaitForTheNextLoad) {
  WriteEnAndZh();
  LoadOrFail();
  WritePackFile("en", "extra.json", R"({"new.key":"New"})");
  WritePackFile("ja", "common.json", R"({"hello":"こんにちは"})");
  EXPECT_EQ(T("new.key"), "new.key");
  // NormalizeLocale looks at the packs on disk, LocaleAvailable at the loaded catalogues, so the
  // two disagree until the next load.
  EXPECT_EQ(NormalizeLocale("ja"), "ja");  // on disk at once...
  EXPECT_FALSE(LocaleAvailable("ja"));     // ...but not loaded

  // Without debug the reload does nothing, so the new files stay unseen.
  UseConfig(false, "", /*debug=*/false);
  ReloadLocalesIfDebug();
  EXPECT_EQ(T("new.key"), "new.key");

  UseConfig(false, "", /*debug=*/true);
  ReloadLocalesIfDebug();
  EXPECT_EQ(T("new.key"), "New");
  EXPECT_TRUE(LocaleAvailable("ja"));

  // A number in place of a text breaks the fallback pack, so this reload can't replace what is
  // loaded.
  WritePackFile("en", "extra.json", R"({"new.key":1})");
  ReloadLocalesIfDebug();  // fails, logs, keeps the previous catalogues
  EXPECT_EQ(T("new.key"), "New");
}

TEST_F(I18nCatalogue, ReadersKeepTheirCataloguesAcrossReloads) {
  WriteEnAndZh();
  LoadOrFail();
  // Holding this pointer keeps the old state alive while a reload publishes a new one. A reader
  // that needs consistent texts should take it once and look everything up through it, because T
  // follows the newest load.
  const LocaleStatePtr held = CurrentLocaleState();
  WritePackFile("en", "common.json", R"({"hello":"Hi again"})");
  LoadOrFail();
  EXPECT_EQ(*FindText(held->Flat("en"), "hello"), "Hello");
  EXPECT_EQ(T("hello"), "Hi again");
}

}  // namespace
}  // namespace quendal
