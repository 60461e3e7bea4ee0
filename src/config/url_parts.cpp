/*
 * Splits a URL into raw parts and joins them again, checking escapes but not decoding them.
 * ParseUrl narrows one view in a fixed order: fragment, scheme, query, then authority, and what is
 * left is the path. The order matters: a "?" behind "#" already belongs to the fragment when the
 * query is looked for. A broken rule ends in nullopt. Flags in UrlParts tell an empty part from an
 * absent one, which FormatUrl needs to write the bare "?", "#" or "@" back.
 */
#include "config/url_parts.h"

#include <cctype>

namespace quendal {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every "%" is followed by two hex digits.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must remain after the "%": in "%4", i + 2 is 2 and equals the size, so it
    // fails.
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters allowed unescaped in a host name (besides letters, digits and
// bytes above 0x7f).
bool HostCharOk(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool UserinfoCharOk(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$':
    case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// ":" alone or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Colons inside brackets belong to the address, so the port is looked for only after "]":
    // "[::1]:80" leaves ":80".
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) return false;
  }
  for (char c : host) {
    if (!HostCharOk(c)) return false;
  }
  return ValidEscapes(host);
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  UrlParts url;

  std::string_view rest = text;
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.has_fragment = true;
    url.raw_fragment = std::string(rest.substr(hash + 1));
    if (!ValidEscapes(url.raw_fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit, "+", "-" or ".", so the search ends and the text is
      // read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      url.scheme = std::string(rest.substr(0, i));
      for (char& s : url.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // Query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    // A lone "?" at the very end is kept as a flag, since raw_query would be empty and "/a?" would
    // come back as "/a".
    url.force_query = true;
    rest.remove_suffix(1);
  } else {
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      url.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }

  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) {
      // After a scheme, text without a leading slash is not split further: "mailto:a@b" has the
      // opaque part "a@b".
      url.opaque = std::string(rest);
      return url;
    }
    // A relative path whose first segment holds a colon is ambiguous.
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return std::nullopt;
    }
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = std::string_view();
    }
    // The last "@" divides, so the user part may contain one: "u@v@h" has the host "h".
    const size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      for (char c : info) {
        if (!UserinfoCharOk(c)) return std::nullopt;
      }
      if (!ValidEscapes(info)) return std::nullopt;
      url.has_userinfo = true;
      url.userinfo = std::string(info);
      host = authority.substr(at + 1);
    }
    if (!ValidHost(host)) return std::nullopt;
    url.host = std::string(host);
  }

  if (!ValidEscapes(rest)) return std::nullopt;
  url.raw_path = std::string(rest);
  return url;
}

std::string FormatUrl(const UrlParts& url) {
  std::string out;
  if (!url.opaque.empty()) {
    out = url.scheme + ":" + url.opaque;
  } else {
    if (!url.scheme.empty()) out = url.scheme + ":";
    if (!url.scheme.empty() || !url.host.empty() || url.has_userinfo) {
      if (!url.host.empty() || !url.raw_path.empty() || url.has_userinfo) out += "//";
      if (url.has_userinfo) out += url.userinfo + "@";
      out += url.host;
    }
    // A path without a leading slash would run into the host name: "h" and "a" would read as "ha".
    if (!url.raw_path.empty() && url.raw_path.front() != '/' && !url.host.empty()) out += '/';
    out += url.raw_path;
  }
  if (url.force_query || !url.raw_query.empty()) out += "?" + url.raw_query;
  if (url.has_fragment) out += "#" + url.raw_fragment;
  return out;
}

}  // namespace quendal
