// A router of handler tests served over real connections on loopback, with
// a route that logs users in the way the login form does.
#pragma once

#include <memory>
#include <string>

#include "handlers/auth_session.h"
#include "infra/i18n/request_locale.h"
#include "platform/router.h"
#include "platform/server.h"

namespace quendal::testing {

// Binds "POST /test/login?uid=<id>&name=<name>": a one-day login of that user,
// its cookies set on the answer.
inline Status AddTestLoginRoute(http::Router& router) {
  return router.Handle("POST /test/login", [](http::Request& r, http::Response& w) {
    performLoginSession(w, r, std::stoll(r.QueryValue("uid")), r.QueryValue("name"), false);
  });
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
