// Percent-encoding and query strings, with the standard library's rules of
// the Go net/url package: "+" is a blank only in query components, and an
// invalid escape is an error rather than a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"

namespace quendal::http {

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view text);
// As PathUnescape, and "+" becomes a blank.
std::optional<std::string> QueryUnescape(std::string_view text);

// Escapes for a path (keeps "/" and the unreserved and sub-delim characters).
std::string PathEscape(std::string_view text);
// Escapes for a query component (blank becomes "+").
std::string QueryEscape(std::string_view text);

// `address` without surrounding white space (Unicode blanks) and without the
// "/" characters that end it: the base that a path beginning with "/" is
// appended to.
std::string TrimBaseURL(std::string_view address);

// Parses "a=1&b=2" into pairs in order. Pairs with a malformed escape or a
// ";" anywhere in them are skipped; `ok` (when given) turns false if any was.
Values ParseQuery(std::string_view raw_query, bool* ok = nullptr);

// Splits a request target into its path and query parts. Accepts the origin
// form ("/p?q") and the absolute form ("http://h/p?q"). Fails on anything
// else, on a malformed escape in the path, or on a NUL or control byte.
struct ParsedTarget {
  std::string raw_path;
  std::string path;  // decoded
  std::string raw_query;
};
std::optional<ParsedTarget> ParseTarget(std::string_view target);

}  // namespace quendal::http
