/*
 * Formats text by the rules of Go's fmt.Sprintf, including its inline error marks such as
 * "%!d(string=hi)" in place of failures. Run walks the format; for each directive it fills the
 * shared flags, takes width, precision and argument index, and hands the chosen argument to
 * PrintItem. That dispatches on the argument's type to a Print method, which checks the verb and
 * calls a Fmt method, and nearly all output then passes through Pad. The flags are member state
 * read at the lowest level, so they must be set before an item is printed and stay in force for
 * nested elements.
 */
#include "platform/text/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/text/utf8_encode.h"

namespace quendal {
namespace {

using Json = nlohmann::json;

constexpr int kMaxNum = 1000000;  // widths, precisions and indexes beyond this are refused
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// ---- UTF-8 ----

// Decodes one rune at s[i]; an invalid byte gives U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t r = 0;
  // The smallest code point that needs this length. E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong at the end.
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + static_cast<std::size_t>(need) >= s.size()) return kRuneError;
  // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 130, then 8364, which is
  // U+20AC.
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  // The length is still 1 here, so after a refusal the caller resumes at the very next byte. A
  // real U+FFFD in the input reports length 3, which is how callers tell it from an invalid byte.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *len = static_cast<std::size_t>(need) + 1;
  return r;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }


// Runes in `s`, each invalid byte counting as one.
int RuneCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

// The first `runes` runes of `s`.
std::string_view TruncateRunes(std::string_view s, int runes) {
  // Counts runes, not bytes, so a cut does not split a valid multi-byte character.
  std::size_t i = 0;
  for (int n = 0; n < runes && i < s.size(); ++n) {
    std::size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

// An approximation of Go's strconv.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space; not controls, other spaces,
// format characters, private use or non-characters.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  if (r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Tests the low 16 bits, so it matches U+FFFE and U+FFFF as well as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters at the end of every plane
  if (r >= 0xF0000) return false;            // private use planes
  return ValidRune(r);
}

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Emits the highest digit first with leading zeros: 0x1F with two digits uses shifts 4 and 0 and
  // gives "1f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// strconv's escaping of one rune inside a quoted literal.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Must come before the printable test, because the quote and the backslash are printable and
  // would go out unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    text::AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteString(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = DecodeRune(s, i, &len);
    // An invalid byte keeps its value as a hex escape, so FF prints as "\xff". A genuine U+FFFD
    // has length 3 and is written as a character.
    if (r == kRuneError && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// strconv.CanBackquote: one line, no control other than tab, valid UTF-8,
// no back quote and no byte order mark.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = DecodeRune(s, i, &len);
    if (r == kRuneError && len == 1) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (r < 0x80 && r != '\t' && (r < ' ' || r == 0x7F)) return false;
    i += len;
  }
  return true;
}

// ---- The printer ----

struct Flags {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  // Run moves '#' here for %v, so a string prints quoted while the plain '#' flag, which allows
  // back quotes, stays off.
  bool sharp_v = false;
  bool wid_present = false;
  // Kept apart from the number because an explicit zero matters: "%.0s" prints nothing, "%s" the
  // whole string.
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// A value to print: one of the argument forms, or a JSON value (an element
// of a JSON argument, or the argument itself).
struct Item {
  // The code here sets one of the two pointers and leaves the other null. Neither owns its target,
  // which must outlive the Item.
  const FmtArg::Value* arg = nullptr;
  const Json* json = nullptr;
};

// Holds the state of one formatting run. Run moves the buffer out at the end, and GoSprintfArgs
// makes a new Printer per call.
class Printer {
 public:
  std::string Run(std::string_view format, std::span<const FmtArg> args);

 private:
  // Padding and the basic writers.
  void WritePadding(int n, bool zero);
  void Pad(std::string_view s, bool zero = false);
  void FmtInteger(uint64_t u, bool is_signed);
  void FmtFloat(double v, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);

  // Per type.
  void PrintInteger(uint64_t u, bool is_signed, const Item& item, char32_t verb);
  void PrintFloat(double v, const Item& item, char32_t verb);
  void PrintBool(bool b, const Item& item, char32_t verb);
  void PrintString(std::string_view s, const Item& item, char32_t verb);
  void PrintJson(const Json& j, char32_t verb, int depth);
  void PrintItem(const Item& item, char32_t verb, int depth);
  void BadVerb(const Item& item, char32_t verb);
  // "<nil>", or the type name, "=" and the value as %v.
  void TypedValue(const Item& item);

  // Argument helpers.
  std::optional<int> IntFromArg(std::span<const FmtArg> args, std::size_t& arg_num);
  void ArgNumber(std::string_view format, std::size_t& i, std::size_t& arg_num, std::size_t num_args,
                 bool& after_index);

  std::string buf_;
  Flags f_;
  // Set once any "[n]" has been tried in the format; it turns off the report of unused arguments.
  bool reordered_ = false;
  // Reset for each directive, and cleared by a bad or misplaced index so that the verb prints
  // BADINDEX.
  bool good_arg_num_ = true;
};

void Printer::WritePadding(int n, bool zero) {
  // A text wider than the field gives a negative count and is left whole.
  if (n <= 0) return;
  buf_.append(static_cast<std::size_t>(n), zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s, bool zero) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // Width is measured in runes: a two-byte "é" in a field of 3 gets two spaces.
  const int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    WritePadding(width, zero);
    buf_.append(s);
  } else {
    buf_.append(s);
    // Padding on the right is forced to spaces, since trailing zeros would alter a number.
    WritePadding(width, false);
  }
}

void Printer::FmtInteger(uint64_t u, bool is_signed) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Two's complement negation on the unsigned value gives the magnitude even for the smallest
  // int64, where negating the signed number would overflow.
  if (negative) u = ~u + 1;

  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of 0 prints nothing but the padding
      WritePadding(f_.wid_present ? f_.wid : 0, false);
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  // Digits are collected lowest first, then the leading zeros and the sign, and the reversal below
  // puts them in reading order.
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + u % 10));
    u /= 10;
  } while (u != 0);
  while (static_cast<int>(digits.size()) < prec) digits.push_back('0');
  if (negative) {
    digits.push_back('-');
  } else if (f_.plus) {
    digits.push_back('+');
  } else if (f_.space) {
    digits.push_back(' ');
  }
  std::string out(digits.rbegin(), digits.rend());
  Pad(out, false);  // zero padding was done as precision
}

// `verb` is 'g' (with prec -1 for the shortest form) or 'f'.
void Printer::FmtFloat(double v, char verb, int prec) {
  // A precision in the directive replaces the caller's default, so "%.2f" overrides 6 and "%.3v"
  // leaves the shortest form: 1234.5 gives "1.23e+03".
  if (f_.prec_present) prec = f_.prec;
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    // The largest double has 309 digits before the point in fixed form, so 400 plus the precision
    // leaves room for sign, point and exponent.
    const std::size_t cap = 400 + static_cast<std::size_t>(prec > 0 ? prec : 0);
    std::string tmp(cap, '\0');
    std::to_chars_result res;
    if (verb == 'f') {
      res = std::to_chars(tmp.data(), tmp.data() + tmp.size(), v, std::chars_format::fixed, prec);
    } else if (prec >= 0) {
      res = std::to_chars(tmp.data(), tmp.data() + tmp.size(), v, std::chars_format::general, prec == 0 ? 1 : prec);
    } else {
      // Shortest digits; %e form when the exponent is below -4 or 6 and above.
      res = std::to_chars(tmp.data(), tmp.data() + tmp.size(), v, std::chars_format::scientific);
      const std::string_view sci(tmp.data(), static_cast<std::size_t>(res.ptr - tmp.data()));
      const std::size_t e = sci.find('e');
      int exponent = 0;
      // from_chars refuses a leading '+', so that sign is skipped while '-' is kept. 1234567 gives
      // "1.234567e+06" and stays in that form; 123456 has exponent 5 and is redone as "123456".
      std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
      if (exponent >= -4 && exponent < 6) {
        res = std::to_chars(tmp.data(), tmp.data() + tmp.size(), v, std::chars_format::fixed);
      }
    }
    if (res.ec != std::errc()) {
      num = "+NaN";  // cannot happen with the buffer above
    } else {
      num.assign(tmp.data(), static_cast<std::size_t>(res.ptr - tmp.data()));
      // From here on num[0] is a sign and num[1] the first character after it; the tests below
      // rely on this layout.
      if (num[0] != '-') num.insert(num.begin(), '+');
    }
  }
  // With both flags given, '+' wins over the space.
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {  // no zero padding for Inf and NaN
    // A bare NaN drops its sign, whereas "+Inf" keeps it even without the '+' flag.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num, false);
    return;
  }
  const bool zero = f_.zero && !f_.minus;
  if (f_.plus || num[0] != '+') {
    if (zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // The sign goes out before the zeros. "%+08.2f" of 3.14159 has "+3.14", five characters, so
      // it prints '+', three zeros and "3.14": "+0003.14".
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()), true);
      buf_.append(num, 1);
      return;
    }
    Pad(num, zero);
    return;
  }
  // A positive number with neither sign flag loses the '+' that was added above.
  Pad(std::string_view(num).substr(1), zero);
}

void Printer::FmtS(std::string_view s) {
  // Cut before padding: "%5.2s" of "abc" gives three spaces and "ab".
  if (f_.prec_present) s = TruncateRunes(s, f_.prec);
  Pad(s);
}

void Printer::FmtQ(std::string_view s) {
  // Precision applies to the raw text, so the quotes and escapes added afterwards do not count
  // towards it.
  if (f_.prec_present) s = TruncateRunes(s, f_.prec);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(QuoteString(s, f_.plus));
}

char32_t RuneOf(uint64_t c) {
  // A negative integer arrives here as a huge unsigned value and so becomes U+FFFD too. Surrogates
  // pass, which is why FmtQc tests for them itself.
  if (c > kMaxRune) return kRuneError;
  return static_cast<char32_t>(c);
}

void Printer::FmtC(uint64_t c) {
  std::string out;
  text::AppendUtf8(out, RuneOf(c));
  Pad(out);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = RuneOf(c);
  if (!ValidRune(r)) r = kRuneError;
  Pad(QuoteRune(r, f_.plus));
}

std::string TypeName(const Item& item) {
  if (item.arg != nullptr) {
    switch (item.arg->index()) {
      case 0: return "int";
      case 1: return "uint";
      case 2: return "float64";
      case 3: return "bool";
      case 4: return "string";
      default: break;
    }
    // A JSON argument is looked up again in its JSON form, so both ways of holding it get the same
    // type name.
    return TypeName(Item{nullptr, &std::get<Json>(*item.arg)});
  }
  const Json& j = *item.json;
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer: return "int";
    case Json::value_t::number_unsigned:
      // The JSON parser stores non-negative integers as unsigned, so a parsed 5 is named "int";
      // "uint" is kept for values beyond the int64 range.
      return j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? "uint" : "int";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "";
  }
}

bool IsNil(const Item& item) {
  const Json* j = item.json;
  // get_if gives null for an argument that is not JSON, and such an argument is not nil.
  if (item.arg != nullptr) j = std::get_if<Json>(item.arg);
  return j != nullptr && (j->is_null() || j->is_discarded() || j->is_binary());
}

void Printer::BadVerb(const Item& item, char32_t verb) {
  buf_ += "%!";
  text::AppendUtf8(buf_, verb);
  buf_.push_back('(');
  // The flags stay in force for the value: "%5d" of "hi" gives "%!d(string=   hi)".
  TypedValue(item);
  buf_.push_back(')');
}

void Printer::TypedValue(const Item& item) {
  if (IsNil(item)) {
    buf_ += "<nil>";
    return;
  }
  buf_ += TypeName(item);
  buf_.push_back('=');
  // Uses 'v', which the Print methods accept for each type, so this cannot lead back into BadVerb.
  PrintItem(item, 'v', 0);
}

void Printer::PrintInteger(uint64_t u, bool is_signed, const Item& item, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': FmtInteger(u, is_signed); return;
    case 'c': FmtC(u); return;
    case 'q': FmtQc(u); return;
    default: BadVerb(item, verb); return;
  }
}

void Printer::PrintFloat(double v, const Item& item, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloat(v, 'g', -1); return;
    case 'f':
    case 'F': FmtFloat(v, 'f', 6); return;
    default: BadVerb(item, verb); return;
  }
}

void Printer::PrintBool(bool b, const Item& item, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(b ? "true" : "false");
  } else {
    BadVerb(item, verb);
  }
}

void Printer::PrintString(std::string_view s, const Item& item, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        // Run has cleared the plain '#' flag for %v, so FmtQ uses double quotes here, not back
        // quotes.
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's': FmtS(s); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(item, verb); return;
  }
}

// A JSON value as Go prints the value decoded from it: arrays as
// "[a b]", objects as "map[k:v ...]" with sorted keys, null as "<nil>",
// the verb applied to every element.
void Printer::PrintJson(const Json& j, char32_t verb, int depth) {
  // Wraps this element, not the outer argument, so a bad verb is reported in place: "%d" of ["a"]
  // gives "[%!d(string=a)]".
  const Item item{nullptr, &j};
  switch (j.type()) {
    case Json::value_t::string: PrintString(j.get_ref<const std::string&>(), item, verb); return;
    case Json::value_t::boolean: PrintBool(j.get<bool>(), item, verb); return;
    case Json::value_t::number_integer:
      PrintInteger(static_cast<uint64_t>(j.get<int64_t>()), true, item, verb);
      return;
    case Json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      PrintInteger(u, u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), item, verb);
      return;
    }
    case Json::value_t::number_float: PrintFloat(j.get<double>(), item, verb); return;
    case Json::value_t::array: {
      buf_.push_back('[');
      bool first = true;
      for (const Json& e : j) {
        if (!first) buf_.push_back(' ');
        first = false;
        // Width applies to each element, not to the list: "%3d" of [1,2] gives "[  1   2]". The
        // depth matters just for how null is printed.
        PrintJson(e, verb, depth + 1);
      }
      buf_.push_back(']');
      return;
    }
    case Json::value_t::object: {
      buf_ += "map[";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) buf_.push_back(' ');
        first = false;
        // The key is wrapped as a JSON string so that it meets the same verb as the values: "%d"
        // of {"a":1} gives "map[%!d(string=a):1]".
        const Json key(it.key());
        PrintJson(key, verb, depth + 1);
        buf_.push_back(':');
        PrintJson(it.value(), verb, depth + 1);
      }
      buf_.push_back(']');
      return;
    }
    default:
      // null: "<nil>" inside a composite (unpadded); at the top only %v
      // prints it so.
      if (depth > 0) {
        buf_ += "<nil>";
      } else if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(item, verb);
      }
      return;
  }
}

void Printer::PrintItem(const Item& item, char32_t verb, int depth) {
  if (item.json != nullptr) {
    PrintJson(*item.json, verb, depth);
    return;
  }
  const FmtArg::Value& v = *item.arg;
  // The case numbers follow the order of the argument variant, as in TypeName, so the two switches
  // must change together.
  switch (v.index()) {
    // The cast keeps the bit pattern, and FmtInteger recovers the sign from it.
    case 0: PrintInteger(static_cast<uint64_t>(std::get<int64_t>(v)), true, item, verb); return;
    case 1: PrintInteger(std::get<uint64_t>(v), false, item, verb); return;
    case 2: PrintFloat(std::get<double>(v), item, verb); return;
    case 3: PrintBool(std::get<bool>(v), item, verb); return;
    case 4: PrintString(std::get<std::string>(v), item, verb); return;
    default: PrintJson(std::get<Json>(v), verb, depth); return;
  }
}

// Go's parsenum: digits from s[i]; nullopt when there are none or they
// exceed kMaxNum (then i moves to the end of the format, as Go does).
std::optional<int> ParseNum(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  int num = 0;
  bool is_num = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tested before another digit is added, so num stays at or below 10000009 and cannot overflow
    // an int.
    if (num > kMaxNum) {
      i = s.size();
      return std::nullopt;
    }
    num = num * 10 + (s[i] - '0');
    is_num = true;
    ++i;
  }
  if (!is_num) return std::nullopt;
  return num;
}

std::optional<int> Printer::IntFromArg(std::span<const FmtArg> args, std::size_t& arg_num) {
  if (arg_num >= args.size()) return std::nullopt;
  const FmtArg::Value& v = args[arg_num].value();
  // The argument is used up even when it turns out not to be a usable integer, so the verb takes
  // the one after it.
  ++arg_num;
  std::optional<int64_t> n;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    n = *i;
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    // Compared while still unsigned, because a huge value cast first could turn negative.
    if (*u <= static_cast<uint64_t>(kMaxNum)) n = static_cast<int64_t>(*u);
  } else if (const auto* j = std::get_if<Json>(&v)) {
    if (j->is_number_integer()) {
      if (j->is_number_unsigned()) {
        const auto ju = j->get<uint64_t>();
        if (ju <= static_cast<uint64_t>(kMaxNum)) n = static_cast<int64_t>(ju);
      } else {
        n = j->get<int64_t>();
      }
    }
  }
  // Negative numbers are let through: Run reads a negative width as left alignment and a negative
  // precision as none.
  if (!n || *n > kMaxNum || *n < -kMaxNum) return std::nullopt;
  return static_cast<int>(*n);
}

// An explicit argument index "[n]" at format[i]; moves i past it.
void Printer::ArgNumber(std::string_view format, std::size_t& i, std::size_t& arg_num, std::size_t num_args,
                        bool& after_index) {
  after_index = false;
  if (i >= format.size() || format[i] != '[') return;
  // Set even if the index proves malformed, so a format that tries to reorder arguments does not
  // also report extras.
  reordered_ = true;
  // Find the closing bracket.
  std::size_t close = format.find(']', i + 1);
  // The shortest index, "[1]", takes three characters.
  if (format.size() - i < 3 || close == std::string_view::npos) {
    // No index: Go skips the "[" alone.
    ++i;
    good_arg_num_ = false;
    return;
  }
  std::size_t j = i + 1;
  std::optional<int> index = ParseNum(format.substr(0, close), j);
  // Digits must reach right up to the bracket, so "[1x]" is refused.
  const bool ok = index.has_value() && j == close;
  // Moves past the bracket even for a bad index, so that the verb is still found and named in the
  // error.
  i = close + 1;
  if (ok && *index >= 1 && static_cast<std::size_t>(*index - 1) < num_args) {
    // Indexes in the format count from 1, so "[2]" selects args[1].
    arg_num = static_cast<std::size_t>(*index - 1);
    after_index = true;
    return;
  }
  good_arg_num_ = false;
  // A well-formed number that is out of range still counts as an index, which stops Run from
  // looking for another before the verb.
  after_index = ok;
}

std::string Printer::Run(std::string_view format, std::span<const FmtArg> args) {
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;

  for (std::size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // past '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // A '-' before or after cancels '0', so "%-05d" acts as "%-5d".
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    // This index may serve a '*' width or the verb itself. "%[2]*[1]d" with 12 and 6 takes width 6
    // from the second argument, then returns to the first and prints 12 after four spaces.
    ArgNumber(format, i, arg_num, args.size(), after_index);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      std::optional<int> w = IntFromArg(args, arg_num);
      f_.wid_present = w.has_value();
      f_.wid = w.value_or(0);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        // A width of -5 from an argument means five columns, left aligned.
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index was spent on the width, so the verb may have one of its own.
      after_index = false;
    } else {
      std::optional<int> w = ParseNum(format, i);
      f_.wid_present = w.has_value();
      f_.wid = w.value_or(0);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(format, i, arg_num, args.size(), after_index);
      if (i < end && format[i] == '*') {
        ++i;
        std::optional<int> p = IntFromArg(args, arg_num);
        f_.prec_present = p.has_value();
        f_.prec = p.value_or(0);
        if (f_.prec < 0) {
          // A negative precision from an argument counts as no precision at all.
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!p.has_value()) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        std::optional<int> p = ParseNum(format, i);
        f_.prec = p.value_or(0);
        // A point without digits means precision zero, so "%.f" of 2.0 prints "2".
        f_.prec_present = true;
      }
    }

    if (!after_index) ArgNumber(format, i, arg_num, args.size(), after_index);

    if (i >= end) {
      // A lone '%' at the end lands here, so "50%" gives "50%!(NOVERB)". Leaving the loop still
      // lets unused arguments be reported.
      buf_ += "%!(NOVERB)";
      break;
    }

    std::size_t size = 1;
    // The verb is decoded as a whole rune, so a non-ASCII one appears intact in an error mark.
    const char32_t verb = DecodeRune(format, i, &size);
    i += size;

    if (verb == '%') {
      buf_.push_back('%');  // takes no argument and ignores width and precision
    } else if (!good_arg_num_) {
      buf_ += "%!";
      text::AppendUtf8(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      buf_ += "%!";
      text::AppendUtf8(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      // For %v the '+' and '#' flags move aside so the number and string writers do not act on
      // them: "%+v" of 5 prints "5", "%+d" prints "+5".
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintItem(Item{&args[arg_num].value(), nullptr}, verb, 0);
      ++arg_num;
    }
  }

  if (!reordered_ && arg_num < args.size()) {
    // Clears the last directive's width and flags so they do not shape the listed values. "%d"
    // with 1 and "x" gives "1%!(EXTRA string=x)".
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      TypedValue(Item{&args[k].value(), nullptr});
    }
    buf_.push_back(')');
  }
  // A member is not moved on return by itself; without std::move the buffer would be copied.
  return std::move(buf_);
}

}  // namespace

std::string GoSprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  // A new Printer per call means no state is shared between calls.
  Printer p;
  return p.Run(format, args);
}

}  // namespace quendal
