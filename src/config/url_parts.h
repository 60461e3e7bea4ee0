// Parsing of absolute web addresses into their parts, with the acceptance
// rules of the usual "URL parse" of server code: a scheme of letters, digits,
// "+", "-" and "."; an authority after "//"; control bytes, bad percent
// escapes and stray characters in the host refuse the whole address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quendal {

struct UrlParts {
  std::string scheme;     // lower-cased; empty when the text has none
  std::string opaque;     // "mailto:x" style text after the scheme
  bool has_userinfo = false;
  std::string userinfo;   // raw, without the "@"
  std::string host;       // raw "name[:port]" or "[v6][:port]"
  std::string raw_path;   // as written (escapes kept)
  bool force_query = false;  // a lone trailing "?"
  std::string raw_query;  // after "?", not decoded
  bool has_fragment = false;
  std::string raw_fragment;  // after "#", as written
};

// nullopt when the text is not a valid address.
std::optional<UrlParts> ParseUrl(std::string_view text);

// The address put back together from its parts.
std::string FormatUrl(const UrlParts& url);

}  // namespace quendal
