// Escapers for the contexts of an HTML page. Each appends the escaped form
// of `text` to `out`. Bytes that are not valid UTF-8 come out as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace quendal::tmpl::escape {

// HTML text, RCDATA and quoted attribute values: & < > " ' as references.
void Html(std::string_view text, std::string& out);
// Unquoted attribute values: as Html, plus white space, "=", "`" and NUL.
void HtmlUnquoted(std::string_view text, std::string& out);

// True when `url` may stand at the start of a URL attribute: it has no scheme,
// or its scheme is http, https, mailto or tel (in any case, after leading
// white space and control characters).
bool UrlSchemeAllowed(std::string_view url);
// The text put in place of a URL whose scheme is not allowed.
inline constexpr std::string_view kBlockedUrl = "#blocked";
// Percent-encodes what may not stand in a URL, keeping reserved characters
// and existing %XX escapes; `encode_comma` also encodes "," (for srcset).
void UrlNormalize(std::string_view text, bool encode_comma, std::string& out);
// Percent-encodes everything but letters, digits and "-._~" (a query part).
void UrlQuery(std::string_view text, std::string& out);

// The characters of a JavaScript string literal, without quotes. With
// `template_literal`, "$", "{" and "}" are escaped too.
void JsString(std::string_view text, bool template_literal, std::string& out);
// Safe CSS value or "zNotSafe".
void Css(std::string_view text, std::string& out);
inline constexpr std::string_view kUnsafeCss = "zNotSafe";

// `text` with invalid UTF-8 replaced by U+FFFD (appended to `out`).
void ValidUtf8(std::string_view text, std::string& out);

}  // namespace quendal::tmpl::escape
