#include "services/common/plaintext.h"

#include <cstddef>

#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// Matches "(?i)" + `lower` (ASCII letters) at text[pos]; returns the length
// matched or 0. Under Unicode simple case folding "s" also matches U+017F
// (LATIN SMALL LETTER LONG S, C5 BF); no other letter of "script" has a
// non-ASCII partner.
std::size_t MatchFolded(std::string_view text, std::size_t pos, std::string_view lower) {
  const std::size_t start = pos;
  for (char want : lower) {
    if (pos >= text.size()) return 0;
    char c = text[pos];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == want) {
      ++pos;
    } else if (want == 's' && c == '\xC5' && pos + 1 < text.size() && text[pos + 1] == '\xBF') {
      pos += 2;
    } else {
      return 0;
    }
  }
  return pos - start;
}

// Position of the first "<script" (as MatchFolded) at or after `from`.
std::size_t FindScriptOpen(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('<', from); i != std::string_view::npos; i = text.find('<', i + 1)) {
    if (MatchFolded(text, i + 1, "script") != 0) return i;
  }
  return std::string_view::npos;
}

// Position just past the first "</script>" at or after `from`.
std::size_t FindScriptCloseEnd(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find("</", from); i != std::string_view::npos; i = text.find("</", i + 1)) {
    const std::size_t n = MatchFolded(text, i + 2, "script");
    if (n != 0 && i + 2 + n < text.size() && text[i + 2 + n] == '>') return i + 2 + n + 1;
  }
  return std::string_view::npos;
}

// Removes the matches of "(?is)<script[^>]*>.*?</script>", leftmost first,
// without overlap. Every search moves forward, so the work is linear.
std::string RemoveScripts(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = FindScriptOpen(text, pos);
    if (open == std::string_view::npos) break;
    // [^>]* stops at the first ">"; a later "<script" would meet the same
    // ">" and the same first "</script>" after it, so one failure ends all.
    const std::size_t gt = text.find('>', open);
    if (gt == std::string_view::npos) break;
    const std::size_t end = FindScriptCloseEnd(text, gt + 1);
    if (end == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Removes the matches of "<[^>]*>": each "<" up to the first ">" after it.
std::string RemoveTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(text.substr(pos, lt - pos));
    pos = gt + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string SanitizePlainText(std::string_view text) {
  const std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return {};
  const std::string tagless = RemoveTags(RemoveScripts(trimmed));
  return std::string(text::TrimSpace(tagless));
}

PlainTextInput ParsePlainTextInput(std::string_view text) {
  PlainTextInput result;
  result.clean = SanitizePlainText(text);
  if (result.clean.empty()) result.code = text::IsBlank(text) ? "empty" : "html_only";
  return result;
}

}  // namespace quendal
