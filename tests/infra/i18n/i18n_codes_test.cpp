// Language codes, the packs on disk, their names and flag icons.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "support/locale_fixture.h"

namespace quendal {
namespace {

using I18nCodes = testing::LocaleDirTest;

TEST_F(I18nCodes, NormalizeLocale) {
  // en and zh-cn get no directory here, yet their spellings below still resolve. A code such as ja
  // is accepted only because its directory holds JSON.
  WritePackFile("ja", "common.json", "{}");
  // Two levels down and with a mixed-case extension: pt-br is accepted only if the search enters
  // subdirectories and ignores the case of the extension.
  WritePackFile("pt-br", "sub/dir/texts.Json", "{}");
  WritePackFile("empty", "readme.txt", "");
  struct Case {
    const char* in;
    const char* want;
  };
  // Blanks are trimmed and case is ignored, so " CN " is read as cn and gives zh-cn. An underscore
  // is not turned into a hyphen, so zh_cn gives an empty string, as do fr with no directory and
  // empty with no JSON.
  for (const Case& c : {Case{"zh", "zh-cn"}, Case{" CN ", "zh-cn"}, Case{"zh-Hans", "zh-cn"}, Case{"ZH-CN", "zh-cn"},
                        Case{"en", "en"}, Case{"EN-us", "en"}, Case{"en-GB", "en"}, Case{"ja", "ja"},
                        Case{"JA", "ja"}, Case{"pt-br", "pt-br"}, Case{"fr", ""}, Case{"empty", ""}, Case{"", ""},
                        Case{"  ", ""}, Case{"zh_cn", ""}}) {
    EXPECT_EQ(NormalizeLocale(c.in), c.want) << "input '" << c.in << "'";
  }
}

// Codes from outside never name a path outside the language directory,
// even when such a path would pass the JSON test.
TEST_F(I18nCodes, CodesWithOtherCharactersNeverReachTheDisk) {
  // This directory sits beside language/ and holds both JSON and an icon, so ../evil would find
  // real files if it were joined to the path. An empty answer below therefore comes from the
  // characters of the code, not from a missing file.
  WriteFile(root_ + "/evil/common.json", R"({"x":"y"})");
  WriteFile(root_ + "/evil/evil.svg", "<svg/>");
  WritePackFile("en", "common.json", R"({"x":"y"})");
  for (const char* code : {"../evil", "..", "en/../../evil", "/tmp", "en/", "e n", "en\\..", "ev%2fil", "en.json"}) {
    EXPECT_EQ(NormalizeLocale(code), "") << code;
    EXPECT_FALSE(LanguagePackExists(code)) << code;
    EXPECT_FALSE(LocaleDirHasJSON(code)) << code;
    EXPECT_EQ(LangPackFlagIconURL(code), "") << code;
    EXPECT_EQ(LanguagePackNativeName(code), "") << code;
  }
  EXPECT_TRUE(LanguagePackExists("EN"));
}

TEST_F(I18nCodes, HTMLLangAttr) {
  struct Case {
    const char* in;
    const char* want;
  };
  // With exactly two parts the second is upper-cased: pt-br gives pt-BR and Sr-Latn gives sr-LATN.
  // Three parts stay in lower case, an underscore separates nothing (de_DE gives de_de), and an
  // empty code gives en.
  for (const Case& c : {Case{"zh-hans", "zh-CN"}, Case{"zh", "zh-CN"}, Case{"", "en"}, Case{"EN-GB", "en"},
                        Case{"pt-br", "pt-BR"}, Case{"Sr-Latn", "sr-LATN"}, Case{"sr-latn-rs", "sr-latn-rs"},
                        Case{"de", "de"}, Case{"de_DE", "de_de"}}) {
    EXPECT_EQ(HTMLLangAttr(c.in), c.want) << "input '" << c.in << "'";
  }
}

TEST_F(I18nCodes, SupportedLocalesListsDirectoriesWithJSON) {
  WritePackFile("zh-cn", "common.json", "{}");
  WritePackFile("en", "a/b/c.json", "{}");
  WritePackFile("ja", "dir.json/readme.txt", "");  // a directory named *.json is no file
  WritePackFile("ko", "notes.md", "");
  WriteFile(root_ + "/language/stray.json", "{}");  // a file beside the packs is no pack
  // The link leads to a directory with JSON, but a linked pack is left out of the list.
  std::filesystem::create_symlink(root_ + "/language/en", root_ + "/language/linked");
  EXPECT_EQ(SupportedLocales(), (std::vector<std::string>{"en", "zh-cn"}));
}

TEST_F(I18nCodes, NativeNames) {
  WritePackFile("en", "common.json", R"({"lang.pack.label":" English (UK) ","k":"v"})");
  // No label here: zh-cn then shows a name built into the program, while de below, whose label is
  // empty, shows its bare code.
  WritePackFile("zh-cn", "common.json", R"({"k":"值"})");
  WritePackFile("ja", "common.json", R"({"lang.pack.label":"日本語"})");
  WritePackFile("de", "common.json", R"({"lang.pack.label":""})");
  LoadOrFail();
  EXPECT_EQ(LanguagePackNativeName("en"), "English (UK)");
  // A pack without a label of its own does not take the fallback language's.
  EXPECT_EQ(LanguagePackNativeName("zh"), "简体中文");
  EXPECT_EQ(LanguagePackNativeName("ja"), "日本語");
  EXPECT_EQ(LanguagePackNativeName("de"), "de");
  EXPECT_EQ(LanguagePackNativeName("fr"), "");

  WritePackFile("fr", "common.json", R"({"lang.pack.label":"Français"})");  // on disk, not loaded yet
  EXPECT_EQ(LanguagePackNativeName("fr"), "fr");
}

TEST_F(I18nCodes, FlagIcons) {
  WritePackFile("en", "common.json", "{}");
  WritePackFile("en", "flag.svg", "<svg/>");
  WritePackFile("zh-cn", "common.json", "{}");
  WritePackFile("zh-cn", "zh-cn.svg", "<svg/>");
  // The icon named after the part behind the hyphen wins over zh-cn.svg, and either comes before
  // a.svg, although that is first in order.
  WritePackFile("zh-cn", "cn.svg", "<svg/>");
  WritePackFile("zh-cn", "a.svg", "<svg/>");
  WritePackFile("ja", "common.json", "{}");
  WritePackFile("ja", "b.SVG", "<svg/>");
  WritePackFile("ja", "ja.svg", "<svg/>");
  WritePackFile("ko", "common.json", "{}");
  // No icon of ko is named after the code, so the first name in order is taken: "B flag.Svg"
  // before z.svg. The blank is escaped as %20 in the URL.
  WritePackFile("ko", "z.svg", "<svg/>");
  WritePackFile("ko", "B flag.Svg", "<svg/>");
  WritePackFile("ko", "a.svg/inner.txt", "");  // a directory
  WritePackFile("de", "common.json", "{}");

  EXPECT_EQ(LangPackFlagIconURL("en"), "/language/en/flag.svg");
  EXPECT_EQ(LangPackFlagIconURL("ZH"), "/language/zh-cn/cn.svg");
  EXPECT_EQ(LangPackFlagIconURL("ja"), "/language/ja/ja.svg");
  EXPECT_EQ(LangPackFlagIconURL("ko"), "/language/ko/B%20flag.Svg");
  EXPECT_EQ(LangPackFlagIconURL("de"), "");
  EXPECT_EQ(LangPackFlagIconURL(""), "");
  EXPECT_EQ(LangPackFlagIconURL("xx"), "");
}

TEST_F(I18nCodes, ListingsForMenusAndTheSettingsPage) {
  WritePackFile("en", "common.json", R"({"lang.pack.label":"English"})");
  WritePackFile("en", "gb.svg", "<svg/>");
  WritePackFile("zh-cn", "common.json", R"({"lang.pack.label":"简体中文"})");
  LoadOrFail();
  // The two listings differ in their source: the menu options below hold loaded packs only, while
  // the settings rows also hold ja, which is so far only on disk.
  WritePackFile("ja", "common.json", R"({"lang.pack.label":"日本語"})");  // after the load

  const std::vector<LocaleOption> options = AvailableLocaleOptions();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].code, "en");
  EXPECT_EQ(options[0].label_key, "lang_en");
  EXPECT_EQ(options[0].flag_url, "/language/en/gb.svg");
  EXPECT_EQ(options[1].code, "zh-cn");
  EXPECT_EQ(options[1].label_key, "lang_zh_cn");
  EXPECT_EQ(options[1].flag_url, "");
  // The JSON names differ from the fields (flag, labelKey), and the dump puts them in alphabetical
  // order, so the text can be compared whole.
  EXPECT_EQ(nlohmann::json(options).dump(),
            R"([{"code":"en","flag":"/language/en/gb.svg","labelKey":"lang_en"},)"
            R"({"code":"zh-cn","flag":"","labelKey":"lang_zh_cn"}])");

  const std::vector<LanguagePackInfo> rows = ListLanguagePackInfos("zh");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].code, "en");
  EXPECT_FALSE(rows[0].active);
  EXPECT_EQ(rows[1].code, "ja");
  EXPECT_EQ(rows[1].native_name, "ja");  // not loaded yet
  EXPECT_EQ(rows[2].code, "zh-cn");
  EXPECT_EQ(rows[2].native_name, "简体中文");
  EXPECT_TRUE(rows[2].active);

  // No active code: the site default (here the build's, en).
  const std::vector<LanguagePackInfo> by_default = ListLanguagePackInfos("");
  EXPECT_TRUE(by_default[0].active);
  EXPECT_FALSE(by_default[2].active);

  EXPECT_TRUE(LanguagePackExists("ja"));
  EXPECT_FALSE(LocaleAvailable("ja"));
  EXPECT_FALSE(LocaleAvailable("zh"));  // taken as given
  // Unlike LocaleAvailable, this normalizes first. The result must also be loaded, so ja gives an
  // empty string although its file exists.
  EXPECT_EQ(NormalizeLoadedLocale("ZH"), "zh-cn");
  EXPECT_EQ(NormalizeLoadedLocale("ja"), "");
}

}  // namespace
}  // namespace quendal
