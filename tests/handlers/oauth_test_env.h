// The sign-on test bench: a fake identity provider, the server's sign-on
// routes on a real HTTP server (with stub /user and /admin pages that name
// the logged-in account), a fresh database with the installation schema, a
// configuration whose oauth2 block points at the fake provider, and a small
// browser with a cookie jar.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/url_parts.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/route_deps.h"
#include "handlers/fake_idp.h"
#include "handlers/account/oauth.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "services/account_test_env.h"
#include "support/raw_http.h"

namespace quendal::testing {

// A browser on loopback: follows nothing by itself, keeps the cookies the
// server sets (one jar; Max-Age=0 deletes) and sends them back to it.
class Browser {
 public:
  explicit Browser(uint16_t app_port) : app_port_(app_port) {}

  // GET of an absolute loopback address or a path on the server. Cookies
  // are sent to and taken from the server only (the provider sets none).
  RawResponse Get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Send("GET", url, std::move(headers), "");
  }
  RawResponse Post(const std::string& url, const std::string& body = "") {
    return Send("POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }
  RawResponse Send(const std::string& method, const std::string& url,
                   std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
    uint16_t port = app_port_;
    std::string target = url;
    if (url.rfind("http://", 0) == 0) {
      std::optional<UrlParts> parts = ParseUrl(url);
      EXPECT_TRUE(parts.has_value()) << url;
      if (!parts) return {};
      port = static_cast<uint16_t>(std::stoi(parts->host.substr(parts->host.find(':') + 1)));
      target = (parts->raw_path.empty() ? "/" : parts->raw_path) +
               (parts->raw_query.empty() ? "" : "?" + parts->raw_query);
    }
    const bool to_app = port == app_port_;
    if (to_app && !jar_.empty()) headers.emplace_back("Cookie", CookieHeader());
    std::optional<RawResponse> res = Fetch(port, method, target, headers, body);
    EXPECT_TRUE(res.has_value()) << method << " " << url;
    if (!res) return {};
    if (to_app) {
      last_set_cookies_.clear();
      for (const std::string& line : res->HeaderValues("Set-Cookie")) Take(line);
    }
    return *res;
  }

  std::string CookieHeader() const {
    std::string out;
    for (const auto& [k, v] : jar_) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }
  bool HasCookie(const std::string& name) const { return jar_.count(name) != 0; }
  std::string Cookie(const std::string& name) const {
    auto it = jar_.find(name);
    return it == jar_.end() ? std::string() : it->second;
  }
  void SetCookie(const std::string& name, const std::string& value) { jar_[name] = value; }
  // The Set-Cookie lines of the last answer of the server, by cookie name.
  const std::map<std::string, std::string>& LastSetCookies() const { return last_set_cookies_; }

 private:
  void Take(const std::string& line) {
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1, line.find(';') - eq - 1);
    last_set_cookies_[name] = line;
    if (line.find("Max-Age=0") != std::string::npos) {
      jar_.erase(name);
    } else {
      jar_[name] = value;
    }
  }

  uint16_t app_port_;
  std::map<std::string, std::string> jar_;
  std::map<std::string, std::string> last_set_cookies_;
};

// The steps of one sign-on through the provider.
struct SignOnTrip {
  RawResponse start;      // /oauth/start
  RawResponse authorize;  // the provider's authorization endpoint
  RawResponse callback;   // /oauth/callback
  std::string Landing() const { return callback.Header("Location"); }
};

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENDAL_ACCOUNT_DB_OR_SKIP(db_);
    ASSERT_TRUE(RegisterOAuthRoutes(router_).ok());
    ASSERT_TRUE(router_.Handle("GET /user", WithDeps(StubPage)).ok());
    ASSERT_TRUE(router_.Handle("GET /user/", WithDeps(StubPage)).ok());
    ASSERT_TRUE(router_.Handle("GET /admin", WithDeps(StubPage)).ok());
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = 2;
    options.handler_threads = 8;
    server_ = std::make_unique<http::Server>(std::move(options), router_.AsHandler());
    ASSERT_TRUE(server_->Listen().ok());
    server_->Start();
    WriteConfig();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // The page of a logged-in account: "user <id> <name>", else 401.
  static void StubPage(http::Request& r, http::Response& w, const RequestDeps& deps) {
    std::optional<SessionLogin> login = GetSessionUser(deps.db, r);
    if (!login) return http::PlainError(w, "anonymous", 401);
    w.Write("user " + std::to_string(login->user.id) + " " + login->user.username);
  }

  std::string AppUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  // The oauth2 block pointing at the fake provider, with `changes` merged
  // over it (a null value removes a key); `extra` is merged at the top.
  nlohmann::json OAuthBlock(const nlohmann::json& changes = nlohmann::json::object()) const {
    nlohmann::json block = {
        {"enabled", true},
        {"client_id", idp_.client_id},
        {"client_secret", idp_.client_secret},
        {"authorize_url", idp_.Url("/authorize?prompt=login")},
        {"token_url", idp_.Url("/token")},
        {"userinfo_url", idp_.Url("/userinfo")},
        {"redirect_uri", AppUrl("/oauth/callback")},
        {"logout_url", idp_.Url("/logout")},
        {"enable_local_login", true},
    };
    block.merge_patch(changes);
    return block;
  }

  void WriteConfig(const nlohmann::json& oauth_changes = nlohmann::json::object(),
                   const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json cfg = {
        {"app", {{"site_url_secret", "secret"}}},
        {"admin", {{"site_url", "https://chat.example.com/"}}},
        {"quota", {{"default_max_sites", 7}}},
        {"ipgeo", {{"v4_xdb_path", "data/v4.xdb"}, {"v6_xdb_path", "data/v6.xdb"}}},
        {"oauth2", OAuthBlock(oauth_changes)},
    };
    cfg.merge_patch(extra);
    const std::string path = tmp_.dir() + "/config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cfg.dump();
    Result<ConfigPtr> r = LoadConfig(path);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // /oauth/start (with `query`), then the provider, then back to the
  // callback, all in `browser`.
  SignOnTrip SignOn(Browser& browser, const std::string& query = "",
                    std::vector<std::pair<std::string, std::string>> start_headers = {}) {
    SignOnTrip trip;
    trip.start = browser.Get("/oauth/start" + query, std::move(start_headers));
    EXPECT_EQ(trip.start.status, 302) << trip.start.body;
    const std::string to_idp = trip.start.Header("Location");
    EXPECT_EQ(to_idp.rfind(idp_.Url("/authorize"), 0), 0u) << to_idp;
    if (to_idp.rfind(idp_.Url("/authorize"), 0) != 0) return trip;
    trip.authorize = browser.Get(to_idp);
    EXPECT_EQ(trip.authorize.status, 302) << trip.authorize.body;
    const std::string back = trip.authorize.Header("Location");
    EXPECT_EQ(back.rfind(AppUrl("/oauth/callback"), 0), 0u) << back;
    if (back.rfind(AppUrl("/oauth/callback"), 0) != 0) return trip;
    trip.callback = browser.Get(back);
    return trip;
  }

  // The body of the stub page for the browser's login ("user <id> <name>").
  std::string WhoAmI(Browser& browser) { return browser.Get("/user/").body; }

  int64_t CreateUser(const std::string& name, const std::string& email, int status = 1, int role = 2) {
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_users (username, email, password, role, status) VALUES (?, ?, '', ?, ?)",
        {name, email.empty() ? DbArg(nullptr) : DbArg(email), role, status});
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }
  void CreateIdentity(int64_t user_id, const std::string& subject, const std::string& provider = "vorlane") {
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_oauth_identities (provider, subject, user_id, created_at) VALUES (?, ?, ?, 1)",
        {provider, subject, user_id});
    ASSERT_TRUE(id.ok()) << id.error().message;
  }
  // Logs the account in within the browser (as the login form would).
  void LogIn(Browser& browser, int64_t id, const std::string& name) {
    http::Request r = MakeRequest("POST", "/login");
    http::Response w;
    PerformLoginSession(db_->db(), w, r, id, name, false);
    for (const std::string& line : w.headers.Values("Set-Cookie")) {
      const std::size_t eq = line.find('=');
      browser.SetCookie(line.substr(0, eq), line.substr(eq + 1, line.find(';') - eq - 1));
    }
  }

  int64_t Users() { return db_->Count("SELECT COUNT(*) FROM qd_users"); }
  int64_t Identities() { return db_->Count("SELECT COUNT(*) FROM qd_oauth_identities"); }
  // The account linked to the subject (0 when none).
  int64_t OwnerOf(const std::string& subject) {
    auto row = db_->Row("SELECT user_id FROM qd_oauth_identities WHERE subject COLLATE utf8mb4_bin = ?", {subject});
    return row ? std::get<int64_t>(row->at("user_id")) : 0;
  }
  Browser NewBrowser() const { return Browser(server_->Port()); }
  // What a route table hands a handler, on the test database.
  RequestDeps Deps() { return RequestDeps{.db = db_->db(), .hub = WSHub()}; }

  TempConfig tmp_;  // first: the working directory for everything after it
  std::unique_ptr<AccountDb> db_;
  FakeIdp idp_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// True when every flow cookie was deleted by the last answer and none is
// left in the jar.
inline ::testing::AssertionResult FlowCookiesCleared(const Browser& browser) {
  for (const char* name : {"oauth_csrf", "oauth_intent", "oauth_next"}) {
    auto it = browser.LastSetCookies().find(name);
    if (it == browser.LastSetCookies().end() || it->second.find("Max-Age=0") == std::string::npos) {
      return ::testing::AssertionFailure() << name << " not deleted by the last answer";
    }
    if (browser.HasCookie(name)) return ::testing::AssertionFailure() << name << " still in the jar";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quendal::testing
