// Fuzzes CleanPath and the router's handling of request paths.
//
// CleanPath: the result is rooted, has no empty, "." or ".." segment, keeps
// a trailing slash exactly when the input had one (or is "/"), and cleaning
// it again changes nothing.
// Router: any path is answered with a handler, a redirect or a 404; a
// redirect stays on this host and following it never redirects again; no
// wildcard value holds a "." or ".." component; the body limit is that of the
// route that served.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"
#include "platform/http/path_clean.h"
#include "platform/http/router.h"
#include "platform/http/url.h"

namespace {

using quendal::http::Request;
using quendal::http::Response;
using quendal::http::Router;

constexpr std::size_t kUploadLimit = 10 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckCleanPath(std::string_view in) {
  const std::string out = quendal::http::CleanPath(in);
  Check(!out.empty() && out.front() == '/');
  Check(out.find("//") == std::string::npos);
  std::size_t pos = 1;
  while (pos < out.size()) {
    std::size_t end = out.find('/', pos);
    if (end == std::string::npos) end = out.size();
    const std::string_view segment = std::string_view(out).substr(pos, end - pos);
    Check(segment != "." && segment != "..");
    pos = end + 1;
  }
  const bool in_slash = !in.empty() && in.back() == '/';
  Check((out.back() == '/') == (in_slash || out == "/"));
  Check(quendal::http::CleanPath(out) == out);
}

// Every value of a wildcard must be free of "." and ".." components.
void CheckValue(const std::string& value) {
  Check(!value.empty());
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t end = value.find('/', pos);
    if (end == std::string::npos) end = value.size();
    const std::string_view part = std::string_view(value).substr(pos, end - pos);
    Check(part != "." && part != "..");
    pos = end + 1;
  }
}

void Bind(Router& router, std::string_view pattern, std::size_t limit = quendal::http::kDefaultMaxBodyBytes) {
  Check(router
            .Handle(pattern,
                    [](Request& req, Response& res) {
                      res.body = req.Pattern();
                      for (const char* name : {"stem", "ref", "file"}) {
                        if (req.Pattern().find(std::string("{") + name + "}") != std::string::npos) {
                          CheckValue(req.PathValue(name));
                        }
                      }
                    },
                    {limit})
            .ok());
}

void BindCommon(Router& router) {
  Bind(router, "GET /login");
  Bind(router, "POST /login");
  Bind(router, "/static/");
  Bind(router, "GET /uploads/");
  Bind(router, "GET /user");
  Bind(router, "GET /user/");
  Bind(router, "GET /user/sites/{ref}/edit");
  Bind(router, "POST /api/widget/upload", kUploadLimit);
  Bind(router, "GET /widget/{file}");
  Bind(router, "HEAD /favicon.ico");
  Bind(router, "/cache/");
  Bind(router, "GET /cache/logo/");
}

struct Routers {
  Router with_home;     // has "/" and a stem page
  Router without_home;  // answers 404 for what nothing takes
  Routers() {
    BindCommon(with_home);
    Bind(with_home, "GET /{stem}");
    Bind(with_home, "/");
    BindCommon(without_home);
  }
};

Response Serve(const Router& router, std::string_view method, std::string_view raw_path,
               std::string_view raw_query) {
  Request req;
  req.method = std::string(method);
  req.raw_path = std::string(raw_path);
  req.path = quendal::http::PathUnescape(raw_path).value_or(req.raw_path);
  req.raw_query = std::string(raw_query);
  Response res;
  router.Serve(req, res);
  return res;
}

void CheckRouter(const Router& router, std::string_view method, std::string_view raw_path) {
  const Response res = Serve(router, method, raw_path, "q=1");
  const std::size_t limit = router.BodyLimit(method, raw_path);
  if (res.status == 200) {
    Check(!res.body.empty());  // the pattern that served
    Check(limit == (res.body == "POST /api/widget/upload" ? kUploadLimit
                                                          : quendal::http::kDefaultMaxBodyBytes));
    return;
  }
  Check(limit == quendal::http::kDefaultMaxBodyBytes);
  if (res.status == 404) return;
  Check(res.status == 301);
  const std::string location = res.headers.Get("Location");
  Check(location.size() >= 1 && location.front() == '/');
  Check(location.size() < 2 || (location[1] != '/' && location[1] != '\\'));
  const std::size_t q = location.find('?');
  Check(q != std::string::npos && location.substr(q) == "?q=1");
  const Response again = Serve(router, method, std::string_view(location).substr(0, q), "");
  Check(again.status == 200 || again.status == 404);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Routers routers;  // built once, never changed
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckCleanPath(text);

  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS"};
  const std::string_view method = kMethods[size % std::size(kMethods)];
  CheckRouter(routers.with_home, method, text);
  CheckRouter(routers.without_home, method, text);
  return 0;
}
