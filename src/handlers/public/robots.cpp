/*
 * Answers with a fixed crawler policy in plain text that ends in a sitemap line; trailing slashes
 * are stripped from the configured address so that the joined one has no double slash.
 */
#include "handlers/public/robots.h"

#include "config/config.h"

namespace quendal {

void ServeRobotsTxt(http::Request&, http::Response& res) {
  std::string base = SiteURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.status = 200;
  res.body =
      "# Quendal\n"
      "User-agent: *\n"
      "Allow: /\n"
      "Disallow: /admin\n"
      "Disallow: /api/\n"
      "Disallow: /user/\n"
      "Disallow: /agent/\n"
      "\n"
      "Sitemap: " + base + "/sitemap.xml\n";
}

}  // namespace quendal
