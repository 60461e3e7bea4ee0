// The markup state machine: which context an output stands in.
//
// The analysis runs over the literal text of a template, one byte at a time,
// so a template tag may cut the markup anywhere: all that a later byte needs
// to know is kept in Context. Contexts are plain values; two are equal when
// every later byte and output would be treated alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendal::tmpl {

enum class State : std::uint8_t {
  kText,           // HTML text
  kTagOpen,        // after "<"
  kEndTagOpen,     // after "</"
  kMarkupDecl,     // after "<!" (pend: dashes seen)
  kBogusComment,   // "<!x", "<?", "</ " up to ">"
  kComment,        // "<!--" up to "-->" (pend: position in the end marker)
  kTagName,        // reading a tag name
  kTag,            // between attributes
  kAttrName,       // reading an attribute name
  kAfterAttrName,  // after a name, before "=" or the next attribute
  kBeforeValue,    // after "="
  kAttrValue,      // inside a value (delim, attr)
  kScript,         // script body (js)
  kStyle,          // style body
  kRcdata,         // title or textarea body
};

enum class Element : std::uint8_t { kNone, kScript, kStyle, kTitle, kTextarea };
enum class Delim : std::uint8_t { kNone, kDouble, kSingle };
enum class AttrKind : std::uint8_t { kPlain, kUrl, kSrcset, kScript, kStyle, kUnsafe };

// Where in a URL attribute value the text stands.
enum class UrlPart : std::uint8_t {
  kStart,             // nothing yet
  kSchemeOpen,        // literal text that may still turn out to be a scheme
  kSchemeAfterOutput, // an output, and no literal text yet that settles the scheme
  kPath,              // after a literal allowed scheme or a "/": the rest of the address
  kQuery,             // after a literal "?" or "#"
  kUnsafeScheme,      // after a literal scheme that is not allowed: no output may follow
  kSrcsetDescriptor,  // srcset: after a candidate's address, before ","
};

enum class JsState : std::uint8_t {
  kCode,
  kCodeSlash,  // after a "/" in code, before the byte that tells what it is
  kDqString,
  kSqString,
  kTemplate,
  kTemplateDollar,
  kRegex,
  kRegexClass,
  kLineComment,
  kBlockComment,
  kBlockCommentStar,
};

// What a "/" in code would be, from the last token before it.
enum class JsLast : std::uint8_t { kRegex, kDiv, kUnknown, kWord };

struct Context {
  State state = State::kText;
  Element element = Element::kNone;  // tag states: the element being opened; bodies: the one to close
  bool end_tag = false;              // tag states: the tag is an end tag
  AttrKind attr = AttrKind::kPlain;  // value states
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kStart;
  JsState js = JsState::kCode;
  JsLast last = JsLast::kRegex;
  bool js_escape = false;    // a backslash in a string or regular expression
  bool in_word = false;      // the last byte of code was part of a word
  bool word_unknown = false; // the current word may continue one that a template tag cut
  bool taint = false;        // the next word may continue one that a template tag cut
  char prev = 0;             // the last byte of code
  std::uint8_t pend = 0;     // bytes of a marker matched so far ("</script", "-->", "<!-")
  std::uint8_t name_len = 0; // bytes in `name`; kNameOverflow when longer
  char name[12] = {};        // tag or attribute name, JavaScript word or URL scheme (lower case)
  std::uint8_t ref_len = 0;  // a character reference being read in a value: bytes after "&" + 1
  char ref[18] = {};
  std::uint8_t tl_depth = 0; // JavaScript template-literal substitutions open
  std::uint8_t braces[4] = {};

  bool operator==(const Context&) const = default;
};

inline constexpr std::uint8_t kNameOverflow = 255;

// How an output is escaped.
enum class EscaperKind : std::uint8_t {
  kDrop,      // comments: nothing is written
  kHtmlText,  // trusted HTML as it is, everything else HTML-escaped
  kHtml,      // RCDATA and plain attribute values
  kUrlFilter, // URL start: scheme filter, then normalised
  kUrlPath,   // later in a URL: normalised
  kUrlQuery,  // query or fragment: query-escaped
  kJsCode,    // a JavaScript value (trusted script as it is)
  kJsString,  // the inside of a '...' or "..." literal
  kJsTemplate,// the inside of a `...` literal
  kCss,       // a safe CSS value
};
// What the result is put in: a tag's attribute value needs a final HTML escape.
enum class Wrap : std::uint8_t { kNone, kQuoted, kUnquoted };

struct Escaper {
  EscaperKind kind = EscaperKind::kHtmlText;
  Wrap wrap = Wrap::kNone;
  bool srcset = false;
  bool operator==(const Escaper&) const = default;
};

// A failure of the analysis: its message, and the offset in the text given
// to Advance at which it happened.
struct ContextError {
  std::string message;
  std::size_t offset = 0;
};

// Moves `c` over the literal `text`.
std::optional<ContextError> Advance(Context& c, std::string_view text);

// The escaper for an output at `c`, or the reason none may stand there.
std::optional<Escaper> EscaperFor(const Context& c, std::string* why);

// The context after an output at `c` (EscaperFor must have allowed it).
Context AfterOutput(Context c);

// The context at the end of one branch of a conditional or a loop body: an
// attribute name that stands at the end is taken as complete.
Context EndOfBranch(Context c);

// The context that covers both `a` and `b` (ends of sibling branches), when
// one does; the later text is then analysed from it.
std::optional<Context> Join(const Context& a, const Context& b);

// Says in words where `c` stands, for error messages.
std::string Describe(const Context& c);

}  // namespace quendal::tmpl
