// Short previews of longer texts for lists and alerts.
#pragma once

#include <string>
#include <string_view>

namespace quendal {

// Characters a snippet keeps when the caller asks for 0 or fewer.
inline constexpr int kDefaultSnippetRunes = 80;

// `text` without surrounding white space; when that has more than `n`
// characters (code points; `n` of 0 or less means 80), its first `n`
// characters followed by "…". Never fails.
std::string TruncateSnippet(std::string_view text, int n);

}  // namespace quendal
