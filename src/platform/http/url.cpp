/*
 * Escapes and unescapes URL text, splits query strings into pairs and takes a request target apart
 * into raw path, decoded path and raw query. Paths and queries share one decoder and differ in
 * whether "+" means a blank. Separators are looked for before decoding, so an escaped "?", "&" or
 * "=" remains data. ParseTarget leaves the query undecoded for ParseQuery to handle as a separate
 * step.
 */
#include "platform/http/url.h"

#include <cstddef>
#include <cstdint>

#include "platform/text/unicode_space.h"

namespace quendal::http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and "+" as a blank when `plus_is_space`.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the "%": "%4" at the end of the text is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>((hi << 4) | lo));
      // Skips both digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// "?", "#" and "%" are not in the list, since unescaped they would end the path or begin an
// escape.
bool IsPathKept(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '/': case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0x0f]);
}

// A blank and bytes from 0x80 up are not counted, so ParseTarget lets them through.
bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `lower` must already be in lower case; only `text` is folded.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

std::optional<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

// Keeps "/", so a whole path can be passed. Existing escapes are escaped again: "a%20" becomes
// "a%2520".
std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsPathKept(c)) {
      out.push_back(ch);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// A blank becomes "+" and a real "+" becomes "%2B", so QueryUnescape restores both.
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string TrimBaseURL(std::string_view address) {
  std::string_view base = text::TrimSpace(address);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Bad pieces are skipped and the good ones kept, with `ok` (which may be null) reporting whether
// any were bad. "a=1&b&c=%zz" gives a as "1" and b as "", and sets `ok` to false.
Values ParseQuery(std::string_view raw_query, bool* ok) {
  Values values;
  bool all_good = true;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A raw ";" is not taken as a separator; it spoils its piece. Escaped as "%3B" it is accepted.
    if (piece.find(';') != std::string_view::npos) {
      all_good = false;
      continue;
    }
    if (piece.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the key "a" and the value "b=c".
    const std::size_t eq = piece.find('=');
    auto key = QueryUnescape(piece.substr(0, eq));
    if (!key) {
      all_good = false;
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!value) {
      all_good = false;
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  if (ok != nullptr) *ok = all_good;
  return values;
}

std::optional<ParsedTarget> ParseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  for (char ch : target) {
    if (IsControlByte(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  // A fragment belongs to the client; drop it as URL parsing does.
  std::string_view rest = target.substr(0, target.find('#'));

  if (rest.empty() || rest.front() != '/') {
    // Absolute form: "http://authority/path?query" (scheme in any case).
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = rest.substr(0, colon);
    if (!EqualsLower(scheme, "http") && !EqualsLower(scheme, "https")) return std::nullopt;
    rest = rest.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest = rest.substr(2);
    const std::size_t authority_end = rest.find_first_of("/?");
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  }

  ParsedTarget parsed;
  const std::size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) parsed.raw_query = std::string(rest.substr(question + 1));
  // An absolute target without a path ("http://h" or "http://h?q") names "/".
  if (raw_path.empty()) raw_path = "/";

  auto path = PathUnescape(raw_path);
  // "%00" passes the control byte check above and becomes a NUL only when decoded, so it is tested
  // here.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  // Kept beside the decoded path, in which "%2F" and "/" can no longer be told apart.
  parsed.raw_path = std::string(raw_path);
  parsed.path = std::move(*path);
  return parsed;
}

}  // namespace quendal::http
