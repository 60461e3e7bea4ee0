// The language of a request, its cookies, the switcher, and the binding of
// a language to the work that serves a request.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/i18n/lang_switcher.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "support/locale_fixture.h"

namespace quendal {
namespace {

using I18nRequest = testing::LocaleDirTest;

// The query goes in as it stands, without the question mark, and target joins it to the path. An
// empty cookie adds no header at all.
http::Request MakeRequest(const std::string& path, const std::string& query = "", const std::string& cookie = "") {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.raw_path = path;
  r.raw_query = query;
  r.target = query.empty() ? path : path + "?" + query;
  if (!cookie.empty()) r.headers.Add("Cookie", cookie);
  return r;
}

TEST_F(I18nRequest, ResolveLocaleWithSwitchingOn) {
  WriteEnAndZh();
  WritePackFile("ja", "common.json", R"({"hello":"こんにちは"})");
  LoadOrFail();
  UseConfig(true);
  struct Case {
    const char* path;
    const char* query;
    const char* cookie;
    const char* want;
  };
  // A value that names no loaded pack is passed over, not turned into the default at once: zh/..
  // in the query lets the cookie ja decide. The admin cookie goes with the plain prefix /admin,
  // which is why /administrator reads it too.
  for (const Case& c : {
           Case{"/", "ov_locale=ZH", "", "zh-cn"},
           Case{"/", "lang=zh-hans", "", "zh-cn"},
           Case{"/", "ov_locale=ja&ov_locale=zh", "", "ja"},  // first value counts
           Case{"/", "ov_locale=fr&lang=zh", "", "zh-cn"},    // unloaded ov_locale: lang decides
           Case{"/", "ov_locale=..%2Fzh-cn", "", "en"},
           Case{"/", "ov_locale=zh/..", "ov_locale=ja", "ja"},
           Case{"/user/sites", "", "ov_locale=zh-cn", "zh-cn"},
           Case{"/user/sites", "", "ov_locale=fr", "en"},
           Case{"/admin/settings", "", "ov_locale=zh-cn", "en"},  // the admin pages have their own cookie
           Case{"/admin/settings", "", "ov_admin_locale=ja; ov_locale=zh", "ja"},
           Case{"/administrator", "", "ov_admin_locale=zh", "zh-cn"},
           Case{"/", "ov_locale=ja", "ov_locale=zh-cn", "ja"},  // the query before the cookie
       }) {
    EXPECT_EQ(ResolveLocale(MakeRequest(c.path, c.query, c.cookie)), c.want)
        << c.path << "?" << c.query << " cookie " << c.cookie;
  }
}

TEST_F(I18nRequest, ResolveLocaleDefaultsAndSwitchingOff) {
  WriteEnAndZh();
  LoadOrFail();
  // With switching off, query and cookie are ignored, and the configured zh is normalized to
  // zh-cn.
  UseConfig(false, "zh");
  EXPECT_EQ(ResolveLocale(MakeRequest("/", "ov_locale=en", "ov_locale=en")), "zh-cn");  // the site default
  EXPECT_EQ(SiteDefaultLocale(), "zh-cn");
  EXPECT_FALSE(IsLanguageSwitchAllowed());

  UseConfig(true, "fr");  // a default without a pack gives the build's default
  EXPECT_EQ(SiteDefaultLocale(), "en");
  EXPECT_EQ(ResolveLocale(MakeRequest("/")), "en");

  // The two functions ask for different things: a JSON file on disk is enough for
  // SiteDefaultLocale, while ResolveLocale also wants the pack loaded and otherwise gives en.
  WritePackFile("fr", "common.json", R"({"hello":"Bonjour"})");  // on disk, not loaded
  EXPECT_EQ(SiteDefaultLocale(), "fr");
  EXPECT_EQ(ResolveLocale(MakeRequest("/")), "en");  // ...but only a loaded default serves
}

TEST_F(I18nRequest, ASinglePackIgnoresQueryCookieAndConfiguration) {
  WritePackFile("en", "common.json", R"({"hello":"Hello"})");
  // The number is not a text, so this pack is rejected while the load as a whole succeeds. Two
  // directories exist, but only one language is loaded.
  WritePackFile("zh-cn", "common.json", R"({"hello":5})");  // fails to load
  LoadOrFail();
  UseConfig(true, "zh-cn");
  EXPECT_EQ(ResolveLocale(MakeRequest("/", "ov_locale=zh-cn", "ov_locale=zh-cn")), "en");
}

TEST_F(I18nRequest, ResolveVisitorLocale) {
  WriteEnAndZh();
  LoadOrFail();
  struct Case {
    const char* hint;
    const char* accept;
    const char* want;
  };
  // The order in the header decides, not the q values: in "fr, zh-TW;q=0.5, en" the first usable
  // entry is zh-TW, although en has the higher weight. A recognised hint comes before the header;
  // en-gb is not one, so zh-HK decides there. ZH_CN with an underscore is accepted as a hint,
  // unlike in NormalizeLocale.
  for (const Case& c : {Case{"auto", "fr-FR,en;q=0.1", "en"}, Case{"auto", "fr, zh-TW;q=0.5, en", "zh-cn"},
                        Case{" ZH_CN ", "en", "zh-cn"}, Case{"en-US", "zh", "en"}, Case{"en-gb", "zh-HK", "zh-cn"},
                        Case{"", "", "en"}, Case{"auto", "de,fr", "en"}, Case{"zh-hans", "", "zh-cn"}}) {
    http::Request r = MakeRequest("/api/widget/init");
    if (*c.accept != '\0') r.headers.Add("Accept-Language", c.accept);
    EXPECT_EQ(ResolveVisitorLocale(r, c.hint), c.want) << c.hint << " / " << c.accept;
  }
}

TEST_F(I18nRequest, VisitorLanguagesThatAreNotLoadedAreSkipped) {
  WritePackFile("en", "common.json", R"({"hello":"Hello"})");
  LoadOrFail();
  http::Request r = MakeRequest("/");
  r.headers.Add("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(ResolveVisitorLocale(r, "auto"), "en");
  EXPECT_EQ(ResolveVisitorLocale(r, "zh"), "zh-cn");  // a hint is taken without a check
}

std::vector<std::string> SetCookies(const http::Response& w) { return w.headers.Values("Set-Cookie"); }

TEST_F(I18nRequest, LanguageCookies) {
  WriteEnAndZh();
  LoadOrFail();
  {
    http::Response w;
    SetLocaleCookieForRequest(w, MakeRequest("/admin/users"), "zh");
    // The admin path selects the cookie name, and the code is stored in its normalized form.
    // Max-Age is 365 * 24 * 3600 seconds, one year.
    EXPECT_EQ(SetCookies(w), std::vector<std::string>{"ov_admin_locale=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax"});
  }
  {
    http::Response w;
    SetLocaleCookieForRequest(w, MakeRequest("/user/"), "EN");
    EXPECT_EQ(SetCookies(w), std::vector<std::string>{"ov_locale=en; Path=/; Max-Age=31536000; SameSite=Lax"});
  }
  {
    http::Response w;
    // A blank name falls back to ov_locale and an unusable code to en, so a well-formed cookie is
    // still written.
    SetLocaleCookieNamed(w, "  ", "../bogus");
    EXPECT_EQ(SetCookies(w), std::vector<std::string>{"ov_locale=en; Path=/; Max-Age=31536000; SameSite=Lax"});
  }
  struct Case {
    const char* cookie;
    const char* code;
    bool writes;
  };
  // ZH already means zh-cn after normalization, so nothing is written; nor is it for fr, which has
  // no pack. ov_admin_locale does not count on a /user/ page, so the last case still sets a
  // cookie.
  for (const Case& c : {Case{"ov_locale=ZH", "zh-cn", false}, Case{"ov_locale=en", "zh-cn", true},
                        Case{"", "zh-cn", true}, Case{"ov_locale=en", "fr", false},
                        Case{"ov_admin_locale=zh-cn", "zh-cn", true}}) {
    http::Response w;
    EnsureLocaleCookie(w, MakeRequest("/user/", "", c.cookie), c.code);
    EXPECT_EQ(SetCookies(w).size(), c.writes ? 1u : 0u) << c.cookie << " -> " << c.code;
  }
}

TEST_F(I18nRequest, SwitchLinks) {
  WriteEnAndZh();
  LoadOrFail();
  struct Case {
    const char* path;
    const char* query;
    const char* code;
    const char* want;
  };
  // The old language and parameters such as ok, msg or err are dropped. The rest is sorted by
  // name, with repeated names keeping their order: a=2 stays before a=1. Values are encoded again,
  // so "x y" becomes x+y. A leading // is cut to one slash, since a browser would take what
  // follows it for another host.
  for (const Case& c : {
           Case{"/user/sites", "ok=1&site=3&lang=en", "zh-cn", "/user/sites?ov_locale=zh-cn&site=3"},
           Case{"/p", "z=1&a=2&a=1&msg=hi&ov_locale=en&flash=x&err=e&n=1&skip=1&id=4&login=1&oauth_link=1&oauth_err=2",
                "ZH", "/p?a=2&a=1&ov_locale=zh-cn&z=1"},
           Case{"/a b", "q=x y&%C3%A9=1", "en", "/a%20b?ov_locale=en&q=x+y&%C3%A9=1"},
           Case{"//evil.example/x", "", "en", "/evil.example/x?ov_locale=en"},
           Case{"/", "", "", "/?ov_locale=en"},  // no code: the site default
       }) {
    const http::Request r = MakeRequest(c.path, c.query);
    EXPECT_EQ(BuildLangSwitchURL(&r, c.code), c.want) << c.path << "?" << c.query;
  }
  EXPECT_EQ(BuildLangSwitchURL(nullptr, "zh"), "/?ov_locale=zh-cn");
}

TEST_F(I18nRequest, Switcher) {
  WritePackFile("en", "common.json", R"({"lang.pack.label":"English"})");
  WritePackFile("en", "us.svg", "<svg/>");
  LoadOrFail();
  UseConfig(true);
  const http::Request r = MakeRequest("/admin/settings", "tab=2");

  // One pack on disk: hidden.
  LangSwitcher one = BuildLangSwitcher(&r, "en");
  EXPECT_FALSE(one.show);
  EXPECT_TRUE(one.options.empty());
  EXPECT_EQ(one.cookie_name, "");

  WritePackFile("zh-cn", "common.json", R"({"lang.pack.label":"简体中文"})");
  LoadOrFail();
  LangSwitcher two = BuildLangSwitcher(&r, "zh");
  EXPECT_TRUE(two.show);
  EXPECT_EQ(two.cookie_name, "ov_admin_locale");
  EXPECT_EQ(two.current, "zh-cn");
  EXPECT_EQ(two.current_label, "简体中文");
  EXPECT_EQ(two.current_flag_icon_url, "");
  ASSERT_EQ(two.options.size(), 2u);
  EXPECT_EQ(two.options[0].folder, "en");
  EXPECT_EQ(two.options[0].label, "English");
  EXPECT_EQ(two.options[0].flag_icon_url, "/language/en/us.svg");
  EXPECT_EQ(two.options[0].url, "/admin/settings?ov_locale=en&tab=2");
  EXPECT_FALSE(two.options[0].active);
  EXPECT_EQ(two.options[1].folder, "zh-cn");
  EXPECT_TRUE(two.options[1].active);

  // Without a request there is no path to select the admin cookie or to link back to, so ov_locale
  // and / are used; the empty code gives en.
  LangSwitcher no_request = BuildLangSwitcher(nullptr, "");
  EXPECT_EQ(no_request.cookie_name, "ov_locale");
  EXPECT_EQ(no_request.current, "en");
  EXPECT_EQ(no_request.options[1].url, "/?ov_locale=zh-cn");

  UseConfig(false);
  LangSwitcher off = BuildLangSwitcher(&r, "en");
  EXPECT_FALSE(off.show);
  EXPECT_TRUE(off.options.empty());
}

TEST_F(I18nRequest, BindingsNestAndEndOnEveryWayOut) {
  WriteEnAndZh();
  LoadOrFail();
  EXPECT_EQ(CurrentLocale(), "en");
  {
    // The language stays bound for the life of this object, and its end brings back the one
    // before. The variable needs its name: an unnamed temporary would be gone after its own
    // statement.
    const ScopedRequestLocale outer("zh");
    EXPECT_EQ(CurrentLocale(), "zh-cn");
    {
      const ScopedRequestLocale inner("en");
      EXPECT_EQ(T("hello"), "Hello");
    }
    EXPECT_EQ(T("hello"), "你好");
    try {
      // Stack unwinding destroys this object before the catch block runs, so the outer zh-cn is
      // bound again afterwards.
      const ScopedRequestLocale failing("en");
      throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(CurrentLocale(), "zh-cn");
  }
  EXPECT_EQ(CurrentLocale(), "en");
  const ScopedRequestLocale unknown("fr");
  EXPECT_EQ(CurrentLocale(), "en");
}

// Threads stand for concurrent requests: each sees only its own language,
// and a thread that serves no request sees the fallback language.
TEST_F(I18nRequest, ConcurrentBindingsNeverSeeEachOther) {
  WriteEnAndZh();
  LoadOrFail();
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it. The rest is captured by reference, which holds
    // because every thread is joined before these locals end.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) {  // background work
          if (T("hello") != "Hello") ++wrong;
          continue;
        }
        // Neighbouring threads want opposite languages in the same round, and each thread changes
        // over every round: thread 1 starts with en, thread 2 with zh-cn. A binding shared between
        // threads would show up as a wrong text.
        const bool zh = (t + i) % 2 == 0;
        const ScopedRequestLocale bound(zh ? "zh-cn" : "en");
        if (T("hello") != (zh ? "你好" : "Hello")) ++wrong;
        if (CurrentLocale() != (zh ? "zh-cn" : "en")) ++wrong;
      }
    });
  }
  // Released only once all eight threads have been created, so that their loops can overlap.
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quendal
