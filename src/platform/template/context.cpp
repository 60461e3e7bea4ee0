/*
 * Runs template text byte by byte through an HTML state machine, so that the place where an output
 * stands decides how it is escaped. Attribute values pass through a character reference decoder
 * into a URL or a JavaScript machine, and script bodies go straight to the JavaScript machine.
 * Advance consumes literal text, EscaperFor picks an escaper or refuses, AfterOutput gives the
 * position behind an output, and EndOfBranch and Join merge the ends of alternative branches. All
 * state lives in Context, whose fields are shared: the name buffer holds tag names, attribute
 * names, URL schemes and JavaScript words in turn, so each use must clear it first.
 */
#include "platform/template/context.h"

#include <array>
#include <cstring>

namespace quendal::tmpl {
namespace {

using Err = const char*;  // a static message, or nullptr for success

bool IsAsciiAlpha(unsigned char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsAsciiDigit(unsigned char ch) { return ch >= '0' && ch <= '9'; }
bool IsAsciiAlnum(unsigned char ch) { return IsAsciiAlpha(ch) || IsAsciiDigit(ch); }
bool IsHtmlSpace(unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; }
// Folds ASCII letters without regard to locale; bytes from 0x80 up pass through unchanged.
char Lower(unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); }

// An overflowed name reads as empty, so callers that must tell the two apart ask NameOverflowed.
// The view points into the context and goes stale as soon as the name is cleared or extended.
std::string_view Name(const Context& c) {
  if (c.name_len == kNameOverflow) return {};
  return {c.name, c.name_len};
}

bool NameOverflowed(const Context& c) { return c.name_len == kNameOverflow; }

void ClearName(Context& c) {
  c.name_len = 0;
  std::memset(c.name, 0, sizeof c.name);
}

// Appends to the name buffer; a longer name keeps only its first two bytes
// (enough to tell an "on..." attribute) and is marked as overflowed.
void AppendName(Context& c, char ch) {
  // Once marked, the name stays overflowed until ClearName; later bytes are dropped.
  if (c.name_len == kNameOverflow) return;
  if (c.name_len < sizeof c.name) {
    c.name[c.name_len++] = ch;
    return;
  }
  std::memset(c.name + 2, 0, sizeof c.name - 2);
  c.name_len = kNameOverflow;
}

// Works on overflowed names too, because AppendName keeps the first two bytes. It compares lower
// case only, so attribute names have to be stored through Lower.
bool NameStartsWithOn(const Context& c) {
  const bool have = c.name_len == kNameOverflow || c.name_len >= 2;
  return have && c.name[0] == 'o' && c.name[1] == 'n';
}

void ClearRef(Context& c) {
  c.ref_len = 0;
  std::memset(c.ref, 0, sizeof c.ref);
}

// Everything that belongs to one attribute value, back to its start.
void ResetValueState(Context& c) {
  // The fields state, element, end_tag and pend are left alone, so callers set them themselves.
  // The name is wiped as well, which means an attribute must be classified before this runs.
  c.attr = AttrKind::kPlain;
  c.delim = Delim::kNone;
  c.url = UrlPart::kStart;
  c.js = JsState::kCode;
  // At the start of code no operand stands before a "/", so it opens a regular expression.
  c.last = JsLast::kRegex;
  c.js_escape = c.in_word = c.word_unknown = c.taint = false;
  c.prev = 0;
  c.tl_depth = 0;
  std::memset(c.braces, 0, sizeof c.braces);
  ClearName(c);
  ClearRef(c);
}

void ResetScript(Context& c) {
  ResetValueState(c);
  c.pend = 0;
}

// ---------------------------------------------------------------- JavaScript

bool IsJsWordByte(unsigned char ch) { return IsAsciiAlnum(ch) || ch == '_' || ch == '$' || ch >= 0x80; }

// Words after which a "/" starts a regular expression.
bool IsJsKeywordBeforeExpression(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do", "else",
      "yield", "await"};
  for (std::string_view k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// What a "/" at `c` (in code) would be.
JsLast ResolveSlash(const Context& c) {
  // A word is judged here and not while it is read, because it may still grow: "return" puts a
  // regular expression after it, "returned" a division.
  if (c.last != JsLast::kWord) return c.last;
  // The word began right where two branches met, so the buffer may hold just its tail: after
  // branches "x" and "", the text "return" is either "xreturn" or "return".
  if (c.word_unknown) return JsLast::kUnknown;
  // A word too long for the buffer counts as an identifier. That holds as long as the buffer fits
  // the longest keyword in the list, the ten bytes of "instanceof".
  if (NameOverflowed(c)) return JsLast::kDiv;
  return IsJsKeywordBeforeExpression(Name(c)) ? JsLast::kRegex : JsLast::kDiv;
}

// The name matters in code only while `last` is kWord, so each other answer drops it.
void JsSetLast(Context& c, JsLast last) {
  c.last = last;
  ClearName(c);
}

Err FeedJs(Context& c, unsigned char ch);

Err FeedJsCode(Context& c, unsigned char ch) {
  // Digits are word bytes too, so "42" is stored as a word, matches no keyword and makes a
  // following "/" a division.
  if (IsJsWordByte(ch)) {
    if (!c.in_word) {
      ClearName(c);
      c.in_word = true;
      // The taint left by Join passes to a word that starts directly at the join. Any other byte
      // clears it, since the word after that byte is complete.
      c.word_unknown = c.taint;
    }
    c.taint = false;
    AppendName(c, static_cast<char>(ch));
    c.last = JsLast::kWord;
    c.prev = static_cast<char>(ch);
    return nullptr;
  }
  c.in_word = false;
  c.taint = false;
  // White space ends the word but keeps `last` and the name, so "return /x/" still finds "return".
  // Setting `prev` to a space keeps "+ +" from being taken for "++".
  if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
    c.prev = ' ';
    return nullptr;
  }
  const char before = c.prev;
  c.prev = static_cast<char>(ch);
  switch (ch) {
    case '"': c.js = JsState::kDqString; break;
    case '\'': c.js = JsState::kSqString; break;
    case '`': c.js = JsState::kTemplate; break;
    case '/': c.js = JsState::kCodeSlash; break;  // `last` still says what came before
    case ')':
    case ']': JsSetLast(c, JsLast::kDiv); break;
    case '{':
      if (c.tl_depth > 0) {
        // Each substitution counts its open braces in one byte. Wrapping past 255 would make an
        // inner "}" look like the end of the substitution, so the script is refused instead.
        if (c.braces[c.tl_depth - 1] == 255) return "braces nest too deeply in a script";
        ++c.braces[c.tl_depth - 1];
      }
      JsSetLast(c, JsLast::kRegex);
      break;
    case '}':
      // With no inner brace open, this "}" ends the substitution. In "${ {a:1} }" the inner "{"
      // raises the count to 1, the first "}" lowers it to 0 and the second one returns to the
      // template literal.
      if (c.tl_depth > 0 && c.braces[c.tl_depth - 1] == 0) {
        --c.tl_depth;
        c.js = JsState::kTemplate;
        JsSetLast(c, JsLast::kRegex);
        c.prev = 0;
        break;
      }
      if (c.tl_depth > 0) --c.braces[c.tl_depth - 1];
      // The end of a block or of an object literal: a "/" after it is either.
      JsSetLast(c, JsLast::kUnknown);
      break;
    case '+':
    // After "++" or "--" a "/" stays undecided: in "a++ / b" the operator is postfix and the slash
    // divides, while after a prefix operator an operand is expected. A single sign expects an
    // operand.
    case '-': JsSetLast(c, before == static_cast<char>(ch) ? JsLast::kUnknown : JsLast::kRegex); break;
    // Other punctuation, such as "(", "," or "=", expects an operand next, so a "/" would open a
    // regular expression.
    default: JsSetLast(c, JsLast::kRegex); break;
  }
  return nullptr;
}

// Shared by both string kinds and template literals; `quote` names the byte that closes the
// literal.
Err FeedJsQuoted(Context& c, unsigned char ch, unsigned char quote) {
  // The byte after a backslash is skipped whatever it is, so an escaped quote does not close the
  // literal and an escaped "$" opens no substitution.
  if (c.js_escape) {
    c.js_escape = false;
    return nullptr;
  }
  if (ch == '\\') {
    c.js_escape = true;
  } else if (ch == quote) {
    c.js = JsState::kCode;
    // A finished literal is an operand, so a "/" after it divides.
    JsSetLast(c, JsLast::kDiv);
    c.prev = static_cast<char>(ch);
  } else if (quote == '`' && ch == '$') {
    c.js = JsState::kTemplateDollar;
  }
  return nullptr;
}

Err FeedJs(Context& c, unsigned char ch) {
  switch (c.js) {
    case JsState::kCode: return FeedJsCode(c, ch);
    case JsState::kCodeSlash:
      if (ch == '/') {
        c.js = JsState::kLineComment;
        return nullptr;
      }
      if (ch == '*') {
        c.js = JsState::kBlockComment;
        return nullptr;
      }
      switch (ResolveSlash(c)) {
        case JsLast::kRegex:
          c.js = JsState::kRegex;
          JsSetLast(c, JsLast::kRegex);
          c.in_word = false;
          // The current byte is already the first one of the expression, so it is read again in
          // the new state; "/[/]/" depends on this to enter its class.
          return FeedJs(c, ch);
        case JsLast::kDiv:
          c.js = JsState::kCode;
          // Behind a division sign an operand is expected, so the next "/" would start a regular
          // expression.
          JsSetLast(c, JsLast::kRegex);
          c.in_word = false;
          c.prev = '/';
          return FeedJsCode(c, ch);
        default:
          // Guessing wrong would lose track of where strings and code begin, so the template is
          // refused.
          return "a \"/\" in a script where it could start a division or a regular expression "
                 "(a template tag or a \"}\" stands before it; add parentheses or a semicolon)";
      }
    case JsState::kDqString: return FeedJsQuoted(c, ch, '"');
    case JsState::kSqString: return FeedJsQuoted(c, ch, '\'');
    case JsState::kTemplate: return FeedJsQuoted(c, ch, '`');
    case JsState::kTemplateDollar:
      if (ch == '{') {
        // The entries of `braces` are single bytes, so its size in bytes is also the deepest
        // nesting allowed.
        if (c.tl_depth == sizeof c.braces) return "template-literal substitutions nest too deeply in a script";
        c.braces[c.tl_depth++] = 0;
        c.js = JsState::kCode;
        JsSetLast(c, JsLast::kRegex);
        c.prev = 0;
        return nullptr;
      }
      c.js = JsState::kTemplate;
      // The byte after a lone "$" may itself matter: in "$${" the second dollar opens the
      // substitution, and in a "$" before a backquote the literal ends. It is therefore read again
      // as template text.
      return FeedJs(c, ch);
    case JsState::kRegex:
      if (c.js_escape) {
        c.js_escape = false;
      } else if (ch == '\\') {
        c.js_escape = true;
      } else if (ch == '[') {
        c.js = JsState::kRegexClass;
      } else if (ch == '/') {
        // Flags after the closing slash are read as a word, as in "/x/g", and that word again
        // leaves a following "/" a division.
        c.js = JsState::kCode;
        JsSetLast(c, JsLast::kDiv);
        c.prev = '/';
      }
      return nullptr;
    case JsState::kRegexClass:
      if (c.js_escape) {
        c.js_escape = false;
      } else if (ch == '\\') {
        c.js_escape = true;
      } else if (ch == ']') {
        c.js = JsState::kRegex;
      }
      return nullptr;
    case JsState::kLineComment:
      if (ch == '\n' || ch == '\r') c.js = JsState::kCode;
      return nullptr;
    case JsState::kBlockComment:
      if (ch == '*') c.js = JsState::kBlockCommentStar;
      return nullptr;
    case JsState::kBlockCommentStar:
      if (ch == '/') {
        c.js = JsState::kCode;
      } else if (ch != '*') {
        c.js = JsState::kBlockComment;
      }
      return nullptr;
  }
  return nullptr;
}

// A character reference whose meaning the analysis cannot know exactly (a
// named reference outside the table below): it decodes to nothing that
// matters inside strings, but may change what a "/" in code means.
Err JsUnknownText(Context& c) {
  if (c.js == JsState::kCode) {
    c.in_word = false;
    c.taint = false;
    // The decoded text could be part of an identifier or a punctuator, so a following "/" is
    // refused unless other code comes between.
    JsSetLast(c, JsLast::kUnknown);
    c.prev = 0;
  } else if (c.js == JsState::kCodeSlash) {
    return "a character reference right after \"/\" in an event handler";
  }
  return nullptr;
}

// ----------------------------------------------------------------------- URL

bool IsSchemeByte(unsigned char ch) { return IsAsciiAlnum(ch) || ch == '+' || ch == '-' || ch == '.'; }

// Schemes are stored in lower case by FeedUrl, so "HTTPS:" is accepted as well. EscaperFor names
// these same four schemes in its refusal text, and the two must stay in step.
bool SchemeAllowed(const Context& c) {
  std::string_view s = Name(c);
  return !NameOverflowed(c) && (s == "http" || s == "https" || s == "mailto" || s == "tel");
}

// Follows one address far enough to know whether a scheme is still possible, which decides the
// escaper of an output. In a srcset the machine starts over for the next candidate: in "a.png 1x,
// b.png 2x" the comma after "1x" leads back to kStart.
Err FeedUrl(Context& c, unsigned char ch) {
  const bool srcset = c.attr == AttrKind::kSrcset;
  // Because these bytes are skipped, "java", a tab and "script:" still read as one scheme.
  if (ch == '\t' || ch == '\n' || ch == '\r') {
    // Browsers drop these from addresses; in srcset they separate candidates.
    if (!srcset) return nullptr;
  }
  if (srcset) {
    if (c.url == UrlPart::kSrcsetDescriptor) {
      if (ch == ',') c.url = UrlPart::kStart;
      return nullptr;
    }
    if (c.url == UrlPart::kStart && (IsHtmlSpace(ch) || ch == ',')) return nullptr;
    if (IsHtmlSpace(ch)) {
      // The address may have ended while its letters were still held as a possible scheme, and
      // they must not run into the next candidate.
      ClearName(c);
      c.url = UrlPart::kSrcsetDescriptor;
      return nullptr;
    }
  }
  switch (c.url) {
    case UrlPart::kStart:
      if (ch <= 0x20) return nullptr;  // leading white space and control characters
      if (ch == '/') {
        c.url = UrlPart::kPath;
      } else if (ch == '?' || ch == '#') {
        c.url = UrlPart::kQuery;
      } else if (ch == ':') {
        // An address that begins with ":" is put with the schemes that are not allowed, so outputs
        // after it are refused.
        c.url = UrlPart::kUnsafeScheme;
      } else if (IsAsciiAlpha(ch)) {
        c.url = UrlPart::kSchemeOpen;
        AppendName(c, Lower(ch));
      } else {
        c.url = UrlPart::kPath;  // cannot begin a scheme: a relative address
      }
      return nullptr;
    case UrlPart::kSchemeOpen:
      if (ch == ':') {
        // An allowed scheme is over and done with, so the rest is treated like a path.
        c.url = SchemeAllowed(c) ? UrlPart::kPath : UrlPart::kUnsafeScheme;
        ClearName(c);
      } else if (ch == '/') {
        // A "/" before any ":" proves the address relative, so the colon in "a/b:c" is harmless
        // later.
        c.url = UrlPart::kPath;
        ClearName(c);
      } else if (ch == '?' || ch == '#') {
        c.url = UrlPart::kQuery;
        ClearName(c);
      } else if (IsSchemeByte(ch)) {
        AppendName(c, Lower(ch));
      } else {
        c.url = UrlPart::kPath;
        ClearName(c);
      }
      return nullptr;
    case UrlPart::kSchemeAfterOutput:
      if (ch == ':') {
        return "a \":\" in a URL attribute after an output that may have made the scheme "
               "(put the scheme in the template text, or the whole address in the output)";
      }
      // As soon as a "/", "?" or "#" follows the output, a later ":" can no longer end a scheme.
      // Other bytes keep the doubt open.
      if (ch == '/') c.url = UrlPart::kPath;
      if (ch == '?' || ch == '#') c.url = UrlPart::kQuery;
      return nullptr;
    case UrlPart::kPath:
      // Moves one way: behind "?" or "#" outputs get the query escaper, and a later "/" does not
      // bring the path back.
      if (ch == '?' || ch == '#') c.url = UrlPart::kQuery;
      return nullptr;
    // kQuery and kUnsafeScheme last until the address ends.
    default: return nullptr;
  }
}

// ------------------------------------------------- character references

struct NamedRef {
  std::string_view name;
  std::string_view text;  // what it decodes to, when that holds an ASCII byte
};

// Every named reference whose text holds an ASCII byte; the others decode to
// non-ASCII text only, which no part of the analysis reacts to.
constexpr NamedRef kAsciiRefs[] = {
    {"Tab", "\t"}, {"NewLine", "\n"}, {"excl", "!"}, {"quot", "\""}, {"QUOT", "\""}, {"num", "#"},
    {"dollar", "$"}, {"percnt", "%"}, {"amp", "&"}, {"AMP", "&"}, {"apos", "'"}, {"lpar", "("},
    {"rpar", ")"}, {"ast", "*"}, {"midast", "*"}, {"plus", "+"}, {"comma", ","}, {"period", "."},
    {"sol", "/"}, {"colon", ":"}, {"semi", ";"}, {"lt", "<"}, {"LT", "<"}, {"equals", "="}, {"gt", ">"},
    {"GT", ">"}, {"quest", "?"}, {"commat", "@"}, {"lsqb", "["}, {"lbrack", "["}, {"bsol", "\\"},
    {"rsqb", "]"}, {"rbrack", "]"}, {"Hat", "^"}, {"lowbar", "_"}, {"UnderBar", "_"}, {"grave", "`"},
    {"DiacriticalGrave", "`"}, {"lcub", "{"}, {"lbrace", "{"}, {"verbar", "|"}, {"vert", "|"},
    {"VerticalLine", "|"}, {"rcub", "}"}, {"rbrace", "}"}, {"fjlig", "fj"}, {"nvlt", "<\x80"},
    {"nvgt", ">\x80"}, {"bne", "=\x80"},
};
// References that browsers decode without the ";" too (the ASCII ones).
constexpr std::string_view kLegacyAsciiRefs[] = {"amp", "AMP", "lt", "LT", "gt", "GT", "quot", "QUOT"};

// A style value has no machine behind it, yet it is decoded so that EscaperFor can see an
// unfinished "&" before an output. Plain and srcdoc values leave ref_len at zero.
bool ValueNeedsDecoding(AttrKind k) {
  return k == AttrKind::kUrl || k == AttrKind::kSrcset || k == AttrKind::kScript || k == AttrKind::kStyle;
}

// Feeds one decoded byte of a value to the machine of its kind. A byte >= 0x80
// stands for any non-ASCII text.
Err FeedValueByte(Context& c, unsigned char ch) {
  switch (c.attr) {
    case AttrKind::kUrl:
    case AttrKind::kSrcset: return FeedUrl(c, ch);
    case AttrKind::kScript: return FeedJs(c, ch);
    default: return nullptr;
  }
}

Err FeedValueText(Context& c, std::string_view text) {
  for (char ch : text) {
    if (Err e = FeedValueByte(c, static_cast<unsigned char>(ch))) return e;
  }
  return nullptr;
}

// In a URL one non-ASCII byte is enough to stand for the text, as it shows that no scheme is being
// spelled. Script needs more care, because such text can change the meaning of a later "/".
Err FeedUnknownRef(Context& c) {
  if (c.attr == AttrKind::kScript) return JsUnknownText(c);
  return FeedValueByte(c, 0x80);
}

// Ends the reference being read; `semicolon` when a ";" ended it, else `next`
// is the byte after it (not yet consumed).
Err FinishRef(Context& c, bool semicolon, unsigned char next) {
  const bool overflow = c.ref_len == kNameOverflow;
  // ref_len counts the "&" too, hence the minus one. The body is copied because ClearRef wipes the
  // buffer before the body is compared.
  const std::string owned(c.ref, overflow ? 0 : c.ref_len - 1);
  const std::string_view body = owned;
  // The source text is rebuilt for the cases that turn out not to be references; these are fed on
  // as written.
  std::string literal = "&";
  literal += body;
  if (semicolon) literal += ';';
  ClearRef(c);
  if (overflow) return FeedUnknownRef(c);
  if (body.empty()) return FeedValueText(c, literal);  // a lone "&"
  if (body[0] == '#') {
    std::string_view digits = body.substr(1);
    bool hex = false;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
      hex = true;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return FeedValueText(c, literal);  // "&#" or "&#x": not a reference
    std::uint32_t cp = 0;
    for (char d : digits) {
      // ValueByte lets the letters a to f through only after "#x", so the value stays below the
      // base.
      const unsigned v = IsAsciiDigit(static_cast<unsigned char>(d)) ? static_cast<unsigned>(d - '0')
                                                                     : static_cast<unsigned>(Lower(d) - 'a' + 10);
      // The number stops growing once it passes 0x10FFFF, so a long run of digits cannot wrap
      // round to an ASCII value. For "&#x3A;" it goes 3, then 3 * 16 + 10 = 58, which is ":".
      cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + v;
    }
    // Zero goes with the non-ASCII values, since HTML decodes it to the replacement character.
    if (cp > 0 && cp < 0x80) return FeedValueByte(c, static_cast<unsigned char>(cp));
    return FeedValueByte(c, 0x80);
  }
  if (semicolon) {
    for (const NamedRef& r : kAsciiRefs) {
      // Names are compared with case, as HTML does.
      if (r.name == body) return FeedValueText(c, r.text);
    }
    return FeedUnknownRef(c);
  }
  // In an attribute HTML leaves an unterminated name before "=" undecoded, so "&amp=" is not an
  // ampersand followed by "=".
  if (!IsAsciiAlnum(next) && next != '=') {
    for (std::string_view legacy : kLegacyAsciiRefs) {
      if (legacy == body) {
        for (const NamedRef& r : kAsciiRefs) {
          if (r.name == body) return FeedValueText(c, r.text);
        }
      }
    }
  }
  return FeedUnknownRef(c);
}

// One raw byte of an attribute value (not its closing delimiter).
Err ValueByte(Context& c, unsigned char ch) {
  if (!ValueNeedsDecoding(c.attr)) return nullptr;
  // ref_len is 0 outside a reference, 1 after "&" and n + 1 with n body bytes stored.
  if (c.ref_len > 0) {
    std::string_view body(c.ref, c.ref_len == kNameOverflow ? 0 : c.ref_len - 1);
    const bool numeric = !body.empty() && body[0] == '#';
    const bool hex = numeric && body.size() >= 2 && (body[1] == 'x' || body[1] == 'X');
    bool part = false;
    if (c.ref_len == kNameOverflow) {
      part = IsAsciiAlnum(ch);
    } else if (body.empty()) {
      part = ch == '#' || IsAsciiAlnum(ch);
    } else if (numeric) {
      // An "x" counts only directly after "#"; the letters a to f count only once it is there.
      part = (body.size() == 1 && (ch == 'x' || ch == 'X')) || IsAsciiDigit(ch) ||
             (hex && std::string_view("abcdefABCDEF").find(static_cast<char>(ch)) != std::string_view::npos);
    } else {
      part = IsAsciiAlnum(ch);
    }
    if (part) {
      // A name already too long is followed to its end, but its bytes are no longer stored.
      if (c.ref_len == kNameOverflow) return nullptr;
      if (c.ref_len - 1u < sizeof c.ref) {
        c.ref[c.ref_len - 1] = static_cast<char>(ch);
        ++c.ref_len;
      } else {
        std::memset(c.ref, 0, sizeof c.ref);
        c.ref_len = kNameOverflow;
      }
      return nullptr;
    }
    if (ch == ';') return FinishRef(c, true, ch);
    // The byte that ended the reference is read after the decoded text, in source order. It may
    // open a new reference, as in "&&lt;".
    if (Err e = FinishRef(c, false, ch)) return e;
    // `ch` itself still has to be read.
  }
  if (ch == '&') {
    c.ref_len = 1;
    return nullptr;
  }
  return FeedValueByte(c, ch);
}

// ------------------------------------------------------------------ tags

AttrKind ClassifyAttr(const Context& c) {
  // Comes before the overflow test, so an event handler with a very long name is still treated as
  // script.
  if (NameStartsWithOn(c)) return AttrKind::kScript;
  // The buffer must therefore fit the longest names compared below, which have ten bytes, or those
  // attributes would lose their special treatment. The element is not consulted, so "data" is a
  // URL on any tag.
  if (NameOverflowed(c)) return AttrKind::kPlain;
  std::string_view n = Name(c);
  static constexpr std::string_view kUrlAttrs[] = {"href",     "src",      "action",  "formaction", "poster",
                                                   "cite",     "data",     "background", "longdesc", "manifest",
                                                   "icon",     "xlink:href"};
  for (std::string_view u : kUrlAttrs) {
    if (n == u) return AttrKind::kUrl;
  }
  if (n == "srcset") return AttrKind::kSrcset;
  if (n == "style") return AttrKind::kStyle;
  if (n == "srcdoc") return AttrKind::kUnsafe;  // holds a whole HTML document
  return AttrKind::kPlain;
}

void FinishTagName(Context& c) {
  c.element = Element::kNone;
  // An end tag never opens a body, so a stray "</script>" in text leaves the element unset.
  if (!c.end_tag && !NameOverflowed(c)) {
    std::string_view n = Name(c);
    if (n == "script") c.element = Element::kScript;
    if (n == "style") c.element = Element::kStyle;
    if (n == "title") c.element = Element::kTitle;
    if (n == "textarea") c.element = Element::kTextarea;
  }
  ClearName(c);
  c.state = State::kTag;
}

void BeginValueStates(Context& c) {
  // Must come before the reset, which wipes the attribute name.
  const AttrKind kind = ClassifyAttr(c);
  ResetValueState(c);
  c.attr = kind;
  c.state = State::kBeforeValue;
}

// Enters whatever follows the ">": one of the special bodies or plain text. Element and state are
// set together here, and BodyByte relies on that. A "/" before the ">" changes nothing, so
// "<script/>" also opens a body.
void CloseTag(Context& c) {
  const Element e = c.end_tag ? Element::kNone : c.element;
  ResetValueState(c);
  c.end_tag = false;
  // pend may hold a leftover count, while BodyByte starts matching the end tag from zero.
  c.pend = 0;
  c.element = e;
  switch (e) {
    case Element::kScript: c.state = State::kScript; break;
    case Element::kStyle: c.state = State::kStyle; break;
    case Element::kTitle:
    case Element::kTextarea: c.state = State::kRcdata; break;
    default: c.state = State::kText; c.element = Element::kNone; break;
  }
}

void StartTagName(Context& c, unsigned char ch, bool end_tag) {
  c.state = State::kTagName;
  c.end_tag = end_tag;
  ClearName(c);
  AppendName(c, Lower(ch));
}

// The strings are in lower case, since BodyByte folds the input before it compares.
std::string_view EndTagOf(Element e) {
  switch (e) {
    case Element::kScript: return "</script";
    case Element::kStyle: return "</style";
    case Element::kTitle: return "</title";
    case Element::kTextarea: return "</textarea";
    default: return {};
  }
}

// A byte of a script, style or RCDATA body: looks for the end tag, and feeds
// the script machine. Returns true when the byte ended the body.
bool BodyByte(Context& c, unsigned char ch, Err* err) {
  const std::string_view end = EndTagOf(c.element);
  // The whole end tag name has been seen, and this byte decides: "</script " ends the body,
  // "</scripty" goes on with it.
  if (c.pend == end.size()) {
    if (IsHtmlSpace(ch) || ch == '/' || ch == '>') {
      // The end tag wins wherever the script machine stands, even inside a string or a comment, so
      // its state is thrown away.
      ResetScript(c);
      c.element = Element::kNone;
      // Whatever still stands before ">" is parsed like the rest of a tag, and this flag makes
      // CloseTag return to text.
      c.end_tag = true;
      c.state = State::kTag;
      if (ch == '>') CloseTag(c);
      return true;
    }
    c.pend = 0;
  }
  if (static_cast<char>(Lower(ch)) == end[c.pend]) {
    ++c.pend;
  } else {
    // "<" occurs in the end tags only as their first byte, so a failed match can restart there and
    // nowhere else. This keeps "<</script" working.
    c.pend = ch == '<' ? 1 : 0;
  }
  // Bytes of a possible end tag are fed as code too, because they are code if the match fails.
  if (c.state == State::kScript) *err = FeedJs(c, ch);
  return false;
}

Err Step(Context& c, unsigned char ch) {
  switch (c.state) {
    case State::kText:
      if (ch == '<') c.state = State::kTagOpen;
      return nullptr;
    case State::kTagOpen:
      // Only a letter makes a tag, so the "<" in "a < b" remains text. Other bytes are read again
      // as text, which lets the second "<" of "<<b>" open a tag.
      if (IsAsciiAlpha(ch)) {
        StartTagName(c, ch, false);
      } else if (ch == '/') {
        c.state = State::kEndTagOpen;
      } else if (ch == '!') {
        c.state = State::kMarkupDecl;
        c.pend = 0;
      } else if (ch == '?') {
        c.state = State::kBogusComment;
      } else {
        c.state = State::kText;
        return Step(c, ch);
      }
      return nullptr;
    case State::kEndTagOpen:
      if (IsAsciiAlpha(ch)) {
        StartTagName(c, ch, true);
      } else if (ch == '>') {
        // "</>" yields nothing and leads straight back to text.
        c.state = State::kText;
      } else {
        c.state = State::kBogusComment;
      }
      return nullptr;
    case State::kMarkupDecl:
      if (ch == '-' && c.pend == 0) {
        c.pend = 1;
      } else if (ch == '-') {
        c.state = State::kComment;
        c.pend = 4;  // comment start
      } else {
        c.state = State::kBogusComment;
        c.pend = 0;
        // The byte is read again because it can be the ">" that already ends the declaration, as
        // in "<!>".
        return Step(c, ch);
      }
      return nullptr;
    case State::kBogusComment:
      if (ch == '>') c.state = State::kText;
      return nullptr;
    case State::kComment:
      // pend: 0 in the comment, 1 after "-", 2 after "--", 3 after "--!",
      // 4 just opened, 5 just opened then "-".
      switch (c.pend) {
        case 4:
        case 5:
          // "<!-->" and "<!--->" are complete, empty comments in HTML, which is why the start has
          // its own counts.
          if (ch == '>') {
            c.state = State::kText;
            c.pend = 0;
          } else if (ch == '-') {
            c.pend = c.pend == 4 ? 5 : 2;
          } else {
            c.pend = 0;
          }
          break;
        case 1: c.pend = ch == '-' ? 2 : 0; break;
        case 2:
          if (ch == '>') {
            c.state = State::kText;
            c.pend = 0;
          } else if (ch == '!') {
            c.pend = 3;
          } else if (ch != '-') {
            // A further "-" keeps the count at 2, so "--->" closes the comment.
            c.pend = 0;
          }
          break;
        case 3:
          if (ch == '>') {
            c.state = State::kText;
            c.pend = 0;
          } else {
            c.pend = ch == '-' ? 1 : 0;
          }
          break;
        default: c.pend = ch == '-' ? 1 : 0; break;
      }
      return nullptr;
    case State::kTagName:
      if (IsHtmlSpace(ch) || ch == '/') {
        FinishTagName(c);
      } else if (ch == '>') {
        // Sets the element, which CloseTag then reads to choose the body.
        FinishTagName(c);
        CloseTag(c);
      } else {
        AppendName(c, Lower(ch));
      }
      return nullptr;
    case State::kTag:
      if (ch == '>') {
        CloseTag(c);
      } else if (!IsHtmlSpace(ch) && ch != '/') {
        c.state = State::kAttrName;
        ClearName(c);
        AppendName(c, Lower(ch));
      }
      return nullptr;
    case State::kAttrName:
      if (IsHtmlSpace(ch)) {
        c.state = State::kAfterAttrName;
      } else if (ch == '/') {
        c.state = State::kTag;
        ClearName(c);
      } else if (ch == '>') {
        CloseTag(c);
      } else if (ch == '=') {
        BeginValueStates(c);
      } else {
        AppendName(c, Lower(ch));
      }
      return nullptr;
    case State::kAfterAttrName:
      if (ch == '/') {
        c.state = State::kTag;
        ClearName(c);
      } else if (ch == '=') {
        BeginValueStates(c);
      } else if (ch == '>') {
        CloseTag(c);
      } else if (!IsHtmlSpace(ch)) {
        c.state = State::kAttrName;
        ClearName(c);
        AppendName(c, Lower(ch));
      }
      return nullptr;
    case State::kBeforeValue:
      // HTML allows white space on both sides of "=", so the value has not begun yet.
      if (IsHtmlSpace(ch)) return nullptr;
      // "<a href=>" has an empty value, and the tag ends here.
      if (ch == '>') {
        CloseTag(c);
        return nullptr;
      }
      c.state = State::kAttrValue;
      if (ch == '"') {
        c.delim = Delim::kDouble;
        return nullptr;
      }
      if (ch == '\'') {
        c.delim = Delim::kSingle;
        return nullptr;
      }
      c.delim = Delim::kNone;
      // Without a quote, this byte is already the first one of the value.
      return ValueByte(c, ch);
    case State::kAttrValue: {
      // Looks at the raw byte, so a quote written as "&quot;" does not close the value. In an
      // unquoted value "/" belongs to the value, and white space or ">" ends it.
      const bool closes = (c.delim == Delim::kDouble && ch == '"') || (c.delim == Delim::kSingle && ch == '\'') ||
                          (c.delim == Delim::kNone && (IsHtmlSpace(ch) || ch == '>'));
      if (!closes) return ValueByte(c, ch);
      // Drops an unfinished reference as well; its text could no longer influence anything.
      ResetValueState(c);
      c.state = State::kTag;
      if (ch == '>') CloseTag(c);
      return nullptr;
    }
    case State::kScript:
    case State::kStyle:
    case State::kRcdata: {
      Err err = nullptr;
      BodyByte(c, ch, &err);
      return err;
    }
  }
  return nullptr;
}

// The trailing blank lets Describe join the words; a plain value adds nothing.
std::string_view AttrKindName(AttrKind k) {
  switch (k) {
    case AttrKind::kUrl: return "URL ";
    case AttrKind::kSrcset: return "srcset ";
    case AttrKind::kScript: return "event-handler ";
    case AttrKind::kStyle: return "style ";
    case AttrKind::kUnsafe: return "srcdoc ";
    default: return "";
  }
}

std::string DescribeJs(const Context& c) {
  switch (c.js) {
    case JsState::kDqString:
    case JsState::kSqString: return "a JavaScript string literal";
    case JsState::kTemplate:
    case JsState::kTemplateDollar: return "a JavaScript template literal";
    case JsState::kRegex:
    case JsState::kRegexClass: return "a JavaScript regular expression";
    case JsState::kLineComment:
    case JsState::kBlockComment:
    case JsState::kBlockCommentStar: return "a JavaScript comment";
    case JsState::kCodeSlash: return "JavaScript code right after \"/\"";
    default: return "JavaScript code";
  }
}

// Fields of a code position that only tell what a later "/" means.
Context WithoutSlashInfo(Context c) {
  c.last = JsLast::kRegex;
  c.in_word = c.word_unknown = c.taint = false;
  c.prev = 0;
  ClearName(c);
  return c;
}

bool InJsCode(const Context& c) {
  // Outside script, js simply rests at kCode, so the state has to be checked too.
  return c.js == JsState::kCode && (c.state == State::kScript ||
                                    (c.state == State::kAttrValue && c.attr == AttrKind::kScript));
}

// True where the text after a join could still extend the last token: "x" may become "xy", and "+"
// may become "++".
bool SlashRisky(const Context& c) { return c.in_word || c.prev == '+' || c.prev == '-'; }

bool PreQuery(UrlPart p) {
  return p == UrlPart::kStart || p == UrlPart::kSchemeOpen || p == UrlPart::kSchemeAfterOutput ||
         p == UrlPart::kPath;
}

}  // namespace

// Can be called piece by piece, since a tag or a reference may continue in the next text. On
// failure it returns the message and the index of the offending byte in `text`; the context then
// stands in the middle of the text and is no basis for going on.
std::optional<ContextError> Advance(Context& c, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Err e = Step(c, static_cast<unsigned char>(text[i]))) return ContextError{e, i};
  }
  return std::nullopt;
}

// Leaves the context unchanged and writes to `why` only when it refuses. The caller moves on with
// AfterOutput.
std::optional<Escaper> EscaperFor(const Context& c, std::string* why) {
  auto refuse = [&](std::string message) -> std::optional<Escaper> {
    *why = std::move(message);
    return std::nullopt;
  };
  switch (c.state) {
    case State::kText: return Escaper{EscaperKind::kHtmlText, Wrap::kNone, false};
    case State::kComment:
    case State::kBogusComment: return Escaper{EscaperKind::kDrop, Wrap::kNone, false};
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kMarkupDecl: return refuse("an output right after \"<\" could make a tag");
    case State::kTagName: return refuse("an output inside a tag name");
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName:
      return refuse("an output inside a tag, where it could make attributes (only attribute values may hold outputs)");
    case State::kRcdata:
    case State::kStyle:
    case State::kScript:
      // The output could complete the tag: "</scr" followed by "ipt>" would end the body.
      if (c.pend > 0) return refuse("an output right after \"<\" or a part of an end tag");
      if (c.state == State::kRcdata) return Escaper{EscaperKind::kHtml, Wrap::kNone, false};
      if (c.state == State::kStyle) return Escaper{EscaperKind::kCss, Wrap::kNone, false};
      break;
    case State::kBeforeValue:
    case State::kAttrValue: break;
  }
  Wrap wrap = Wrap::kNone;
  if (c.state != State::kScript) {
    // Directly after "=" the output itself begins an unquoted value, which matches what
    // AfterOutput records.
    wrap = c.state == State::kAttrValue && c.delim != Delim::kNone ? Wrap::kQuoted : Wrap::kUnquoted;
    if (c.ref_len > 0 && ValueNeedsDecoding(c.attr)) {
      // The output's first letters could finish the reference and change what it decodes to.
      return refuse("an output right after an unfinished character reference (\"&...\")");
    }
    switch (c.attr) {
      case AttrKind::kPlain: return Escaper{EscaperKind::kHtml, wrap, false};
      case AttrKind::kStyle: return Escaper{EscaperKind::kCss, wrap, false};
      case AttrKind::kUnsafe: return refuse("an output inside a srcdoc attribute");
      case AttrKind::kUrl:
      case AttrKind::kSrcset: {
        const bool srcset = c.attr == AttrKind::kSrcset;
        switch (c.url) {
          case UrlPart::kStart:
          case UrlPart::kSchemeOpen:
          // Here the output can still supply the scheme or a part of it, so it needs the filter
          // and not just encoding.
          case UrlPart::kSchemeAfterOutput: return Escaper{EscaperKind::kUrlFilter, wrap, srcset};
          case UrlPart::kPath:
          case UrlPart::kSrcsetDescriptor: return Escaper{EscaperKind::kUrlPath, wrap, srcset};
          case UrlPart::kQuery: return Escaper{EscaperKind::kUrlQuery, wrap, srcset};
          case UrlPart::kUnsafeScheme:
            return refuse("an output in a URL whose scheme (in the template text) is not http, https, mailto or tel");
        }
        break;
      }
      case AttrKind::kScript: break;
    }
  }
  // Reached by script bodies with no wrap and by event handlers with the wrap of their attribute.
  switch (c.js) {
    case JsState::kCode: return Escaper{EscaperKind::kJsCode, wrap, false};
    case JsState::kDqString:
    case JsState::kSqString: return Escaper{EscaperKind::kJsString, wrap, false};
    case JsState::kTemplate:
    case JsState::kTemplateDollar: return Escaper{EscaperKind::kJsTemplate, wrap, false};
    case JsState::kLineComment:
    case JsState::kBlockComment:
    case JsState::kBlockCommentStar: return Escaper{EscaperKind::kDrop, wrap, false};
    case JsState::kCodeSlash: return refuse("an output right after \"/\" in a script");
    case JsState::kRegex:
    case JsState::kRegexClass: return refuse("an output inside a JavaScript regular expression");
  }
  return refuse("an output in an unknown context");
}

// Expects a position that EscaperFor accepted, and works on its own copy.
Context AfterOutput(Context c) {
  if (c.state == State::kBeforeValue) {
    c.state = State::kAttrValue;
    c.delim = Delim::kNone;
  }
  const bool script = c.state == State::kScript || (c.state == State::kAttrValue && c.attr == AttrKind::kScript);
  if (script) {
    if (c.js == JsState::kCode) {
      // An output in code stands for a complete value, so a "/" after it divides.
      JsSetLast(c, JsLast::kDiv);
      c.in_word = c.word_unknown = c.taint = false;
      c.prev = 0;
    } else if (c.js == JsState::kTemplateDollar) {
      // The output separates the "$" from what follows, so a "{" behind it opens no substitution.
      c.js = JsState::kTemplate;
    } else {
      c.js_escape = false;
    }
  } else if (c.state == State::kAttrValue && (c.attr == AttrKind::kUrl || c.attr == AttrKind::kSrcset)) {
    if (c.url == UrlPart::kStart || c.url == UrlPart::kSchemeOpen) {
      // The output may have supplied the start of an address, so a ":" in the following text is
      // refused by FeedUrl.
      c.url = UrlPart::kSchemeAfterOutput;
      ClearName(c);
    }
  }
  return c;
}

// A branch such as " checked" ends inside an attribute name. Treating the name as finished lets it
// match an empty branch that stayed between attributes.
Context EndOfBranch(Context c) {
  if (c.state == State::kAttrName || c.state == State::kAfterAttrName) {
    c.state = State::kTag;
    ClearName(c);
  }
  return c;
}

// Finds one context that is valid after either branch, or nothing when the text behind them would
// need different treatment.
std::optional<Context> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  if (InJsCode(a) && InJsCode(b) && WithoutSlashInfo(a) == WithoutSlashInfo(b)) {
    Context out = WithoutSlashInfo(a);
    const JsLast ra = ResolveSlash(a);
    const JsLast rb = ResolveSlash(b);
    // Branches ")" and "x " both make a "/" a division, so the answer is kept. With "x" and no
    // space the word could still grow, and the answer becomes unknown.
    if (ra == rb && !SlashRisky(a) && !SlashRisky(b)) {
      out.last = ra;
    } else {
      out.last = JsLast::kUnknown;
      // in_word is off in the result, so the next word byte starts a new word; the taint tells it
      // that a branch may already hold the beginning.
      out.taint = a.in_word || b.in_word;
    }
    return out;
  }
  if (a.state == State::kAttrValue && b.state == State::kAttrValue && a.attr == b.attr && a.delim == b.delim &&
      (a.attr == AttrKind::kUrl || a.attr == AttrKind::kSrcset)) {
    Context x = a;
    Context y = b;
    // Blanks out the part that may differ; everything else, such as a pending reference, has to
    // agree.
    x.url = y.url = UrlPart::kStart;
    ClearName(x);
    ClearName(y);
    if (x == y) {
      Context out = x;
      if (PreQuery(a.url) && PreQuery(b.url)) {
        // The most careful of these states is chosen. After branches "/a" and "", the next output
        // is filtered and a ":" is refused, until a "/", "?" or "#" settles the matter.
        out.url = UrlPart::kSchemeAfterOutput;
        return out;
      }
      const bool unsafe_a = a.url == UrlPart::kUnsafeScheme;
      const bool unsafe_b = b.url == UrlPart::kUnsafeScheme;
      // The disallowed scheme prevails, so outputs behind the join are refused. A query joined
      // with an earlier part has no common state, because their escapers differ.
      if ((unsafe_a && b.url != UrlPart::kSrcsetDescriptor) || (unsafe_b && a.url != UrlPart::kSrcsetDescriptor)) {
        out.url = UrlPart::kUnsafeScheme;
        return out;
      }
    }
  }
  return std::nullopt;
}

std::string Describe(const Context& c) {
  switch (c.state) {
    case State::kText: return "HTML text";
    case State::kTagOpen:
    case State::kEndTagOpen: return "HTML text right after \"<\"";
    case State::kMarkupDecl: return "a markup declaration (\"<!\")";
    case State::kBogusComment: return "a markup declaration or processing instruction";
    case State::kComment: return "an HTML comment";
    case State::kTagName: return "a tag name";
    case State::kTag: return "a tag, between attributes";
    case State::kAttrName:
    case State::kAfterAttrName: return "an attribute name";
    case State::kBeforeValue: return "a tag, after \"=\"";
    case State::kAttrValue: {
      std::string out = "a ";
      out += c.delim == Delim::kDouble ? "double-quoted " : c.delim == Delim::kSingle ? "single-quoted " : "unquoted ";
      out += AttrKindName(c.attr);
      out += "attribute value";
      if (c.attr == AttrKind::kScript) out += " (" + DescribeJs(c) + ")";
      if (c.attr == AttrKind::kUrl || c.attr == AttrKind::kSrcset) {
        switch (c.url) {
          case UrlPart::kQuery: out += " (in the query part)"; break;
          case UrlPart::kPath: out += " (after the start of the address)"; break;
          case UrlPart::kSrcsetDescriptor: out += " (in a descriptor)"; break;
          case UrlPart::kUnsafeScheme: out += " (after a scheme that is not allowed)"; break;
          // Covers the states in which a scheme is still possible, including the one after an
          // output.
          default: out += " (at the start of the address)"; break;
        }
      }
      return out;
    }
    case State::kScript: return "a <script> body (" + DescribeJs(c) + ")";
    case State::kStyle: return "a <style> body";
    // CloseTag enters this state for these two elements only, so one test is enough.
    case State::kRcdata: return c.element == Element::kTitle ? "a <title> body" : "a <textarea> body";
  }
  return "an unknown context";
}

}  // namespace quendal::tmpl
