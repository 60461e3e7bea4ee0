// The language switcher shown on pages, and its links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_types.h"

namespace quendal {

struct LangSwitcherOption {
  std::string folder;  // the normalised code
  std::string label;   // the pack's native name
  std::string flag_icon_url;
  std::string url;     // the switch link
  bool active = false;
};

struct LangSwitcher {
  bool show = false;
  std::string cookie_name;
  std::string current;
  std::string current_label;
  std::string current_flag_icon_url;
  std::vector<LangSwitcherOption> options;
};

// The switcher for a page in language `current` (normalised, else the site
// default). Hidden (everything empty) when switching is off or fewer than
// two packs are on disk; hidden with only the cookie name and the current
// code when fewer than two packs normalise. `r` may be null.
LangSwitcher BuildLangSwitcher(const http::Request* r, std::string_view current);

// The switch link to `code` (normalised, else the site default): the
// request's path and query with the flash keys (ok, err, n, skip, id, login,
// flash, oauth_link, oauth_err, msg) and lang dropped and ov_locale set to
// the code, keys in byte order; "/?ov_locale=<code>" without a request.
std::string BuildLangSwitchURL(const http::Request* r, std::string_view code);

// Query values encoded as the standard library does it: keys in byte order,
// values of a key in the order given, query escaping; "" when empty.
std::string EncodeQuerySorted(const http::Values& values);

// A local address that stays on this site: "" becomes "/", a missing
// leading "/" is added, and leading runs of "/" and "\" shrink to one "/".
std::string KeepOnSite(std::string_view address);

}  // namespace quendal
