/*
 * Holds back requests until the system is installed, and answers them with a JSON error or a
 * redirect to the wizard.
 */
#include "handlers/common/install_gate.h"

#include <string_view>

#include "handlers/common/reply.h"
#include "infra/install_lock.h"

namespace quendal {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool AlwaysPasses(std::string_view path) {
  // The prefix has no closing slash, so /install itself passes; if it were gated, the redirect
  // below would lead back to itself.
  if (StartsWith(path, "/install") || StartsWith(path, "/api/install")) return true;
  for (std::string_view prefix : {"/static/", "/template/", "/assets/", "/language/", "/cache/logo/"}) {
    if (StartsWith(path, prefix)) return true;
  }
  return path == "/favicon.ico" || path == "/robots.txt" || path == "/sitemap.xml";
}

}  // namespace

http::Handler InstallCheckMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    // The path is tested first, so IsInstalled is not asked for paths that pass anyway.
    if (AlwaysPasses(req.path) || IsInstalled()) {
      next(req, res);
      return;
    }
    if (StartsWith(req.path, "/api/")) {
      JSONMsg(res, 503, false, "System is not installed. Please open /install");
      return;
    }
    http::Redirect(req, res, "/install", 302);
  };
}

}  // namespace quendal
