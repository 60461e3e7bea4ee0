// The account forms through a real server: registration, login (form and
// AJAX), the keep-alive ping, the password change and logout, with the
// captcha fetched from its endpoint and its code read from the store.
#include "handlers/account/account_pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "handlers/account/account_routes.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/locale.h"
#include "handlers/common/reply.h"
#include "handlers/common/route_deps.h"
#include "handlers/served_router.h"
#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/i18n/translate.h"
#include "platform/http/client_ip.h"
#include "platform/json.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "services/account_test_env.h"
#include "services/accounts/captcha.h"
#include "services/accounts/login_throttle.h"
#include "services/accounts/password.h"
#include "services/pages/templates.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

using testing::AccountDb;
using testing::RawResponse;
using testing::RepoRoot;
using testing::TempConfig;

using testing::EncodeForm;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The name, value and Max-Age of a Set-Cookie line (Max-Age -1 when absent).
struct SetCookieLine {
  std::string name;
  std::string value;
  // Has to differ from 0, because Browser::Send takes a Max-Age of 0 as the order to drop the
  // cookie.
  int64_t max_age = -1;
};

SetCookieLine ParseSetCookie(const std::string& line);

// The Set-Cookie lines of the three login cookies (the locale layer adds
// one of its own).
std::vector<std::string> LoginCookieLines(const RawResponse& res) {
  std::vector<std::string> out;
  for (const std::string& line : res.HeaderValues("Set-Cookie")) {
    // rfind with position 0 matches at the start of the line only, so a cookie name that turns up
    // inside another cookie's value is not counted.
    if (line.rfind("qd_token=", 0) == 0 || line.rfind("qd_uid=", 0) == 0 || line.rfind("qd_uname=", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

// For "qd_uid=7; Path=/; Max-Age=60" the "=" is at 6 and the ";" at 8, so the name is the first 6
// characters and the value has 8 - 6 - 1 = 1 character, "7". "Max-Age=" is 8 characters long, and
// stoll reads the digits after it and stops at the next character that is not one.
SetCookieLine ParseSetCookie(const std::string& line) {
  SetCookieLine c;
  const std::size_t eq = line.find('=');
  const std::size_t semi = line.find(';');
  c.name = line.substr(0, eq);
  c.value = line.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
  if (const std::size_t at = line.find("Max-Age="); at != std::string::npos) c.max_age = std::stoll(line.substr(at + 8));
  return c;
}

// A browser: a cookie jar and a client address of its own (sent as
// X-Forwarded-For through the trusted loopback proxy).
class Browser {
 public:
  Browser(uint16_t port, std::string ip) : port_(port), ip_(std::move(ip)) {}

  RawResponse Get(const std::string& target, Fields headers = {}) { return Send("GET", target, "", headers); }
  RawResponse Head(const std::string& target) { return Send("HEAD", target, "", {}); }
  RawResponse Post(const std::string& target, const Fields& form, Fields headers = {}) {
    return PostRaw(target, EncodeForm(form), std::move(headers));
  }
  // Sends the body as it stands, so a test can post a broken escape such as "%zz". Post would
  // encode the percent sign and turn it into a readable form.
  RawResponse PostRaw(const std::string& target, const std::string& body, Fields headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Send("POST", target, body, headers);
  }

  // A captcha from the endpoint, with its code read from the store (and put
  // back, so that it is still open).
  std::pair<std::string, std::string> Captcha() {
    // The server runs inside the test process, so the captcha it has just made can be looked up in
    // the same store that the handlers use.
    RawResponse res = Get("/api/v1/captcha/new");
    EXPECT_EQ(res.status, 200) << res.body;
    auto body = json::Parse(res.body);
    if (!body.ok() || !(*body)["data"].is_object()) {
      // ASSERT macros work only in functions returning void, so the failure is recorded here and
      // an empty pair is returned. The test then goes on with a captcha that will be refused.
      ADD_FAILURE() << "captcha answer: " << res.body;
      return {};
    }
    const std::string key = (*body)["data"]["key"].get<std::string>();
    // take removes the entry, hence the put further down; without it the form posted next would
    // find no captcha under this key.
    std::optional<std::string> code = ProcessCaptchaStore().take(key);
    if (!code) {
      ADD_FAILURE() << "captcha " << key << " is not in the store";
      return {};
    }
    ProcessCaptchaStore().put(key, *code);
    return {key, *code};
  }

  // The form fields of a solved captcha.
  Fields Solved() {
    // Fetches a new captcha for each call, because one that has been tried is gone, even when the
    // answer was wrong.
    auto [key, code] = Captcha();
    return {{"captcha_key", key}, {"captcha", code}};
  }

  bool Has(const std::string& cookie) const { return jar_.contains(cookie); }
  std::string CookieValue(const std::string& name) const {
    auto it = jar_.find(name);
    return it == jar_.end() ? "" : it->second;
  }
  const std::string& ip() const { return ip_; }

 private:
  // Each request of a browser passes through here. The client address and the jar's cookies go out
  // with it, and the Set-Cookie lines of the answer change the jar before the response is
  // returned, so the next request already carries the new state.
  RawResponse Send(const std::string& method, const std::string& target, const std::string& body, Fields headers) {
    headers.emplace_back("X-Forwarded-For", ip_);
    if (!jar_.empty()) {
      std::string line;
      // The line is empty only before the first cookie, so the pairs are joined as "a=1; b=2"
      // without a separator in front.
      for (const auto& [k, v] : jar_) line += (line.empty() ? "" : "; ") + k + "=" + v;
      headers.emplace_back("Cookie", line);
    }
    std::optional<RawResponse> res = testing::Fetch(port_, method, target, headers, body);
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": no answer";
      return {};
    }
    for (const std::string& line : res->HeaderValues("Set-Cookie")) {
      SetCookieLine c = ParseSetCookie(line);
      // A cookie that is expired or has no value leaves the jar, which lets Has() show whether a
      // logout cleared it. The jar does not count time: a cookie with a positive Max-Age stays
      // until an answer replaces or removes it, and Path is not looked at.
      if (c.max_age == 0 || c.value.empty()) {
        jar_.erase(c.name);
      } else {
        jar_[c.name] = c.value;
      }
    }
    return *res;
  }

  uint16_t port_;
  std::string ip_;
  std::map<std::string, std::string> jar_;
};

// With this header the login answers in JSON instead of a redirect. The form field _ajax=1 has the
// same effect and is used in some of the tests.
const Fields kAjax = {{"X-Requested-With", "XMLHttpRequest"}};

// Takes the first list by value, so the caller's copy stays as it was. The fields of the second
// list follow it, and a name present in both is sent twice.
Fields Join(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AccountPagesTest : public ::testing::Test {
 protected:
  // Puts the process-wide settings, locales, templates and trusted proxies in place before the
  // server starts, so the first request already meets the complete state. A failed ASSERT ends
  // SetUp early and the test body is then not run.
  void SetUp() override {
    LoadSettings(nlohmann::json::object());
    QUENDAL_ACCOUNT_DB_OR_SKIP(db_);

    ResetLocalesForTesting();
    SetLanguageDir((RepoRoot() / "language").string());
    ASSERT_TRUE(InitLocales().ok());
    SetTemplateDir((RepoRoot() / "template/default").string());
    // The browsers connect from loopback and name their own address in X-Forwarded-For. That
    // address counts only when it comes through a trusted proxy; without this entry the browsers
    // would share one address, and with it one count of failed logins.
    auto proxies = http::TrustedProxies::Parse({"127.0.0.1"});
    ASSERT_TRUE(proxies.ok());
    SetTrustedProxies(std::move(*proxies));

    // The throttle belongs to the process, so failures left by an earlier test could hold up the
    // logins of this one.
    ProcessLoginThrottle().Clear();
    ASSERT_TRUE(RegisterAccountPageRoutes(router_).ok());
    ASSERT_TRUE(RegisterAccountAPIRoutes(router_).ok());
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; NewBrowser asks the server which one it got.
    options.port = 0;
    options.io_threads = 1;
    options.handler_threads = 4;
    // The locale layer is wrapped around the router, so each page and API answer passes through
    // it. Both sets of routes are registered before Start, so no request can meet a half-filled
    // router.
    server_ = std::make_unique<http::Server>(options, LocaleMiddleware(router_.AsHandler()));
    ASSERT_TRUE(server_->Listen().ok());
    server_->Start();
  }

  void TearDown() override {
    // TearDown also runs after a failed or skipped SetUp, so there may be no server. When there is
    // one it is stopped first, since its handler threads use the proxies, the throttle, the
    // templates and the locales that are reset below.
    if (server_) server_->Stop();
    server_.reset();
    SetTrustedProxies({});
    ProcessLoginThrottle().Clear();
    ResetTemplatesForTesting();
    ResetLocalesForTesting();
  }

  // Makes a configuration live: the test's settings over a minimal base.
  void LoadSettings(const nlohmann::json& extra) {
    nlohmann::json cfg = {
        {"app", {{"site_url_secret", "secret"}}},
        {"admin", {{"site_url", "https://chat.example.com/"}}},
        {"ipgeo", {{"v4_xdb_path", "data/v4.xdb"}, {"v6_xdb_path", "data/v6.xdb"}}},
    };
    // merge_patch joins objects key by key, replaces other values and removes a key whose new
    // value is null. Each call starts again from the base above, so nothing carries over from an
    // earlier call, and passing an empty object brings the plain settings back.
    cfg.merge_patch(extra);
    const std::string path = config_.dir() + "/config.json";
    // The stream is a temporary and is destroyed at the end of this statement, which flushes and
    // closes the file before LoadConfig reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cfg.dump();
    Result<ConfigPtr> r = LoadConfig(path);
    // A failure here returns from LoadSettings only; the calling test records it and runs on.
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // Local login is not mentioned, so these settings describe a site with sign-on only. The logout
  // address already has a query, which lets the logout test see further parameters being added
  // with "&".
  static nlohmann::json ReadyOAuth() {
    return {{"oauth2",
             {{"enabled", true},
              {"client_id", "cid"},
              {"client_secret", "csecret"},
              {"authorize_url", "https://idp.example.com/authorize"},
              {"token_url", "https://idp.example.com/token"},
              {"userinfo_url", "https://idp.example.com/userinfo"},
              {"redirect_uri", "https://chat.example.com/oauth/callback"},
              {"logout_url", "https://idp.example.com/logout?client=cid"}}}};
  }

  // Every browser of the process has an address of its own, since the
  // captcha endpoint's rate map is process-wide.
  Browser NewBrowser() {
    static std::atomic<int> browsers{0};
    const int n = ++browsers;
    return Browser(server_->Port(), "10.77." + std::to_string(n / 256) + "." + std::to_string(n % 256));
  }

  // Writes the row directly, past the registration form with its rules and its trial plan. In
  // these tests role 2 is an ordinary user, role 1 lands on /admin after login, and status 0 makes
  // the login fail. Without an e-mail the address is the name followed by @example.com. A failed
  // insert is reported and gives 0.
  int64_t CreateUser(const std::string& name, const std::string& password, int role = 2, int status = 1,
                     const std::string& email = "") {
    Result<std::string> hash = HashPassword(password);
    EXPECT_TRUE(hash.ok());
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_users (username, email, password, role, status) VALUES (?, ?, ?, ?, ?)",
        {name, email.empty() ? name + "@example.com" : email, hash.ok() ? *hash : "", role, status});
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }

  int64_t Users() { return db_->Count("SELECT COUNT(*) FROM qd_users"); }

  // An unknown name gives an empty row, on which Text and Int answer with their markers for a
  // missing column, so the comparison fails and the test does not crash.
  DbRow UserRow(const std::string& name) {
    return db_->Row("SELECT * FROM qd_users WHERE username = ?", {name}).value_or(DbRow{});
  }

  // Logs in through the form; gives the answer.
  RawResponse LogIn(Browser& b, const std::string& name, const std::string& password, Fields extra = {},
                    Fields headers = {}) {
    // Getting the solved captcha is a request of its own, so one login means two requests and the
    // jar may change before the form is posted. The extra fields go last in the form.
    Fields form = Join({{"username", name}, {"password", password}}, b.Solved());
    return b.Post("/login", Join(form, extra), std::move(headers));
  }

  RawResponse Register(Browser& b, const std::string& name, const std::string& email, const std::string& password,
                       const std::string& password2) {
    Fields form = {{"username", name}, {"email", email}, {"password", password}, {"password2", password2}};
    return b.Post("/register", Join(form, b.Solved()));
  }

  TempConfig config_;
  std::unique_ptr<AccountDb> db_;
  http::Router router_;
  // Declared after the router and the database, so it would be destroyed before them even if
  // TearDown had not already reset it.
  std::unique_ptr<http::Server> server_;
};

// The two markers keep a column that is absent apart from one that holds another type, so a failed
// comparison says which of the two it was.
std::string Text(const DbRow& row, const char* col) {
  auto it = row.find(col);
  if (it == row.end()) return "<missing>";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "<not text>";
}
// Gives -999 for a missing column and -998 for one that holds no integer; none of the tests
// expects either number.
int64_t Int(const DbRow& row, const char* col) {
  auto it = row.find(col);
  if (it == row.end()) return -999;
  if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
  return -998;
}

nlohmann::ordered_json Body(const RawResponse& res) {
  auto parsed = json::Parse(res.body);
  EXPECT_TRUE(parsed.ok()) << res.body;
  // After a parse failure this is a null value. Indexing it with a key gives null again, so the
  // callers' comparisons fail in the ordinary way.
  return parsed.ok() ? *parsed : nlohmann::ordered_json();
}

TEST_F(AccountPagesTest, RegisterLogInPingChangePasswordAndLogOut) {
  Browser b = NewBrowser();
  RawResponse page = b.Get("/register");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("name=\"password2\""), std::string::npos);

  // The blanks and capitals are there to be normalised: the row is found under "new_owner" without
  // blanks, and its address is stored trimmed and in lower case.
  RawResponse reg = Register(b, "  new_owner ", " New.Owner@Example.COM ", "s3cret-pass", "s3cret-pass");
  ASSERT_EQ(reg.status, 302) << reg.body;
  EXPECT_EQ(reg.Header("Location"), "/login?ok=1");
  EXPECT_FALSE(b.Has("qd_token"));  // registration does not log in

  const DbRow row = UserRow("new_owner");
  EXPECT_EQ(Text(row, "email"), "new.owner@example.com");
  EXPECT_EQ(Int(row, "role"), 2);
  EXPECT_EQ(Int(row, "status"), 1);
  EXPECT_EQ(Text(row, "plan_id"), "trial");
  EXPECT_EQ(Int(row, "max_sites"), 3);  // the trial plan's limit
  EXPECT_EQ(Int(row, "max_sessions_month"), 10000);
  EXPECT_EQ(Int(row, "history_retention_days"), 90);
  // 1209600 seconds are 14 days. The tolerance of 5 seconds covers the time between the server's
  // insert and this check, and EXPECT_NEAR compares doubles, hence the casts.
  EXPECT_NEAR(static_cast<double>(Int(row, "plan_expires_at")), static_cast<double>(testing::Now() + 1209600), 5);
  // Compares the first 16 characters, which fixes the order of the first two keys and the value of
  // "ai" but leaves the rest of the feature list open.
  EXPECT_EQ(Text(row, "features_json").substr(0, 16), "{\"ai\":true,\"api\"");
  // This is the address from X-Forwarded-For, not the loopback address of the connection, so it
  // also shows that the trusted proxy setting works.
  EXPECT_EQ(Text(row, "reg_ip"), b.ip());
  EXPECT_EQ(Text(row, "last_ip"), b.ip());
  EXPECT_TRUE(VerifyPassword("s3cret-pass", Text(row, "password")));

  RawResponse welcome = b.Get("/login?ok=1");
  EXPECT_EQ(welcome.status, 200);
  EXPECT_NE(welcome.body.find("Your account has been created. Please log in"), std::string::npos);

  // The form login with "remember" and a local target.
  RawResponse in = LogIn(b, "new_owner", "s3cret-pass", {{"remember", "on"}, {"redirect", "/user/sites"}});
  ASSERT_EQ(in.status, 302) << in.body;
  EXPECT_EQ(in.Header("Location"), "/user/sites");
  ASSERT_EQ(LoginCookieLines(in).size(), 3u);
  for (const std::string& line : LoginCookieLines(in)) EXPECT_EQ(ParseSetCookie(line).max_age, 2592000);
  ASSERT_TRUE(b.Has("qd_token"));

  RawResponse ping = b.Get("/api/auth/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{\"data\":{\"ok\":true,\"username\":\"new_owner\"},\"success\":true}\n");
  // With 30 minutes left, the ping extends the login by a day.
  db_->Exec("UPDATE qd_users SET token_expire_at = UNIX_TIMESTAMP() + 1800 WHERE username = 'new_owner'");
  RawResponse renewed = b.Get("/api/auth/ping");
  EXPECT_EQ(renewed.status, 200);
  ASSERT_EQ(LoginCookieLines(renewed).size(), 3u);
  EXPECT_EQ(ParseSetCookie(LoginCookieLines(renewed)[0]).max_age, 86400);
  // The login is renewed on both sides, in the cookies and in the row. The server worked out the
  // expiry a little before Now() is read here, so the stored time may lie slightly below a full
  // day from now.
  EXPECT_GE(Int(UserRow("new_owner"), "token_expire_at"), testing::Now() + 86400 - 5);

  // The password change keeps this login under a new token; a copy of the
  // old cookie stops working.
  RawResponse form = b.Get("/user/password");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("name=\"old_password\""), std::string::npos);
  // The copy has a jar of its own. It keeps the old token when the answer to the password change
  // puts a new one into b.
  Browser copied = b;
  const std::string old_token = b.CookieValue("qd_token");
  const int64_t expiry_before = Int(UserRow("new_owner"), "token_expire_at");
  RawResponse changed = b.Post("/user/password", {{"old_password", "s3cret-pass"},
                                                  {"new_password", "n3w-secret"},
                                                  {"new_password2", "n3w-secret"}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find("Your password has been changed"), std::string::npos);
  EXPECT_NE(b.CookieValue("qd_token"), old_token);
  // The comparison is exact because the new token takes over the old expiry; changing the password
  // does not prolong the login.
  EXPECT_EQ(Int(UserRow("new_owner"), "token_expire_at"), expiry_before);
  EXPECT_EQ(b.Get("/api/auth/ping").status, 200);
  EXPECT_EQ(copied.Get("/api/auth/ping").status, 401);

  // Log out: every cookie expires and the stored login ends.
  RawResponse out = b.Get("/logout");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.Header("Location"), "/");
  const std::vector<std::string> expired = LoginCookieLines(out);
  ASSERT_EQ(expired.size(), 3u);
  for (const std::string& line : expired) {
    // A browser deletes a cookie only if name, domain and path match the stored one, so the
    // expiring line has to carry the path as well as an empty value and Max-Age=0.
    EXPECT_NE(line.find("=; Path=/; Max-Age=0"), std::string::npos) << line;
    EXPECT_EQ(line.find("HttpOnly"), std::string::npos) << line;
  }
  EXPECT_FALSE(b.Has("qd_token"));
  // Ending the login in the row matters as much as clearing the cookies, since a copy of the
  // cookies held elsewhere would otherwise go on working.
  EXPECT_EQ(Int(UserRow("new_owner"), "token_expire_at"), 0);
  EXPECT_EQ(b.Get("/api/auth/ping").status, 401);

  // The new password works (AJAX, by e-mail in another letter case); the old one no longer does.
  RawResponse old = LogIn(b, "new_owner", "s3cret-pass", {}, kAjax);
  EXPECT_EQ(old.body, "{\"message\":\"Wrong user name or password\",\"success\":false}\n");
  RawResponse ajax = LogIn(b, "NEW.OWNER@example.com", "n3w-secret", {}, kAjax);
  EXPECT_EQ(ajax.status, 200);
  EXPECT_EQ(ajax.body, "{\"message\":\"\",\"redirect\":\"/user\",\"success\":true}\n");
  ASSERT_EQ(LoginCookieLines(ajax).size(), 3u);
  // Without "remember" the login lasts one day, 86400 seconds, against the 30 days of the first
  // login.
  for (const std::string& line : LoginCookieLines(ajax)) EXPECT_EQ(ParseSetCookie(line).max_age, 86400);
  EXPECT_EQ(b.Get("/api/auth/ping").status, 200);
}

TEST_F(AccountPagesTest, RepeatedFailuresMakeTheFormSayWhenToTryAgain) {
  CreateUser("guessed", "right-pass-1");
  Browser b = NewBrowser();
  // Four failures, then the right password: logged in, and the count starts over.
  for (int i = 0; i < kAccountFailuresBeforeWait - 1; ++i) {
    EXPECT_EQ(Body(LogIn(b, "guessed", "wrong-" + std::to_string(i), {}, kAjax))["success"], false);
  }
  ASSERT_EQ(Body(LogIn(b, "guessed", "right-pass-1", {}, kAjax))["success"], true);
  // Five failures by either of its names: from then on even the right
  // password is not checked, and the answer says when to try again.
  for (int i = 0; i < kAccountFailuresBeforeWait; ++i) {
    // Even rounds use the e-mail and odd rounds the name, which makes three and two failures out
    // of five. Neither spelling reaches the limit by itself, so the hold below shows that both
    // count for the same account.
    const std::string name = i % 2 ? "guessed" : "GUESSED@example.com";
    // Each of the five must still get the ordinary message. That also proves the earlier success
    // cleared the count: with four failures left over, the second attempt here would already be
    // held up.
    EXPECT_EQ(Body(LogIn(b, name, "wrong-" + std::to_string(i), {}, kAjax))["message"],
              "Wrong user name or password");
  }
  Browser fresh = NewBrowser();  // another address: the account itself waits
  RawResponse held = LogIn(fresh, "guessed", "right-pass-1", {}, kAjax);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(Body(held)["success"], false);
  EXPECT_EQ(Body(held)["message"], "Too many failed logins. Please try again in 1 min");
  EXPECT_FALSE(fresh.Has("qd_token"));

  // Without script: back to the form, which says it in the page's language.
  RawResponse form = LogIn(fresh, "guessed", "right-pass-1");
  ASSERT_EQ(form.status, 302);
  // The wait travels in the address as a number of minutes and the page builds its sentence from
  // it, so the form login ends up with the same text as the AJAX answer.
  EXPECT_EQ(form.Header("Location"), "/login?err=throttled&wait=1");
  RawResponse page = fresh.Get("/login?err=throttled&wait=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Too many failed logins. Please try again in 1 min"), std::string::npos);
  // The new default language takes effect in the running server; the same browser and address now
  // give the Chinese sentence with the number filled in.
  LoadSettings({{"language", {{"default", "zh-cn"}}}});
  RawResponse zh = fresh.Get("/login?err=throttled&wait=1");
  EXPECT_NE(zh.body.find("登录失败次数过多，请 1 分钟后再试"), std::string::npos);
  // Puts the base settings back, as the checks below compare English texts.
  LoadSettings(nlohmann::json::object());

  // Names that do not exist count too, per address: twenty failures from one
  // address hold up its next attempt on any account.
  Browser guesser = NewBrowser();
  for (int i = 0; i < kAddressFailuresBeforeWait; ++i) {
    // Each name is tried once, so no name gets near the limit for an account and only the count of
    // the address grows. The last of these attempts must still get the ordinary message; the hold
    // begins with the one after it.
    EXPECT_EQ(Body(LogIn(guesser, "nobody" + std::to_string(i), "x-wrong", {}, kAjax))["message"],
              "Wrong user name or password");
  }
  // This account has no failures of its own. The refusal of its right password can therefore come
  // only from the address, and the success from another address shows that the account itself is
  // not held.
  CreateUser("bystander", "right-pass-2");
  EXPECT_EQ(Body(LogIn(guesser, "bystander", "right-pass-2", {}, kAjax))["success"], false);
  Browser elsewhere = NewBrowser();
  EXPECT_EQ(Body(LogIn(elsewhere, "bystander", "right-pass-2", {}, kAjax))["success"], true);
}

TEST_F(AccountPagesTest, ASecondLoginElsewhereEndsTheFirst) {
  CreateUser("roamer", "roam-pass-1");
  Browser first = NewBrowser();
  Browser second = NewBrowser();
  ASSERT_EQ(LogIn(first, "roamer", "roam-pass-1").status, 302);
  EXPECT_EQ(first.Get("/api/auth/ping").status, 200);
  // A user has one stored login, so this one replaces the token of the first. The first browser
  // still sends its old cookies, but they no longer match and its ping gives 401.
  ASSERT_EQ(LogIn(second, "roamer", "roam-pass-1").status, 302);
  EXPECT_EQ(second.Get("/api/auth/ping").status, 200);
  RawResponse stale = first.Get("/api/auth/ping");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(Body(stale)["success"], false);
  // Logging the second browser out ends every login of the user.
  EXPECT_EQ(second.Get("/logout?from_main=1").status, 302);
  EXPECT_EQ(second.Get("/api/auth/ping").status, 401);
}

TEST_F(AccountPagesTest, LoginTargetsAndRefusals) {
  CreateUser("owner", "owner-pass-1");
  CreateUser("boss", "boss-pass-1", 1);
  CreateUser("gone", "gone-pass-1", 2, 0);
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* redirect;
    const char* location;  // of the form login
    const char* message;   // of the AJAX login; "" for success
  };
  // The location serves both kinds of login: the Location header of the form and, on success, the
  // "redirect" of the JSON answer. A target outside the site is replaced by the default page of
  // the role and does not fail the login. Blanks around the name are dropped, while one after the
  // password makes it wrong. Wrong passwords, unknown names and disabled users get the same
  // answer, so it does not tell which names exist.
  const Case cases[] = {
      {"user default", "owner", "owner-pass-1", "", "/user", ""},
      {"admin default", "boss", "boss-pass-1", "", "/admin", ""},
      {"local target", "owner", "owner-pass-1", "/user/sites?x=1", "/user/sites?x=1", ""},
      {"protocol-relative target", "owner", "owner-pass-1", "//evil.example/x", "/user", ""},
      {"backslash target", "boss", "boss-pass-1", "/\\evil.example", "/admin", ""},
      {"absolute target", "owner", "owner-pass-1", "https://evil.example/", "/user", ""},
      {"by e-mail", "owner@example.com", "owner-pass-1", "", "/user", ""},
      {"name with blanks", "  owner\t", "owner-pass-1", "", "/user", ""},
      {"wrong password", "owner", "owner-pass-2", "/user/sites", "/login?err=1", "Wrong user name or password"},
      {"password with a blank", "owner", "owner-pass-1 ", "", "/login?err=1", "Wrong user name or password"},
      {"unknown user", "nobody", "owner-pass-1", "", "/login?err=1", "Wrong user name or password"},
      {"disabled user", "gone", "gone-pass-1", "", "/login?err=1", "Wrong user name or password"},
      {"empty name", "", "owner-pass-1", "", "/login?err=1", "Wrong user name or password"},
      {"empty password", "owner", "", "", "/login?err=1", "Wrong user name or password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessLoginThrottle().Clear();  // each case on its own, not the sixth failure of one account
    Fields extra = {{"redirect", c.redirect}};
    // Form and AJAX use separate browsers, so the cookie check sees the result of this one login
    // and the second attempt starts with an empty jar.
    Browser form = NewBrowser();
    RawResponse res = LogIn(form, c.user, c.password, extra);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.Header("Location"), c.location);
    // An empty message marks a case that succeeds, and the login cookie must be there in exactly
    // those cases.
    EXPECT_EQ(form.Has("qd_token"), std::string(c.message).empty());

    Browser ajax = NewBrowser();
    // Asks for JSON with the form field this time, not with the header.
    RawResponse json = LogIn(ajax, c.user, c.password, Join(extra, {{"_ajax", "1"}}));
    // A refused AJAX login is still answered with 200; the caller has to look at "success".
    EXPECT_EQ(json.status, 200);
    auto body = Body(json);
    EXPECT_EQ(body["success"], std::string(c.message).empty());
    EXPECT_EQ(body["message"], c.message);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(body["redirect"], c.location);
    }
  }

  // "remember" asks for 30 days only with "on" or "1".
  for (const char* value : {"on", "1", "yes", "true", ""}) {
    Browser b = NewBrowser();
    RawResponse res = LogIn(b, "owner", "owner-pass-1", {{"remember", value}});
    const int64_t want = std::string(value) == "on" || std::string(value) == "1" ? 2592000 : 86400;
    ASSERT_EQ(LoginCookieLines(res).size(), 3u);
    for (const std::string& line : LoginCookieLines(res)) EXPECT_EQ(ParseSetCookie(line).max_age, want) << value;
  }
}

TEST_F(AccountPagesTest, CaptchaRefusalsComeBeforeTheAccountAndUseTheCaptchaUp) {
  CreateUser("owner", "owner-pass-1");
  Browser b = NewBrowser();
  auto [key, code] = b.Captcha();
  // Makes sure that the answer is wrong: it is "2222" unless that happens to be the code, and then
  // "3333".
  const std::string wrong = code == "2222" ? "3333" : "2222";

  RawResponse res = b.Post("/login", {{"username", "owner"},
                                      {"password", "owner-pass-1"},
                                      {"captcha_key", key},
                                      {"captcha", wrong},
                                      {"redirect", "/user/sites?a=1"}});
  EXPECT_EQ(res.status, 302);
  // The target survives the refusal, so a second try still leads there. It is escaped as one
  // value, with "?" as %3F and "=" as %3D, and so cannot be taken for parameters of the login
  // page.
  EXPECT_EQ(res.Header("Location"), "/login?err=captcha&redirect=%2Fuser%2Fsites%3Fa%3D1");
  // The right answer afterwards is refused: the captcha is gone.
  RawResponse again = b.Post("/login", {{"username", "owner"}, {"password", "owner-pass-1"}, {"captcha_key", key},
                                        {"captcha", code}, {"_ajax", "1"}});
  EXPECT_EQ(again.body,
            "{\"message\":\"The verification code is wrong or has expired. Please try again\",\"success\":false}\n");

  struct Case {
    const char* name;
    Fields captcha;
  };
  // The key here is the one used up above. With the right password in each case, the refusal must
  // come from the captcha, which is checked before the account; the registration form is tried
  // with the same fields.
  const Case cases[] = {
      {"no captcha fields", {}},
      {"empty answer", {{"captcha_key", key}, {"captcha", ""}}},
      {"unknown or expired key", {{"captcha_key", std::string(32, 'a')}, {"captcha", code}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = b.Post("/login", Join({{"username", "owner"}, {"password", "owner-pass-1"}}, c.captcha));
    EXPECT_EQ(r.Header("Location"), "/login?err=captcha");
    RawResponse reg = b.Post("/register", Join({{"username", "fresh_name"},
                                                {"email", "fresh@example.com"},
                                                {"password", "fresh-pass-1"},
                                                {"password2", "fresh-pass-1"}},
                                               c.captcha));
    EXPECT_EQ(reg.Header("Location"), "/register?err=captcha");
  }
  EXPECT_FALSE(b.Has("qd_token"));
  // The one account is "owner", so none of the refused registrations left a "fresh_name" behind.
  EXPECT_EQ(Users(), 1);

  // The answer is accepted in lower case with blanks around it.
  auto [key2, code2] = b.Captcha();
  std::string lower = code2;
  // tolower is defined only for unsigned char values and EOF, and a plain char may be negative,
  // hence the inner cast.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  RawResponse ok = b.Post("/login", {{"username", "owner"}, {"password", "owner-pass-1"}, {"captcha_key", key2},
                                     {"captcha", " " + lower + " "}});
  EXPECT_EQ(ok.Header("Location"), "/user");

  // The login page shows the captcha refusal and keeps a safe target only.
  RawResponse page = b.Get("/login?err=captcha&redirect=%2Fuser%2Fsites");
  EXPECT_NE(page.body.find("The verification code is wrong or has expired"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"/user/sites\""), std::string::npos);
  RawResponse unsafe = b.Get("/login?redirect=%2F%2Fevil.example");
  // The refused target is left out of the page altogether, not just out of the form's hidden
  // field.
  EXPECT_EQ(unsafe.body.find("evil.example"), std::string::npos);
  // A target that is not UTF-8 still gives the page.
  EXPECT_EQ(b.Get("/login?redirect=%2F%FF%FE&err=%FF").status, 200);
}

TEST_F(AccountPagesTest, RegistrationRefusalsCreateNoAccount) {
  CreateUser("alice", "alice-pass-1", 2, 1, "alice@example.com");
  // 250 letters and the 12 characters of "@example.com" make 262. The string has a name of its own
  // because the table keeps only its c_str() pointer, which must stay valid while the cases run.
  const std::string overlong_email = std::string(250, 'b') + "@example.com";
  struct Case {
    const char* name;
    const char* username;
    const char* email;
    const char* password;
    const char* password2;
    const char* code;
  };
  const Case cases[] = {
      {"short name", "ab", "ab@example.com", "fine-pass-1", "fine-pass-1", "user"},
      {"long name", "a23456789012345678901234567890123", "a@example.com", "fine-pass-1", "fine-pass-1", "user"},
      {"name with a dot", "bob.smith", "bob@example.com", "fine-pass-1", "fine-pass-1", "user"},
      {"no e-mail", "bob", "", "fine-pass-1", "fine-pass-1", "email"},
      {"bad e-mail", "bob", "bob@example", "fine-pass-1", "fine-pass-1", "email"},
      {"overlong e-mail", "bob", overlong_email.c_str(), "fine-pass-1", "fine-pass-1",
       "email"},
      {"five letters", "bob", "bob@example.com", "abcde", "abcde", "pwdlen"},
      {"passwords differ", "bob", "bob@example.com", "fine-pass-1", "fine-pass-2", "pwdlen"},
      {"name taken", "alice", "other@example.com", "fine-pass-1", "fine-pass-1", "taken"},
      {"name taken in another case", "ALICE", "other@example.com", "fine-pass-1", "fine-pass-1", "taken"},
      {"e-mail taken in another case", "bob", "Alice@Example.com", "fine-pass-1", "fine-pass-1", "emailtaken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b = NewBrowser();
    RawResponse res = Register(b, c.username, c.email, c.password, c.password2);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.Header("Location"), std::string("/register?err=") + c.code);
  }
  EXPECT_EQ(Users(), 1);

  // The page shows each code's text; codes without one show nothing.
  Browser b = NewBrowser();
  // "pwdweak" has a text here, although the next test shows that a weak password is answered with
  // the form itself and not with a redirect to this code.
  const std::map<std::string, std::string> texts = {
      {"user", "User names have 3 to 32 characters"},
      {"email", "Please enter a valid e-mail address"},
      {"taken", "That user name is already taken"},
      {"emailtaken", "An account with that e-mail address already exists"},
      {"pwdlen", "The password needs at least 6 characters, and both entries must match"},
      {"pwdweak", "This password is too easy to guess"},
      {"captcha", "The verification code is wrong or has expired"},
      {"disabled", "Registration is closed on this site"},
  };
  for (const auto& [code, text] : texts) {
    RawResponse page = b.Get("/register?err=" + code);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(text), std::string::npos) << code;
  }
  EXPECT_EQ(b.Get("/register?err=db").body.find("alert-danger"), std::string::npos);

  // Six Chinese characters pass the length rule.
  RawResponse wide = Register(b, "wide_one", "wide@example.com", "密码密码密码", "密码密码密码");
  EXPECT_EQ(wide.Header("Location"), "/login?ok=1");
  EXPECT_EQ(Users(), 2);
}

TEST_F(AccountPagesTest, APolicyRefusalReturnsToTheFormWithTheTypedValues) {
  struct Case {
    const char* name;
    std::string password;
    const char* message;
  };
  // The minimum length counts characters, but the maximum counts bytes: the Chinese password has
  // 25 characters of 3 bytes each, 75 in all, and is refused.
  const Case cases[] = {
      {"weak after trimming and lower-casing", "Password1 ", "This password is too easy to guess"},
      {"over 72 bytes", std::string(73, 'x'), "The password is too long (72 bytes at most)"},
      {"over 72 bytes in Chinese", "一二三四五六七八九十一二三四五六七八九十一二三四五",
       "The password is too long (72 bytes at most)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b = NewBrowser();
    RawResponse res = Register(b, "kept_name", "Kept@Example.com", c.password, c.password);
    // These refusals render the form directly with status 200 and not through a redirect, which is
    // how the typed name and address can be filled in again.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(c.message), std::string::npos);
    EXPECT_NE(res.body.find("value=\"kept_name\""), std::string::npos);
    EXPECT_NE(res.body.find("value=\"kept@example.com\""), std::string::npos);
    // The name and the address come back in the form, the address in its normalised spelling, but
    // the password must not appear in the page.
    EXPECT_EQ(res.body.find(c.password), std::string::npos);
    EXPECT_EQ(Users(), 0);
  }
  // Checks the test's own data: if the source were read in another encoding, the Chinese case
  // might not be over 72 bytes at all.
  EXPECT_EQ(std::string("一二三四五六七八九十一二三四五六七八九十一二三四五").size(), 75u);
}

TEST_F(AccountPagesTest, ClosedRegistrationAndDatabaseFailures) {
  LoadSettings({{"app", {{"register_enabled", false}}}});
  Browser b = NewBrowser();
  EXPECT_EQ(Register(b, "late_one", "late@example.com", "late-pass-1", "late-pass-1").Header("Location"),
            "/register?err=disabled");
  // Starting again from the base settings drops register_enabled, so registration is open again.
  // The default of 9 sites is there for the check of max_sites below.
  LoadSettings({{"quota", {{"default_max_sites", 9}}}});

  // Without the plan columns the account is still made.
  db_->Exec("ALTER TABLE qd_users DROP COLUMN features_json");
  EXPECT_EQ(Register(b, "plain_one", "plain@example.com", "plain-pass-1", "plain-pass-1").Header("Location"),
            "/login?ok=1");
  const DbRow row = UserRow("plain_one");
  // The empty plan_id shows that no plan was stored with the account, and max_sites is 3, not the
  // configured 9.
  EXPECT_EQ(Text(row, "plan_id"), "");
  EXPECT_EQ(Int(row, "max_sites"), 3);

  // Without the table nothing can be made: code "db", and no account.
  db_->Exec("RENAME TABLE qd_users TO qd_users_away");
  EXPECT_EQ(Register(b, "lost_one", "lost@example.com", "lost-pass-1", "lost-pass-1").Header("Location"),
            "/register?err=db");
  // The table has to be back before the count below can be read.
  db_->Exec("RENAME TABLE qd_users_away TO qd_users");
  EXPECT_EQ(Users(), 1);
}

TEST_F(AccountPagesTest, PasswordChangeAnswers) {
  CreateUser("changer", "first-pass-1");
  Browser b = NewBrowser();
  ASSERT_EQ(LogIn(b, "changer", "first-pass-1").status, 302);
  // The stored hash is compared after each refusal to show that nothing was written.
  const std::string before = Text(UserRow("changer"), "password");

  struct Case {
    const char* name;
    std::string old_password;
    std::string password;
    std::string password2;
    const char* message;
  };
  // The two Chinese characters take six bytes, so a minimum counted in bytes would let them pass;
  // it counts characters. The weak password is recognised despite its capitals and the blank in
  // front.
  const Case cases[] = {
      {"wrong old password", "first-pass-2", "next-pass-1", "next-pass-1", "The current password is wrong"},
      {"empty old password", "", "next-pass-1", "next-pass-1", "The current password is wrong"},
      {"new passwords differ", "first-pass-1", "next-pass-1", "next-pass-2", "The two new passwords do not match"},
      {"two Chinese characters (six bytes)", "first-pass-1", "密码", "密码",
       "The password needs at least 6 characters"},
      {"five letters", "first-pass-1", "abcde", "abcde", "The password needs at least 6 characters"},
      {"over 72 bytes", "first-pass-1", std::string(73, 'z'), std::string(73, 'z'),
       "The password is too long (72 bytes at most)"},
      {"weak", "first-pass-1", " QWERTY123", " QWERTY123", "This password is too easy to guess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one login, so the form coming back each time also shows that a refused
    // change, even one with a wrong current password, leaves the user logged in.
    RawResponse res = b.Post("/user/password", {{"old_password", c.old_password},
                                                {"new_password", c.password},
                                                {"new_password2", c.password2}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(c.message), std::string::npos);
    EXPECT_EQ(res.body.find("Your password has been changed"), std::string::npos);
    EXPECT_EQ(Text(UserRow("changer"), "password"), before);
  }

  // A malformed form.
  RawResponse broken = b.PostRaw("/user/password", "old_password=%zz&new_password=x");
  EXPECT_NE(broken.body.find("The request could not be read"), std::string::npos);

  // A failed update is reported, not hidden.
  db_->Exec(
      "CREATE TRIGGER qd_users_frozen BEFORE UPDATE ON qd_users FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'frozen'");
  // The input is valid and the trigger makes the update fail in the database, so the error comes
  // from the last step and not from a rule of the form.
  RawResponse failed = b.Post("/user/password", {{"old_password", "first-pass-1"},
                                                 {"new_password", "next-pass-1"},
                                                 {"new_password2", "next-pass-1"}});
  EXPECT_NE(failed.body.find("A system error occurred"), std::string::npos);
  EXPECT_EQ(failed.body.find("Your password has been changed"), std::string::npos);
  // The trigger has to go before the next change, which needs its update to succeed.
  db_->Exec("DROP TRIGGER qd_users_frozen");

  // Six Chinese characters are accepted.
  RawResponse ok = b.Post("/user/password", {{"old_password", "first-pass-1"},
                                             {"new_password", "密码密码密码"},
                                             {"new_password2", "密码密码密码"}});
  EXPECT_NE(ok.body.find("Your password has been changed"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("密码密码密码", Text(UserRow("changer"), "password")));

  // Anonymous visitors are sent to the login page.
  Browser anonymous = NewBrowser();
  RawResponse away = anonymous.Get("/user/password");
  EXPECT_EQ(away.status, 302);
  // The page asked for is handed on as the target, so the visitor comes back to it after logging
  // in.
  EXPECT_EQ(away.Header("Location"), "/login?redirect=%2Fuser%2Fpassword");
}

TEST_F(AccountPagesTest, MethodsAndMalformedForms) {
  Browser b = NewBrowser();
  for (const char* path : {"/login", "/register"}) {
    RawResponse head = b.Head(path);
    EXPECT_EQ(head.status, 405) << path;
    EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  RawResponse ping = b.Get("/api/auth/ping");
  EXPECT_EQ(ping.status, 401);
  EXPECT_EQ(Body(ping)["success"], false);
  // HEAD reaches the ping through its GET route and is refused there (no body follows a HEAD answer).
  EXPECT_EQ(b.Head("/api/auth/ping").status, 405);
  // Calls the handler directly and not through the server, because the JSON text can be seen only
  // in the response object.
  http::Request head = testing::MakeRequest("HEAD", "/api/auth/ping");
  http::Response w;
  HandleAPIAuthPing(head, w, RequestDeps{.db = db_->db(), .hub = WSHub()});
  EXPECT_EQ(w.body, "{\"message\":\"method\",\"success\":false}\n");

  RawResponse bad = b.PostRaw("/login", "username=a&password=%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad request\n");
  // The header marks the request as AJAX without the form having to be readable. No captcha is
  // fetched for these posts, as a form that cannot be parsed is refused before its fields matter.
  RawResponse bad_ajax = b.PostRaw("/login", "username=a&password=%zz", kAjax);
  EXPECT_EQ(bad_ajax.status, 200);
  EXPECT_EQ(bad_ajax.body, "{\"message\":\"Invalid request\",\"success\":false}\n");
  RawResponse bad_reg = b.PostRaw("/register", "username=%zz");
  EXPECT_EQ(bad_reg.Header("Location"), "/register?err=invalid");
  EXPECT_EQ(Users(), 0);
}

TEST_F(AccountPagesTest, SignOnOnlySitesAndLogoutThroughTheProvider) {
  LoadSettings(ReadyOAuth());
  Browser b = NewBrowser();

  // Local login and registration are off: the pages start the sign-on.
  for (const char* path : {"/login", "/register"}) {
    RawResponse start = b.Get(path);
    EXPECT_EQ(start.status, 302) << path;
    // Compares only the beginning of the address, up to the question mark, and leaves the query
    // parameters open.
    EXPECT_EQ(start.Header("Location").rfind("https://idp.example.com/authorize?", 0), 0u) << start.Header("Location");
  }
  // A sign-on error code makes the page stay and show its text. Starting the sign-on again here
  // would send a visitor who was just denied straight back to the provider.
  RawResponse denied = b.Get("/login?err=oauth_denied");
  EXPECT_EQ(denied.status, 200);
  EXPECT_NE(denied.body.find(T("error_oauth_denied")), std::string::npos);
  EXPECT_EQ(denied.body.find("name=\"password\""), std::string::npos);
  EXPECT_EQ(b.Get("/register?err=oauth_failed").status, 200);

  // The user need not exist: with local login off the form is refused either way. The form answer
  // names the sign-on error, while the AJAX answer gives the same message as a wrong password.
  EXPECT_EQ(LogIn(b, "x", "y").Header("Location"), "/login?err=oauth_failed");
  EXPECT_EQ(Body(LogIn(b, "x", "y", {}, kAjax))["message"], "Wrong user name or password");
  EXPECT_EQ(Register(b, "sso_user", "sso@example.com", "sso-pass-1", "sso-pass-1").Header("Location"),
            "/register?err=oauth_failed");

  // Logout goes through the provider unless it comes from there.
  RawResponse out = b.Get("/logout");
  // The provider's address already has "?client=cid", so the return address is added with "&". It
  // is the site_url of the base settings, escaped as one value.
  EXPECT_EQ(out.Header("Location"),
            "https://idp.example.com/logout?client=cid&post_logout_redirect_uri=https%3A%2F%2Fchat.example.com%2F");
  // The parameter decodes to " 1 ", so blanks around it are ignored. Staying local here keeps a
  // logout that began at the provider from being sent back to it.
  EXPECT_EQ(b.Get("/logout?from_main=%201%20").Header("Location"), "/");

  // With local login switched back on the page shows both ways in.
  nlohmann::json hybrid_settings = ReadyOAuth();
  // Changes one key of the same provider settings, so the difference in the page comes from this
  // switch alone.
  hybrid_settings["oauth2"]["enable_local_login"] = true;
  LoadSettings(hybrid_settings);
  RawResponse hybrid = b.Get("/login?redirect=%2Fuser%2Fsites");
  EXPECT_EQ(hybrid.status, 200);
  EXPECT_NE(hybrid.body.find("name=\"password\""), std::string::npos);
  // The sign-on link carries the target too, so both ways of logging in lead to the same page.
  EXPECT_NE(hybrid.body.find("/oauth/start?redirect=%2Fuser%2Fsites"), std::string::npos);
}

}  // namespace
}  // namespace quendal
