// The functions that page templates may call, and the value readings they
// share. The table is fixed: a template that calls any other name fails to
// parse.
//
//   asset(path)            AssetURL(path): the address with its version
//   T(key)                 T(key); "site_name" gives AppSiteName()
//   Tp(file, key)          Tp(file, key)
//   Tf(key, v...)          Tf(key, v...)
//   Tpf(file, key, v...)   Tpf(file, key, v...)
//   unixTime(v)            "2006-01-02 15:04" in local time, "-" unless v > 0
//   dict(k1, v1, ...)      a map; "dict: even args required" for an odd
//                          count, "dict: key must be string" for a key that
//                          is not a text
//   asInt(v)               TemplateInt(v)
//   userAvatarLetter(s)    first character of the trimmed text, upper case;
//                          "?" when blank
//   json(v)                compact JSON (keys sorted, < > & escaped) as
//                          trusted script; "" when it cannot be encoded
//   jsString(v)            the value's text as one JSON string literal,
//                          trusted script; "\"\"" on failure
//   maskIP(s)              MaskIP
//   privacy(kind, v)       PrivacyHTML as trusted HTML
//   maskEmail maskUsername maskText maskURL maskPhone maskDisplayIP (v)
//                          the masks of the value's text
//   imGuideURL() imGuideLabel()
//                          the IM-channel setup guide's address and label
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/template/function.h"
#include "platform/template/value.h"

namespace quendal {

// The complete table.
tmpl::FunctionTable TemplateFunctions();

// The integer reading of a template value: null 0; integers as they are;
// floats truncated toward zero (the nearest limit beyond the range, NaN 0);
// a text by ReadLeadingInt; anything else by ReadLeadingInt of its printed
// form.
int64_t TemplateInt(const tmpl::Value& value);

// The decimal integer at the start of `text`, after leading blanks (white
// space other than line breaks), with an optional sign; 0 when there is none
// or it does not fit in 64 bits. Trailing text is ignored.
int64_t ReadLeadingInt(std::string_view text);

// Unix seconds as local "YYYY-MM-DD HH:MM", or "-" when not above 0.
std::string FormatUnixMinute(int64_t seconds);

// The first character of the trimmed text in upper case, "?" when blank.
std::string AvatarLetter(std::string_view text);

}  // namespace quendal
