// Small text helpers shared across the server: ASCII case folding, UTF-8
// sequence checks and HTML escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendal::text {

// `s` with A-Z lowered; other bytes unchanged.
std::string AsciiLower(std::string_view s);
// Equal when compared with A-Z folded to a-z.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Length of the valid UTF-8 sequence at `s[i]` (1 for ASCII), or 0 when the
// bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF included).
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i);

// Makes `s` valid UTF-8 in place: every byte that does not start a valid
// sequence (Utf8SequenceAt) becomes U+FFFD. Valid text is left untouched
// and is not copied.
void MakeValidUtf8(std::string& s);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

}  // namespace quendal::text
