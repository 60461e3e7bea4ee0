/*
 * Checks how a request's language is chosen, bound while the handler runs, and remembered in a
 * cookie. The fixture writes an English and a Chinese pack, and Serve sends a request through
 * LocaleMiddleware to a handler that records the text it gets from T. Some tests follow the query,
 * the cookies and the redirects; others check that the binding ends with the request and is not
 * shared between threads. The rest cover the switch endpoint, called through the layer, directly
 * and through a router.
 */
#include "handlers/common/locale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "platform/json.h"
#include "support/locale_fixture.h"

namespace quendal {
namespace {

class LocaleLayer : public testing::LocaleDirTest {
 protected:
  void SetUp() override {
    LocaleDirTest::SetUp();
    WritePackFile("en", "common.json",
                  R"({"hello":"Hello","error_invalid_request":"Invalid request",)"
                  R"("error_method_not_allowed":"Method not allowed"})");
    // This pack has no error_method_not_allowed, so the 405 check further down uses an English
    // cookie.
    WritePackFile("zh-cn", "common.json", R"({"hello":"你好","error_invalid_request":"请求无效"})");
    // The packs must be on disk before this call, since it is what loads them.
    LoadOrFail();
  }

  // The layer around a handler that records what it saw.
  http::Response Serve(const std::string& method, const std::string& path, const std::string& query = "",
                       const std::string& cookie = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_path = path;
    r.raw_query = query;
    r.target = query.empty() ? path : path + "?" + query;
    if (!cookie.empty()) r.headers.Add("Cookie", cookie);
    http::Response w;
    // Both records are reset for each request, because tests call Serve in loops and a value left
    // by the previous call would hide a handler that never ran.
    called_ = false;
    seen_ = "";
    LocaleMiddleware([this](http::Request&, http::Response& res) {
      called_ = true;
      // T is called inside the handler, while the layer's language is bound, so seen_ shows which
      // language was in force and not just which cookie was sent.
      seen_ = T("hello");
      res.Write("served");
    })(r, w);
    return w;
  }

  bool called_ = false;
  std::string seen_;
};

// Keeps every line, repeats included, so comparing with a list of one also proves that no second
// cookie was written.
std::vector<std::string> SetCookies(const http::Response& w) { return w.headers.Values("Set-Cookie"); }

std::string LocaleCookie(const std::string& name, const std::string& code) {
  // 31536000 seconds are 365 days of 86400.
  return name + "=" + code + "; Path=/; Max-Age=31536000; SameSite=Lax";
}

TEST_F(LocaleLayer, QueryLanguageOnGetAndHeadRedirectsWithTheCookie) {
  UseConfig(true);
  for (const char* method : {"GET", "HEAD"}) {
    // The language parameter is taken out of the target and the rest kept. Left in, it would make
    // the redirected request redirect again.
    const http::Response w = Serve(method, "/user/sites", "ov_locale=en&site=3");
    EXPECT_EQ(w.status, 302) << method;
    EXPECT_EQ(w.headers.Get("Location"), "/user/sites?site=3") << method;
    EXPECT_EQ(SetCookies(w), std::vector<std::string>{LocaleCookie("ov_locale", "en")}) << method;
    EXPECT_FALSE(called_) << method;
  }
}

TEST_F(LocaleLayer, QueryLanguageOnPostIsServedInThatLanguage) {
  UseConfig(true);
  // The query wins over the cookie, and zh resolves to the loaded pack zh-cn. A POST is served
  // directly, since after a 302 browsers usually repeat it as a GET without its body.
  const http::Response w = Serve("POST", "/user/sites", "ov_locale=zh&site=3", "ov_locale=en");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(called_);
  EXPECT_EQ(seen_, "你好");
  EXPECT_EQ(SetCookies(w), std::vector<std::string>{LocaleCookie("ov_locale", "zh-cn")});
}

TEST_F(LocaleLayer, RedirectTargets) {
  UseConfig(true);
  struct Case {
    const char* path;
    const char* query;
    const char* location;
    const char* cookie;
  };
  // Paths under /admin use their own cookie. The remaining parameters are sorted by key, with
  // equal keys in their old order: b=2, a=1, a=0 becomes a=1, a=0, b=2. Both lang and ov_locale
  // are dropped, whichever decided. A leading "//" shrinks to one slash and a backslash is
  // encoded, because browsers would otherwise read the location as another host.
  for (const Case& c : {
           Case{"/admin/settings", "lang=zh", "/admin/settings", "ov_admin_locale=zh-cn"},
           Case{"/p", "ov_locale=fr&lang=zh", "/p", "ov_locale=zh-cn"},  // unloaded ov_locale: lang decides
           Case{"/p", "b=2&ov_locale=en&a=1&lang=x&a=0&c=%C3%A9", "/p?a=1&a=0&b=2&c=%C3%A9", "ov_locale=en"},
           Case{"//evil.example/x", "ov_locale=en", "/evil.example/x", "ov_locale=en"},
           Case{"/\\evil.example", "ov_locale=en", "/%5Cevil.example", "ov_locale=en"},
           Case{"/a b", "ov_locale=en&q=x", "/a%20b?q=x", "ov_locale=en"},
       }) {
    const http::Response w = Serve("GET", c.path, c.query);
    EXPECT_EQ(w.status, 302) << c.path << "?" << c.query;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path << "?" << c.query;
    const std::string cookie = w.headers.Get("Set-Cookie");
    EXPECT_EQ(cookie.substr(0, cookie.find(';')), c.cookie) << c.path << "?" << c.query;
  }
}

TEST_F(LocaleLayer, UnloadedQueryLanguageIsIgnored) {
  UseConfig(true);
  // An unknown code, an empty one and two that decode to path-like text: none names a loaded pack,
  // so there is no redirect and the cookie decides.
  for (const char* query : {"ov_locale=fr", "lang=..%2Fen", "ov_locale=", "ov_locale=zh%2F.."}) {
    http::Response w = Serve("GET", "/user/", query, "ov_locale=zh-cn");
    EXPECT_EQ(w.status, 200) << query;
    EXPECT_TRUE(called_) << query;
    EXPECT_EQ(seen_, "你好") << query;
    EXPECT_TRUE(SetCookies(w).empty()) << query;  // the cookie already holds the language
  }
  // Without a cookie the resolved language is written once.
  const http::Response w = Serve("GET", "/user/", "ov_locale=fr");
  EXPECT_EQ(SetCookies(w), std::vector<std::string>{LocaleCookie("ov_locale", "en")});
  EXPECT_EQ(seen_, "Hello");
}

TEST_F(LocaleLayer, SwitchingOffWritesTheCookieOnEveryAnswerAndIgnoresTheQuery) {
  UseConfig(false, "zh-cn");
  for (const char* path : {"/user/", "/static/app.css", "/admin/"}) {
    // The cookies already hold zh-cn, yet the layer writes one again. With switching on, a
    // matching cookie is left alone. The query asks for a loaded language and still has no effect.
    const http::Response w = Serve("GET", path, "ov_locale=en", "ov_locale=zh-cn; ov_admin_locale=zh-cn");
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_TRUE(called_) << path;
    EXPECT_EQ(seen_, "你好") << path;
    // rfind with position 0 can match only at the start, so this tests for the prefix "/admin".
    const std::string name = std::string(path).rfind("/admin", 0) == 0 ? "ov_admin_locale" : "ov_locale";
    EXPECT_EQ(SetCookies(w), std::vector<std::string>{LocaleCookie(name, "zh-cn")}) << path;
  }
}

TEST_F(LocaleLayer, TheBindingEndsWhenTheHandlerThrows) {
  UseConfig(true);
  http::Request r;
  r.method = "GET";
  r.path = "/";
  r.headers.Add("Cookie", "ov_locale=zh-cn");
  http::Response w;
  const http::Handler layer = LocaleMiddleware([](http::Request&, http::Response&) {
    EXPECT_EQ(CurrentLocale(), "zh-cn");
    throw std::runtime_error("boom");
  });
  // The exception passes through the layer unchanged.
  EXPECT_THROW(layer(r, w), std::runtime_error);
  // The binding is undone while the stack unwinds. If it stayed, the next request on this thread
  // could start in the wrong language.
  EXPECT_EQ(CurrentLocale(), "en");
}

// Requests served at once in different languages each see their own.
TEST_F(LocaleLayer, ConcurrentRequestsKeepTheirLanguages) {
  UseConfig(true);
  const http::Handler layer = LocaleMiddleware([](http::Request&, http::Response& w) {
    // Gives other threads a chance to run between binding the language and using it, which would
    // expose a shared binding.
    std::this_thread::yield();
    w.Write(T("hello"));
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread switches language on every request, and neighbouring threads start with
        // different ones, so both a leftover from the previous request and a leak from another
        // thread would give the wrong text.
        const bool zh = (t + i) % 2 == 0;
        http::Request r;
        r.method = "GET";
        // Threads 0 and 4 take the admin path with its own cookie, so both kinds of request run
        // side by side.
        r.path = t % 4 == 0 ? "/admin/x" : "/user/x";
        r.headers.Add("Cookie", std::string(t % 4 == 0 ? "ov_admin_locale=" : "ov_locale=") + (zh ? "zh" : "en"));
        http::Response w;
        layer(r, w);
        if (w.body != (zh ? "你好" : "Hello")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

http::Response CallSwitch(const std::string& method, const std::string& body, const std::string& cookie = "",
                          const std::string& query = "") {
  http::Request r;
  r.method = method;
  r.path = "/api/locale/switch";
  r.raw_path = r.path;
  r.raw_query = query;
  r.body = body;
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  if (!cookie.empty()) r.headers.Add("Cookie", cookie);
  http::Response w;
  // Wrapped in the layer so that the handler's messages come out in the language of the request's
  // cookie.
  LocaleMiddleware(HandleAPILocaleSwitch)(r, w);
  return w;
}

nlohmann::ordered_json Body(const http::Response& w) {
  auto parsed = json::Parse(w.body);
  EXPECT_TRUE(parsed.ok()) << w.body;
  // Text that does not parse gives a null value, on which a lookup by key yields null again, so
  // the caller's comparison fails without a crash.
  return parsed.ok() ? *parsed : nlohmann::ordered_json();
}

TEST_F(LocaleLayer, SwitchAPI) {
  UseConfig(true);
  // The code is matched without regard to case, and the answer and the cookie carry the pack's own
  // spelling, en.
  http::Response ok = CallSwitch("POST", "locale=EN", "ov_locale=zh-cn");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"data\":{\"locale\":\"en\"},\"success\":true}\n");
  EXPECT_EQ(SetCookies(ok), std::vector<std::string>{LocaleCookie("ov_locale", "en")});

  // With an empty body the code is taken from the query. The alias zh-hans resolves to zh-cn.
  http::Response from_query = CallSwitch("POST", "", "ov_locale=en", "locale=zh-hans");
  EXPECT_EQ(from_query.status, 200);
  EXPECT_EQ(Body(from_query)["data"]["locale"], "zh-cn");

  // Refusals carry no cookie and speak the language the request had.
  http::Response unknown = CallSwitch("POST", "locale=fr", "ov_locale=zh-cn");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "{\"message\":\"请求无效\",\"success\":false}\n");
  EXPECT_TRUE(SetCookies(unknown).empty());

  for (const char* bad : {"locale=../en", "locale=", ""}) {
    http::Response w = CallSwitch("POST", bad, "ov_locale=en");
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_EQ(Body(w)["message"], "Invalid request") << bad;
    EXPECT_TRUE(SetCookies(w).empty()) << bad;
  }

  // The parameter here is locale, not ov_locale or lang, so the layer does not redirect and the
  // handler itself answers 405.
  http::Response get = CallSwitch("GET", "", "ov_locale=en", "locale=en&x=1");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Body(get)["message"], "Method not allowed");
  EXPECT_TRUE(SetCookies(get).empty());
}

TEST_F(LocaleLayer, SwitchAPIWithSwitchingOffOrNoConfiguration) {
  // No configuration at all.
  http::Request r;
  r.method = "POST";
  r.path = "/api/locale/switch";
  r.body = "locale=en";
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  http::Response none;
  // Called without the layer, so no request language is bound. A missing configuration is refused
  // just like switching turned off.
  HandleAPILocaleSwitch(r, none);
  EXPECT_EQ(none.status, 403);
  EXPECT_TRUE(SetCookies(none).empty());

  UseConfig(false);
  http::Response off;
  HandleAPILocaleSwitch(r, off);
  EXPECT_EQ(off.status, 403);
  // The message is English because that is the current language outside a binding.
  EXPECT_EQ(Body(off)["message"], "Invalid request");
  EXPECT_TRUE(SetCookies(off).empty());
}

TEST_F(LocaleLayer, RouteTakesOnlyPost) {
  UseConfig(true);
  http::Router router;
  ASSERT_TRUE(RegisterLocaleRoutes(router).ok());
  for (const char* method : {"POST", "GET"}) {
    http::Request r;
    r.method = method;
    r.target = "/api/locale/switch";
    r.path = r.raw_path = r.target;
    r.body = "locale=zh";
    r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    http::Response w;
    // This test puts no LocaleMiddleware around the router, so the cookie comes from the
    // registered route itself.
    router.Serve(r, w);
    if (std::string(method) == "POST") {
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(SetCookies(w), std::vector<std::string>{LocaleCookie("ov_locale", "zh-cn")});
    } else {
      EXPECT_NE(w.status, 200);  // the router refuses other methods before the handler runs
      EXPECT_TRUE(SetCookies(w).empty());
    }
  }
}

}  // namespace
}  // namespace quendal
