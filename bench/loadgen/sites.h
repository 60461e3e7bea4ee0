// The bench sites: one line per site, tab-separated
//   site_key  owner_uid  owner_username  login_token
// The owner is the site's agent; the token is a live login token of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outcome.h"

namespace quendal::loadgen {

struct Site {
  std::string key;
  int64_t owner_uid = 0;
  std::string owner_name;
  std::string token;

  // The agent console's cookies: what the server reads a login from.
  std::string AgentCookie() const;
};

Outcome<std::vector<Site>> LoadSites(const std::string& path);

}  // namespace quendal::loadgen
