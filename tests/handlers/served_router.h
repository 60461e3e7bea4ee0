// A router of handler tests served over real connections on loopback, with
// a route that logs users in the way the login form does; and what handler
// tests share around it: the English text of a key, a form body, and the
// Cookie header of an answer's Set-Cookie lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/common/auth_session.h"
#include "handlers/common/route_deps.h"
#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "support/raw_http.h"

namespace quendal::testing {

// The text of `key` in English, the language the tests' requests are served
// in unless they ask for another.
inline std::string En(std::string_view key) {
  ScopedRequestLocale locale("en");
  return T(key);
}

// The fields as an application/x-www-form-urlencoded body.
inline std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

// The cookies that these Set-Cookie values set, as one Cookie header value
// ("" when there are none).
inline std::string CookieHeaderOf(const std::vector<std::string>& set_cookies) {
  std::string cookies;
  for (const std::string& set : set_cookies) {
    if (!cookies.empty()) cookies += "; ";
    cookies += set.substr(0, set.find(';'));
  }
  return cookies;
}

// Binds "POST /test/login?uid=<id>&name=<name>": a one-day login of that user,
// its cookies set on the answer.
inline Status AddTestLoginRoute(http::Router& router) {
  return router.Handle("POST /test/login", WithDeps([](http::Request& r, http::Response& w, const RequestDeps& deps) {
    PerformLoginSession(deps.db, w, r, std::stoll(r.QueryValue("uid")), r.QueryValue("name"), false);
  }));
}

// Logs the user in through the route above on the server at `port`; gives
// the login cookies as one Cookie header value. A login that answers no
// cookie fails the test and gives "".
inline std::string TestLoginCookies(uint16_t port, int64_t uid, const std::string& name) {
  std::optional<RawResponse> r = Fetch(port, "POST", "/test/login?uid=" + std::to_string(uid) + "&name=" + name);
  const std::string cookies = r ? CookieHeaderOf(r->HeaderValues("Set-Cookie")) : std::string();
  if (cookies.empty()) ADD_FAILURE() << "the test login of " << name << " set no cookie";
  return cookies;
}

// `router` served on a free loopback port with its body rules and the test
// login route, each request in the language of its X-Test-Lang header
// (English without one); it stops serving when destroyed.
//
//   testing::ServedRouter served_;  // bodies sent as JSON
//   ASSERT_TRUE(RegisterCannedRoutes(served_.router).ok());
//   ASSERT_TRUE(served_.Start());
//   const std::string cookies = served_.Login(uid, "alice");
//   RawResponse r = served_.Send("POST", "/api/user/canned", cookies, body);
class ServedRouter {
 public:
  // `content_type` is what Send declares a body to be.
  explicit ServedRouter(std::string content_type = "application/json") : content_type_(std::move(content_type)) {}
  ~ServedRouter() { Stop(); }
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  // The routes to serve; bind them before Start.
  http::Router router;

  // Adds the test login route and serves the router; false, with a failure
  // added, when it cannot.
  bool Start(unsigned io_threads = 1, unsigned handler_threads = 4) {
    const Status bound = AddTestLoginRoute(router);
    if (!bound.ok()) {
      ADD_FAILURE() << "test login route: " << bound.error().message;
      return false;
    }
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = io_threads;
    options.handler_threads = handler_threads;
    options.body_rule = router.BodyRules();
    auto server = std::make_unique<http::Server>(options, [this](http::Request& r, http::Response& w) {
      const std::string lang = r.Header("X-Test-Lang");
      ScopedRequestLocale locale(lang.empty() ? "en" : lang);
      router.Serve(r, w);
    });
    if (!server->Listen().ok()) {
      ADD_FAILURE() << "cannot listen on loopback";
      return false;
    }
    server->Start();
    server_ = std::move(server);
    return true;
  }

  // Stops serving, closing every connection (nothing when not serving).
  void Stop() {
    if (server_) server_->Stop();
    server_.reset();
  }

  bool serving() const { return server_ != nullptr; }
  uint16_t Port() const { return server_->Port(); }

  // The login cookies of the user, as one Cookie header value.
  std::string Login(int64_t uid, const std::string& name) const { return TestLoginCookies(Port(), uid, name); }

  // Sends a request with the login `cookies` (none when empty) and, when
  // there is a body, the Content-Type given at construction; a request that
  // gets no answer fails the test and gives an empty response.
  RawResponse Send(const std::string& method, const std::string& target, const std::string& cookies,
                   const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) const {
    if (!cookies.empty()) headers.emplace_back("Cookie", cookies);
    if (!body.empty()) headers.emplace_back("Content-Type", content_type_);
    std::optional<RawResponse> r = Fetch(Port(), method, target, headers, body);
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": no answer";
      return {};
    }
    return *r;
  }

 private:
  std::string content_type_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace quendal::testing
