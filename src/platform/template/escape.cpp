/*
 * Turns untrusted text into a form that fits one place in a page: markup, a URL, a script string
 * or a style value. Most escapers share one walker, which copies harmless runs in bulk and hands
 * the remaining bytes to small callbacks; Html and UrlNormalize have loops of their own, and Css
 * accepts or replaces its input as a whole. No state is kept between calls, and results are
 * appended, so what `out` already holds stays. `text` must not view `out`, because appending may
 * move its buffer.
 */
#include "platform/template/escape.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/text/ascii_text.h"

namespace quendal::tmpl::escape {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Walks `text`, copying runs of bytes for which `plain(c)` holds and calling
// `special(c, out)` for the other ASCII bytes. Valid multi-byte sequences are
// passed to `multi(seq, out)`; invalid bytes to `multi(U+FFFD, out)`.
template <class Plain, class Special, class Multi>
void Walk(std::string_view text, std::string& out, Plain plain, Special special, Multi multi) {
  // [run, i) is the stretch accepted but not yet copied. It is flushed before a callback writes,
  // so the output keeps the input's order, and `run` restarts behind the byte or sequence handled.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && plain(c)) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (c < 0x80) {
      special(c, out);
      ++i;
    } else {
      const std::size_t n = text::Utf8SequenceAt(text, i);
      if (n == 0) {
        // Just one byte is skipped after a bad one, so a valid character right behind it survives:
        // "a", 0xFF, "b" gives "a", U+FFFD, "b".
        multi(kReplacement, out);
        ++i;
      } else {
        multi(text.substr(i, n), out);
        i += n;
      }
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

void AppendRaw(std::string_view seq, std::string& out) { out.append(seq); }

void AppendHtmlSpecial(unsigned char c, std::string& out) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&#34;"; break;
    case '\'': out += "&#39;"; break;
    default: out += static_cast<char>(c);
  }
}

// Must name the same five bytes as AppendHtmlSpecial; HtmlUnquoted uses it to choose between that
// function and a numeric reference.
bool HtmlPlain(unsigned char c) { return c != '&' && c != '<' && c != '>' && c != '"' && c != '\''; }

bool IsHtmlSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

const char kHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

// Two upper-case digits, high half first: a space (0x20) becomes %20.
void PercentByte(unsigned char c, std::string& out) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void PercentSequence(std::string_view seq, std::string& out) {
  for (char ch : seq) PercentByte(static_cast<unsigned char>(ch), out);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsReserved(unsigned char c) {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default: return false;
  }
}

void AppendUnicodeEscape(std::uint32_t cp, std::string& out) {
  out += "\\u";
  out += kLowerHex[(cp >> 12) & 0xF];
  out += kLowerHex[(cp >> 8) & 0xF];
  out += kLowerHex[(cp >> 4) & 0xF];
  out += kLowerHex[cp & 0xF];
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds `hay` only, so `needle` must already be in lower case.
bool ContainsFolded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && Lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

void ValidUtf8(std::string_view text, std::string& out) {
  // With every ASCII byte plain, the special callback is never reached; the walk serves just to
  // replace invalid bytes.
  Walk(text, out, [](unsigned char) { return true; }, [](unsigned char, std::string&) {}, AppendRaw);
}

void Html(std::string_view text, std::string& out) {
  // Bytes that need a look: the five specials and everything >= 0x80.
  static constexpr auto kSpecial = [] {
    // The table is built at compile time, so the scan below costs one lookup per byte. Bytes from
    // 0x80 up are marked because they must be checked as UTF-8, not because they get a reference.
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
    for (int c = 0x80; c < 256; ++c) t[static_cast<std::size_t>(c)] = true;
    return t;
  }();
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (i < n && !kSpecial[static_cast<unsigned char>(text[i])]) ++i;
    out.append(text.data() + run, i - run);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendHtmlSpecial(c, out);
      ++i;
      continue;
    }
    const std::size_t len = text::Utf8SequenceAt(text, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

void HtmlUnquoted(std::string_view text, std::string& out) {
  Walk(
      text, out,
      [](unsigned char c) { return HtmlPlain(c) && !IsHtmlSpace(c) && c != '=' && c != '`' && c != 0 && c != '\v'; },
      [](unsigned char c, std::string& o) {
        if (!HtmlPlain(c)) {
          AppendHtmlSpecial(c, o);
        } else {
          // Bytes that are harmless between quotes but could end or disturb an unquoted value
          // become decimal references: a space gives &#32; and "=" gives &#61;.
          o += "&#";
          o += std::to_string(static_cast<int>(c));
          o += ';';
        }
      },
      AppendRaw);
}

bool UrlSchemeAllowed(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  // Only leading bytes are dropped. A tab or newline inside the scheme stays in the name compared
  // below, which then matches nothing and is refused.
  url.remove_prefix(start);
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '/' || c == '?' || c == '#') return true;  // no scheme: a relative address
    if (c == ':') {
      std::string scheme;
      for (char s : url.substr(0, i)) scheme += Lower(s);
      return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
    }
  }
  return true;
}

void UrlNormalize(std::string_view text, bool encode_comma, std::string& out) {
  std::size_t i = 0;
  std::size_t run = 0;
  // Copies [run, i), so it must run before `i` moves past the byte being replaced.
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Keeping complete escapes means that normalising twice changes nothing more: "a%20b" stays
      // as it is, while "100%" becomes "100%25", which a second pass leaves alone.
      if (i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
        i += 3;  // an existing escape stays
        continue;
      }
      flush();
      out += "%25";
      run = ++i;
      continue;
    }
    if (c < 0x80 && (IsUnreserved(c) || IsReserved(c)) && !(encode_comma && c == ',')) {
      ++i;
      continue;
    }
    flush();
    if (c < 0x80) {
      PercentByte(c, out);
      ++i;
    } else {
      const std::size_t n = text::Utf8SequenceAt(text, i);
      if (n == 0) {
        PercentSequence(kReplacement, out);
        ++i;
      } else {
        PercentSequence(text.substr(i, n), out);
        i += n;
      }
    }
    run = i;
  }
  flush();
}

void UrlQuery(std::string_view text, std::string& out) {
  // Unlike UrlNormalize, "%" is not plain here, so "%20" comes out as "%2520" and the receiver
  // decodes exactly the given text.
  Walk(text, out, IsUnreserved, PercentByte, PercentSequence);
}

void JsString(std::string_view text, bool template_literal, std::string& out) {
  Walk(
      text, out,
      [template_literal](unsigned char c) {
        if (c < 0x20 || c == '\\' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '&') {
          return false;
        }
        // Escaping these keeps a value from opening a "${" substitution.
        return !(template_literal && (c == '$' || c == '{' || c == '}'));
      },
      [](unsigned char c, std::string& o) {
        switch (c) {
          case '\\': o += "\\\\"; break;
          case '\n': o += "\\n"; break;
          case '\r': o += "\\r"; break;
          case '\t': o += "\\t"; break;
          default: AppendUnicodeEscape(c, o);
        }
      },
      [](std::string_view seq, std::string& o) {
        // U+2028 and U+2029 count as line terminators in JavaScript and ended string literals
        // before ES2019, so they are escaped by name.
        if (seq == "\xE2\x80\xA8") {
          o += "\\u2028";
        } else if (seq == "\xE2\x80\xA9") {
          o += "\\u2029";
        } else {
          o += seq;
        }
      });
}

void Css(std::string_view text, std::string& out) {
  // Nothing of `text` is written until all checks pass, so a refused value leaves just the
  // placeholder. Quotes, ":", ";", "/", backslashes and non-ASCII bytes are not on the list.
  for (char ch : text) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '#' ||
                    ch == '%' || ch == '.' || ch == ',' || ch == '-' || ch == '_' || ch == ' ' || ch == '(' ||
                    ch == ')';
    if (!ok) {
      out += kUnsafeCss;
      return;
    }
  }
  // Parentheses are allowed for values such as "rgb(1,2,3)", so the constructs that could load or
  // run something are looked for separately, in any case: "URL(x)" is refused.
  if (ContainsFolded(text, "url(") || ContainsFolded(text, "expression")) {
    out += kUnsafeCss;
    return;
  }
  out += text;
}

}  // namespace quendal::tmpl::escape
