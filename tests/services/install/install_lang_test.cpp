#include "services/install/install_lang.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http_types.h"
#include "services/install/install_page.h"
#include "services/install_test_env.h"

namespace quendal {
namespace {

http::Request RequestFor(const std::string& query, const std::string& cookie = "") {
  http::Request r;
  r.method = "GET";
  r.raw_query = query;
  if (!cookie.empty()) r.headers.Set("Cookie", cookie);
  return r;
}

// Packs for en and zh-cn, a folder en-US of its own (listed under "en"
// only), a folder fr-CA without a pack and a broken pack for de.
void WritePacks(const testing::InstallRoot& root) {
  root.Write("language/en/install.json", R"({"lang.label":"English","install.title":"Setup <b>"})");
  root.Write("language/zh-cn/install.json", R"({"lang.label":"简体中文","install.title":"安装"})");
  root.Write("language/en-US/install.json", R"({"lang.label":"US"})");
  root.Write("language/xx-only/install.json", R"({"lang.label":"<Only>"})");
  root.Write("language/fr-CA/common.json", "{}");
  root.Write("language/de/install.json", R"({"lang.label": 3})");
}

TEST(InstallLang, CodesNormaliseToPackFolders) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{" EN-US ", "en"}, {"en_GB", "en_gb"}, {"en-gb", "en"}, {"zh_CN", "zh-cn"},
                                         {"ZH", "zh-cn"}, {"zh-Hans", "zh-cn"}, {"zh-TW", "zh-tw"}, {"", ""}}) {
    EXPECT_EQ(InstallLangFolder(c.in), c.want) << c.in;
  }
}

TEST(InstallLang, ListsPacksAndResolvesTheRequestLanguage) {
  testing::InstallRoot root;
  WritePacks(root);
  EXPECT_EQ(ListInstallLanguages(), (std::vector<std::string>{"de", "en", "xx-only", "zh-cn"}));
  {
    // A folder en-US counts only through a pack under its normalised name.
    testing::InstallRoot other;
    other.Write("language/en-US/install.json", R"({"lang.label":"US"})");
    other.Write("language/zh-cn/install.json", R"({"lang.label":"简体中文"})");
    EXPECT_EQ(ListInstallLanguages(), std::vector<std::string>{"zh-cn"});
  }
  for (const char* unsafe : {"../x", "..", ".", "en/../en", ""}) EXPECT_FALSE(InstallLangPackExists(unsafe)) << unsafe;

  struct Case {
    const char* name;
    std::string query, cookie, want;
  };
  for (const Case& c : std::vector<Case>{
           {"query EN-US", "lang=EN-US", "", "en"},
           {"query zh_CN", "lang=zh_CN", "kx_install_lang=en", "zh-cn"},
           {"query without a pack falls to the cookie", "lang=xx", "kx_install_lang=en", "en"},
           {"cookie ../x never counts", "", "kx_install_lang=../x", "en"},  // the build's default language
           {"query ../en never counts", "lang=../en", "", "en"},
       }) {
    SCOPED_TRACE(c.name);
    http::Request r = RequestFor(c.query, c.cookie);
    EXPECT_EQ(ResolveInstallLang(r), c.want);
  }

  // A code without a pack reads the first listed pack, whose broken file is
  // an error that is not cached.
  Result<InstallBundle> fallback = LoadInstallBundle("xx");
  ASSERT_FALSE(fallback.ok());
  EXPECT_NE(fallback.error().message.find("i18n: json language/de/install.json"), std::string::npos);
  root.Write("language/de/install.json", R"({"lang.label":"Deutsch"})");
  ASSERT_TRUE(LoadInstallBundle("xx").ok());
  EXPECT_EQ(LoadInstallBundle("xx")->at("lang.label"), "Deutsch");
  EXPECT_EQ(InstallTr("en-us", "install.title", "-"), "Setup <b>");
  EXPECT_EQ(InstallTr("en", "missing", "fallback"), "fallback");

  http::Response res;
  SetInstallLangCookie(res, "xx");
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  SetInstallLangCookie(res, "EN-GB");
  EXPECT_EQ(res.headers.Get("Set-Cookie"), "kx_install_lang=en; Path=/; Max-Age=31536000; SameSite=Lax");
}

TEST(InstallPage, FillsTheMarkersWithEscapedJSON) {
  testing::InstallRoot root;
  WritePacks(root);
  root.Write("language/de/install.json", R"({"lang.label":"Deutsch"})");
  const std::string page =
      "<script>var a = /*__KX_INSTALL_I18N__*/{};\nvar b = /*__KX_INSTALL_I18N_EN__*/{};\n"
      "var c = /*__KX_INSTALL_LANGS__*/[\n 1,\n 2\n];\nvar d = /*__KX_INSTALL_LANGS__*/[];\n"
      "var e = /*__KX_INSTALL_LANG__*/\"\";</script>";
  // The query's language lands inside the script as a JSON string: nothing
  // in it can close the script element or the string.
  InstallPageTexts texts = InstallPageTextsFor("</script><script>alert(1)</script>\xe2\x80\xa8\xe2\x80\xa9&");
  const std::string filled = FillInstallPage(page, texts);
  EXPECT_EQ(filled.find("</script><script>"), std::string::npos) << filled;
  EXPECT_NE(filled.find("var e = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u2028\\u2029\\u0026\";"),
            std::string::npos)
      << filled;
  // The texts of the first listed pack for a code without one, English, and
  // every list marker kept and filled; "<" in a label escaped.
  EXPECT_NE(filled.find("var a = {\"lang.label\":\"Deutsch\"};"), std::string::npos) << filled;
  EXPECT_NE(filled.find("var b = {\"install.title\":\"Setup \\u003cb\\u003e\",\"lang.label\":\"English\"};"),
            std::string::npos)
      << filled;
  const std::string langs =
      "[{\"code\":\"de\",\"label\":\"Deutsch\"},{\"code\":\"en\",\"label\":\"English\"},{\"code\":\"xx-only\","
      "\"label\":\"\\u003cOnly\\u003e\"},{\"code\":\"zh-cn\",\"label\":\"简体中文\"}]";
  EXPECT_NE(filled.find("var c = /*__KX_INSTALL_LANGS__*/" + langs + ";"), std::string::npos) << filled;
  EXPECT_NE(filled.find("var d = /*__KX_INSTALL_LANGS__*/" + langs + ";"), std::string::npos) << filled;
}

TEST(InstallPage, RestartPageIsEnglishOnlyForEnglish) {
  struct Case {
    std::string cookie;
    bool english;
  };
  for (const Case& c : std::vector<Case>{{"qd_install_lang=en-gb", true},
                                         {"lang=EN", true},
                                         {"qd_install_lang=fr", false},
                                         {"qd_install_lang=zh; lang=en", false},
                                         {"", true}}) {  // the build's default language is English
    SCOPED_TRACE(c.cookie);
    http::Request r = RequestFor("", c.cookie);
    http::Response res;
    ServeInstallRestartRequired(res, ResolveRestartPromptLang(r));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.body.find("<h1>Restart Required</h1>") != std::string::npos, c.english) << res.body;
    EXPECT_EQ(res.body.find("<h1>需要重启服务</h1>") != std::string::npos, !c.english);
    EXPECT_NE(res.body.find("<br><br>"), std::string::npos);
  }
}

}  // namespace
}  // namespace quendal
