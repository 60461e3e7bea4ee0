// Method-and-path pattern routing.
//
// A pattern is an optional method, a blank and a path: "GET /user/{id}",
// "/static/". Without a method it takes every method; "GET" also takes HEAD.
// A path ending in "/" takes itself and everything below it; any other path
// must match exactly. "{name}" takes exactly one non-empty segment, handed to
// the handler by name. When several patterns match, the most specific one
// (the one whose requests are a subset of the other's) wins whatever the
// order of binding; two patterns that overlap with neither more specific are
// refused when bound. "/" takes every request nothing else takes. A request
// for a subtree's root without its trailing slash is redirected (301) when no
// pattern takes it exactly, and unclean paths are redirected to their clean
// form.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal::http {

inline constexpr std::size_t kDefaultMaxBodyBytes = 1 << 20;

struct RouteOptions {
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set: the directory, asked per request, in which the server writes
  // the route's request bodies to temporary files instead of memory.
  std::function<std::string()> spool_dir = {};
  // The body rule's admission check (BodyRule::admit) of the route.
  std::function<bool(const Request&, Response&)> admit = {};
  // The body rule's answer to a body over max_body_bytes (BodyRule::too_large).
  std::function<void(const Request&, Response&)> too_large = {};
  // The route's handler runs on the connection's I/O thread
  // (BodyRule::on_io_thread): for quick answers from memory or local files.
  bool on_io_thread = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds a pattern. Refuses a malformed pattern and one that conflicts with
  // a pattern already bound (the error names both).
  Status Handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  // One row of a route table.
  struct Binding {
    std::string_view pattern;
    Handler handler;
    RouteOptions options = {};
  };
  // Binds every row in order; the first refusal ends it and is returned.
  Status HandleAll(std::initializer_list<Binding> table);

  // Answers a request: redirects, or calls the matching handler with the
  // wildcard values and the pattern set on the request; 404 when nothing
  // matches. Safe to call from many threads once binding is over.
  void Serve(Request& req, Response& res) const;

  // The body cap, spool directory and admission check of the route that
  // would take this request (the default rule when none would).
  BodyRule BodyRuleFor(std::string_view method, std::string_view raw_path) const;
  std::size_t BodyLimit(std::string_view method, std::string_view raw_path) const {
    return BodyRuleFor(method, raw_path).max_bytes;
  }
  // BodyRuleFor as the server asks for it; the router must outlive it.
  std::function<BodyRule(const Request&)> BodyRules() const;

  // A handler that calls Serve; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendal::http
