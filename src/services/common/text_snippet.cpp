/*
 * Cuts trimmed text to a number of characters and marks the cut.
 */
#include "services/common/text_snippet.h"

#include <cstddef>

#include "platform/text/unicode_space.h"
#include "services/common/utf8_runes.h"

namespace quendal {

std::string TruncateSnippet(std::string_view text, int n) {
  const std::string_view trimmed = text::TrimSpace(text);
  const std::size_t limit = static_cast<std::size_t>(n > 0 ? n : kDefaultSnippetRunes);
  const std::string_view head = text::RunePrefix(trimmed, limit);
  // The prefix starts where the trimmed text does, so equal byte lengths mean that nothing was
  // cut.
  if (head.size() == trimmed.size()) return std::string(trimmed);
  return std::string(head) + "…";
}

}  // namespace quendal
