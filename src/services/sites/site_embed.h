// What the embed page hands a site's owner: the snippet to paste into the
// website, the preview address, the site secret and ready-made examples of
// signing a visitor identity (the lower-case hex HMAC-SHA256, keyed with
// the site secret, of the user id, a line feed and the name).
#pragma once

#include <string>
#include <string_view>

#include "infra/db/db_value.h"

namespace quendal {

// Stands in the examples for a site without a secret.
inline constexpr std::string_view kIdentitySecretPlaceholder = "YOUR_SITE_SECRET";

// The browser-side call of the examples (five lines, no secret).
std::string IdentitySnippet();
// A PHP page fragment that signs the current user with `secret` and hands
// the identity to the widget.
std::string IdentityPHP(std::string_view secret);
// Node.js lines that sign req.user with `secret`.
std::string IdentityNode(std::string_view secret);

// The embed data of one site.
struct SiteEmbedData {
  std::string site_ref;  // "" when no reference can be made
  std::string site_name;
  std::string site_key;
  std::string site_secret;
  std::string identity_verify;  // "off" or "required"
  std::string embed_code;
  std::string preview_url;
  std::string identity_php;
  std::string identity_node;
  std::string identity_snippet;
};

// The embed data of a qd_sites row: the snippet from SiteURL(), the key and
// the stored widget_config; the preview SiteURL() (without trailing "/") +
// "/static/widget/demo.html?site=" + the key.
SiteEmbedData BuildSiteEmbedData(const DbRow& row);

}  // namespace quendal
