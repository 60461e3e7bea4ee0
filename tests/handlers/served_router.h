// A router of handler tests served over real connections on loopback, with
// a route that logs users in the way the login form does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/auth_session.h"
#include "infra/i18n/request_locale.h"
#include "platform/router.h"
#include "platform/server.h"
#include "support/raw_http.h"

namespace quendal::testing {

// Binds "POST /test/login?uid=<id>&name=<name>": a one-day login of that user,
// its cookies set on the answer.
inline Status AddTestLoginRoute(http::Router& router) {
  return router.Handle("POST /test/login", [](http::Request& r, http::Response& w) {
    performLoginSession(w, r, std::stoll(r.QueryValue("uid")), r.QueryValue("name"), false);
  });
}

// Logs the user in through the route above on the server at `port`; gives
// the login cookies as one Cookie header value ("" when nothing answered).
inline std::string TestLoginCookies(uint16_t port, int64_t uid, const std::string& name) {
  std::optional<RawResponse> r = Fetch(port, "POST", "/test/login?uid=" + std::to_string(uid) + "&name=" + name);
  std::string cookies;
  if (!r) return cookies;
  for (const std::string& set : r->HeaderValues("Set-Cookie")) {
    if (!cookies.empty()) cookies += "; ";
    cookies += set.substr(0, set.find(';'));
  }
  return cookies;
}

// Sends a request with the login `cookies` (none when empty) and, when
// there is a body, its `content_type`; a request that gets no answer fails
// the test and gives an empty response.
inline RawResponse SendWithLogin(uint16_t port, const std::string& method, const std::string& target,
                                 const std::string& cookies, const std::string& body, const std::string& content_type,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  if (!cookies.empty()) headers.emplace_back("Cookie", cookies);
  if (!body.empty()) headers.emplace_back("Content-Type", content_type);
  std::optional<RawResponse> r = Fetch(port, method, target, headers, body);
  if (!r) {
    ADD_FAILURE() << method << " " << target << ": no answer";
    return {};
  }
  return *r;
}

// Serves `router` (which must outlive the server) on a free loopback port
// with its body rules, each request in the language of its X-Test-Lang
// header (English without one). Null when it cannot listen.
inline std::unique_ptr<http::Server> ServeOnLoopback(const http::Router& router, unsigned io_threads,
                                                     unsigned handler_threads) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.io_threads = io_threads;
  options.handler_threads = handler_threads;
  options.body_rule = router.BodyRules();
  auto server = std::make_unique<http::Server>(options, [&router](http::Request& r, http::Response& w) {
    const std::string lang = r.Header("X-Test-Lang");
    ScopedRequestLocale locale(lang.empty() ? "en" : lang);
    router.Serve(r, w);
  });
  if (!server->Listen().ok()) return nullptr;
  server->Start();
  return server;
}

}  // namespace quendal::testing
