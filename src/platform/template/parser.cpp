/*
 * Turns the source of one template file into trees of nodes and expressions, in two passes: a
 * lexer cuts the whole file into tokens, then a recursive-descent parser reads them. Names are
 * settled while parsing: a variable declared in an open scope becomes a numbered slot, another
 * plain name becomes a data lookup, and a call is bound to its entry in the function table. The
 * counters kept in each template number its slots, outputs and includes and record its deepest
 * loop nesting. The first error stops the work, and the caller's list receives templates only
 * after the entire file has parsed.
 */
#include "platform/template/parser.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <utility>

namespace quendal::tmpl::detail {
namespace {

// Bounds the recursion of the parser, so that deeply nested input ends in an error and not in an
// exhausted stack.
constexpr int kMaxNesting = 100;  // blocks inside blocks, and expressions inside expressions

enum class Tok : std::uint8_t { kText, kOutOpen, kStmtOpen, kClose, kIdent, kString, kInt, kFloat, kPunct, kEof };

// `text` holds literal text, a name, punctuation, a decoded string or a number's digits. `ival`
// and `fval` mean something only for kInt and kFloat.
struct Token {
  Tok kind = Tok::kEof;
  std::string text;
  int line = 0;
  std::int64_t ival = 0;
  double fval = 0;
};

// Gives "file:line: message", for instance "page.html:12: expected \"]\"".
Error ErrorAt(std::string_view file, int line, std::string_view message) {
  return Error{std::string(file) + ":" + std::to_string(line) + ": " + std::string(message)};
}

int CountLines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// Splits a file into text and the tokens of its template tags.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view src) : file_(file), src_(src) {}

  // Each round emits the text before the next tag, then the tag's tokens. A comment emits nothing,
  // so two text tokens may stand side by side. The list ends with kEof, which the parser needs as
  // a stop mark.
  Status Run(std::vector<Token>& out) {
    // Carries a "-" before a closing mark over to the text that follows it; each tag or comment
    // sets it anew.
    bool trim_next = false;
    while (true) {
      const std::size_t tag = FindTag(pos_);
      std::string_view text = src_.substr(pos_, (tag == std::string_view::npos ? src_.size() : tag) - pos_);
      if (trim_next) {
        std::size_t n = 0;
        while (n < text.size() && IsSpace(text[n])) ++n;
        // Trimmed newlines still count, or later errors would name too small a line.
        line_ += CountLines(text.substr(0, n));
        text.remove_prefix(n);
      }
      if (!text.empty()) out.push_back(Token{Tok::kText, std::string(text), line_, 0, 0});
      // Counted before a following "-" can cut the text's tail, so that trimming leaves the line
      // numbers right.
      line_ += CountLines(text);
      if (tag == std::string_view::npos) break;
      const char kind = src_[tag + 1];
      pos_ = tag + 2;
      const int open_line = line_;
      // A dash directly after the opening mark is always the trim sign: "{{-5}}" outputs 5, while
      // "{{ -5 }}" outputs minus 5.
      if (pos_ < src_.size() && src_[pos_] == '-') {
        ++pos_;
        if (!out.empty() && out.back().kind == Tok::kText) {
          std::string& t = out.back().text;
          while (!t.empty() && IsSpace(t.back())) t.pop_back();
          // A text left empty is removed, so the parser gets no empty text nodes.
          if (t.empty()) out.pop_back();
        }
      }
      if (kind == '#') {
        const std::size_t end = src_.find("#}", pos_);
        if (end == std::string_view::npos) return ErrorAt(file_, open_line, "a comment \"{#\" is never closed");
        // `end > pos_` keeps one dash from serving twice: in "{#-#}" it was already taken as the
        // opening trim sign, so the following text is not trimmed.
        trim_next = end > pos_ && src_[end - 1] == '-';
        line_ += CountLines(src_.substr(pos_, end - pos_));
        pos_ = end + 2;
        continue;
      }
      out.push_back(Token{kind == '{' ? Tok::kOutOpen : Tok::kStmtOpen, {}, open_line, 0, 0});
      if (Status st = Tag(kind == '{' ? '}' : '%', open_line, out, trim_next); !st) return st;
    }
    out.push_back(Token{Tok::kEof, {}, line_, 0, 0});
    return Status::Ok();
  }

 private:
  // A lone "{" is ordinary text and so is one at the very end of the file. A position returned
  // here therefore has a byte after it, which Run reads as the kind of tag.
  std::size_t FindTag(std::size_t from) const {
    while (true) {
      const std::size_t p = src_.find('{', from);
      if (p == std::string_view::npos || p + 1 >= src_.size()) return std::string_view::npos;
      const char n = src_[p + 1];
      if (n == '{' || n == '%' || n == '#') return p;
      from = p + 1;
    }
  }

  // The tokens of one tag, up to its closing "}}" or "%}".
  Status Tag(char close, int open_line, std::vector<Token>& out, bool& trim_next) {
    const std::string_view what = close == '}' ? "an output \"{{\"" : "a tag \"{%\"";
    while (true) {
      while (pos_ < src_.size() && IsSpace(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) return ErrorAt(file_, open_line, std::string(what) + " is never closed");
      const char c = src_[pos_];
      // Closing marks are tested before punctuation. Strings are consumed whole further down, so a
      // "}}" inside quotes does not end the tag.
      if (c == close && pos_ + 1 < src_.size() && src_[pos_ + 1] == '}') {
        pos_ += 2;
        trim_next = false;
        out.push_back(Token{Tok::kClose, {}, line_, 0, 0});
        return Status::Ok();
      }
      // Must come before the punctuation test, which would take this "-" as a minus sign.
      if (c == '-' && pos_ + 2 < src_.size() && src_[pos_ + 1] == close && src_[pos_ + 2] == '}') {
        pos_ += 3;
        trim_next = true;
        out.push_back(Token{Tok::kClose, {}, line_, 0, 0});
        return Status::Ok();
      }
      if (IsIdentStart(c)) {
        std::size_t e = pos_;
        while (e < src_.size() && IsIdentChar(src_[e])) ++e;
        out.push_back(Token{Tok::kIdent, std::string(src_.substr(pos_, e - pos_)), line_, 0, 0});
        pos_ = e;
        continue;
      }
      if (IsDigit(c)) {
        if (Status st = Number(out); !st) return st;
        continue;
      }
      if (c == '"' || c == '\'') {
        if (Status st = String(c, out); !st) return st;
        continue;
      }
      // Two-byte operators are tried first; otherwise "<=" would come out as "<" and "=".
      static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">="};
      bool two = false;
      for (std::string_view p : kTwo) {
        if (src_.substr(pos_, 2) == p) {
          out.push_back(Token{Tok::kPunct, std::string(p), line_, 0, 0});
          pos_ += 2;
          two = true;
          break;
        }
      }
      if (two) continue;
      if (std::string_view("<>=()[],.-").find(c) != std::string_view::npos) {
        out.push_back(Token{Tok::kPunct, std::string(1, c), line_, 0, 0});
        ++pos_;
        continue;
      }
      std::string shown = (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                              ? "byte " + std::to_string(static_cast<unsigned char>(c))
                              : std::string("\"") + c + "\"";
      return ErrorAt(file_, line_, "unexpected " + shown + " in " + std::string(what));
    }
  }

  // Reads digits, an optional fraction and an optional exponent; a sign is never part of the
  // token. "12" is an integer, while "1.5" and "1e3" are floats.
  Status Number(std::vector<Token>& out) {
    std::size_t e = pos_;
    bool is_float = false;
    while (e < src_.size() && IsDigit(src_[e])) ++e;
    // The dot belongs to the number only when a digit follows; in "1.x" the token is 1, and "." is
    // left for the next round.
    if (e + 1 < src_.size() && src_[e] == '.' && IsDigit(src_[e + 1])) {
      is_float = true;
      ++e;
      while (e < src_.size() && IsDigit(src_[e])) ++e;
    }
    if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
      std::size_t x = e + 1;
      if (x < src_.size() && (src_[x] == '+' || src_[x] == '-')) ++x;
      // An "e" without digits is not consumed, so "1e" falls to the check below and is reported as
      // malformed, as are "12ab" and "1_000".
      if (x < src_.size() && IsDigit(src_[x])) {
        is_float = true;
        e = x;
        while (e < src_.size() && IsDigit(src_[e])) ++e;
      }
    }
    if (e < src_.size() && IsIdentChar(src_[e])) return ErrorAt(file_, line_, "a malformed number");
    std::string_view digits = src_.substr(pos_, e - pos_);
    Token t{is_float ? Tok::kFloat : Tok::kInt, std::string(digits), line_, 0, 0};
    const char* b = digits.data();
    const char* end = digits.data() + digits.size();
    auto r = is_float ? std::from_chars(b, end, t.fval) : std::from_chars(b, end, t.ival);
    // Catches values that do not fit: 9223372036854775808 is one more than a 64-bit signed integer
    // can hold.
    if (r.ec != std::errc() || r.ptr != end) {
      return ErrorAt(file_, line_, "the number " + std::string(digits) + " is out of range");
    }
    out.push_back(std::move(t));
    pos_ = e;
    return Status::Ok();
  }

  // Decodes the escapes while copying, so the token holds the final text. Either quote may stand
  // unescaped inside the other kind, and a literal may span lines; its token and the error for a
  // missing end carry the line where it began.
  Status String(char quote, std::vector<Token>& out) {
    const int start_line = line_;
    std::string value;
    std::size_t p = pos_ + 1;
    while (true) {
      if (p >= src_.size()) return ErrorAt(file_, start_line, "a string literal is never closed");
      const char c = src_[p];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        value += c;
        ++p;
        continue;
      }
      // A backslash as the file's last byte has nothing to escape, and the switch below would read
      // past the end.
      if (p + 1 >= src_.size()) return ErrorAt(file_, start_line, "a string literal is never closed");
      switch (src_[p + 1]) {
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        case '\'': value += '\''; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default:
          return ErrorAt(file_, line_, "unknown escape \"\\" + std::string(1, src_[p + 1]) +
                                           "\" in a string literal (use \\\\ \\\" \\' \\n \\t \\r)");
      }
      p += 2;
    }
    out.push_back(Token{Tok::kString, std::move(value), start_line, 0, 0});
    pos_ = p + 1;
    return Status::Ok();
  }

  std::string_view file_;
  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// These words have a fixed meaning in expressions, where Name tests them before variables, so a
// variable called by one of them could never be read.
bool IsReserved(std::string_view name) {
  static constexpr std::string_view kWords[] = {"true", "false", "null", "and", "or", "not", "in", "loop", "this"};
  return std::find(std::begin(kWords), std::end(kWords), name) != std::end(kWords);
}

class Parser {
 public:
  Parser(std::string_view file, std::vector<Token> tokens, const FunctionTable& functions,
         std::vector<std::unique_ptr<Template>>& out)
      : file_(file), toks_(std::move(tokens)), functions_(functions), out_(out) {}

  // Builds the template for the file itself and one for each define. The pieces of text around the
  // defines all go into the same body, so a variable set before a define is still known after it.
  Status Run() {
    auto file_template = std::make_unique<Template>();
    file_template->name = std::string(file_);
    file_template->file = std::string(file_);
    file_template->is_file = true;
    Builder fb{file_template.get(), {}, 0};
    b_ = &fb;
    OpenScope();
    while (true) {
      std::string end;
      int end_line = 0;
      if (Status st = Body(file_template->body, {"define"}, &end, &end_line, "", 0); !st) return st;
      // An empty `end` means the file is finished; otherwise Body stopped right after the word
      // "define".
      if (end.empty()) break;
      if (Status st = Define(end_line); !st) return st;
      // Define pointed `b_` at a builder of its own that is gone by now, so this must happen
      // before anything else is parsed.
      b_ = &fb;
    }
    // The file's template comes first, then its defines in source order.
    out_.push_back(std::move(file_template));
    for (auto& t : defined_) out_.push_back(std::move(t));
    return Status::Ok();
  }

 private:
  // What is known about the template being built: the open scopes, innermost last, each with its
  // names and slots, and the number of loops around the current position.
  struct Builder {
    Template* t;
    std::vector<std::vector<std::pair<std::string, std::size_t>>> scopes;
    std::size_t loop_depth = 0;
  };

  const Token& Peek() const { return toks_[pos_]; }
  // Stays on the last token, kEof, however often it is called, so Peek never runs off the list.
  // References to tokens remain valid, since the list does not change during parsing.
  const Token& Take() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool IsPunct(std::string_view p) const { return Peek().kind == Tok::kPunct && Peek().text == p; }
  bool IsIdent(std::string_view w) const { return Peek().kind == Tok::kIdent && Peek().text == w; }

  Error Fail(int line, std::string_view message) const { return ErrorAt(file_, line, message); }

  Status Expect(Tok kind, std::string_view what) {
    if (Peek().kind != kind) return Fail(Peek().line, "expected " + std::string(what));
    Take();
    return Status::Ok();
  }
  Status ExpectClose(std::string_view tag) {
    if (Peek().kind != Tok::kClose) {
      return Fail(Peek().line, "unexpected " + Describe(Peek()) + " in " + std::string(tag) + " (expected its end)");
    }
    Take();
    return Status::Ok();
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kIdent: return "\"" + t.text + "\"";
      case Tok::kString: return "a string";
      case Tok::kInt:
      case Tok::kFloat: return "the number " + t.text;
      case Tok::kPunct: return "\"" + t.text + "\"";
      case Tok::kClose: return "the end of the tag";
      case Tok::kEof: return "the end of the file";
      default: return "text";
    }
  }

  void OpenScope() { b_->scopes.emplace_back(); }
  void CloseScope() { b_->scopes.pop_back(); }
  // Setting a name again in the same scope reuses its slot, while an inner scope gets a fresh one.
  // With x set outside and again inside an {% if %}, the inner x takes a second slot, and after {%
  // endif %} lookups find the first again. Slot numbers are not reused when a scope closes.
  std::size_t Declare(const std::string& name) {
    for (auto& [n, slot] : b_->scopes.back()) {
      if (n == name) return slot;
    }
    const std::size_t slot = b_->t->num_slots++;
    b_->scopes.back().emplace_back(name, slot);
    return slot;
  }
  // Searches from the innermost scope outwards, so inner names hide outer ones. The pointer leads
  // into the scope's list and must be read before anything is declared or a scope closes.
  const std::size_t* Lookup(std::string_view name) const {
    for (auto s = b_->scopes.rbegin(); s != b_->scopes.rend(); ++s) {
      for (auto& [n, slot] : *s) {
        if (n == name) return &slot;
      }
    }
    return nullptr;
  }

  Status VariableName(std::string* name, std::string_view tag) {
    if (Peek().kind != Tok::kIdent) return Fail(Peek().line, "expected a variable name in " + std::string(tag));
    if (IsReserved(Peek().text)) {
      return Fail(Peek().line, "\"" + Peek().text + "\" is a reserved word and cannot name a variable");
    }
    *name = Take().text;
    return Status::Ok();
  }

  // Reads nodes into `out` until the end of the file or a tag whose keyword
  // is in `ends`; that keyword is returned in `end` (the rest of its tag is
  // left for the caller). `opener` names the block for errors.
  Status Body(std::vector<Node>& out, std::initializer_list<std::string_view> ends, std::string* end, int* end_line,
              std::string_view opener, int opener_line) {
    // Run tells the end of the file from a define by this being empty, so a value from an earlier
    // round must not remain.
    end->clear();
    while (true) {
      const Token& t = Peek();
      switch (t.kind) {
        case Tok::kEof:
          // The end of the file is legal only at the top level, which is recognised by its sole
          // end word "define". In a block it is an error at the opening line.
          if (ends.size() == 0 || (ends.size() == 1 && *ends.begin() == "define")) return Status::Ok();
          return Fail(opener_line, std::string(opener) + " is never closed (expected {% " +
                                       std::string(*(ends.end() - 1)) + " %})");
        case Tok::kText: {
          Node n;
          n.kind = NodeKind::kText;
          n.line = t.line;
          n.text = t.text;
          out.push_back(std::move(n));
          Take();
          break;
        }
        case Tok::kOutOpen: {
          Take();
          Node n;
          n.kind = NodeKind::kOutput;
          n.line = t.line;
          if (Peek().kind == Tok::kClose) return Fail(n.line, "an empty output \"{{ }}\"");
          if (Status st = Expression(&n.expr, 0); !st) return st;
          if (Status st = ExpectClose("an output"); !st) return st;
          // Numbers the outputs of a template from 0 in source order; the counter ends as their
          // total.
          n.index = b_->t->num_outputs++;
          out.push_back(std::move(n));
          break;
        }
        case Tok::kStmtOpen: {
          const int line = t.line;
          Take();
          if (Peek().kind != Tok::kIdent) return Fail(line, "expected a keyword after \"{%\"");
          const std::string word = Peek().text;
          // The caller's end words are tried before statements, so "else" ends an open {% if %}
          // body here and never reaches StatementInner there.
          if (std::find(ends.begin(), ends.end(), word) != ends.end()) {
            Take();
            *end = word;
            *end_line = line;
            return Status::Ok();
          }
          Take();
          if (Status st = Statement(word, line, out); !st) return st;
          break;
        }
        default: return Fail(t.line, "unexpected " + Describe(t));
      }
    }
  }

  Status Statement(const std::string& word, int line, std::vector<Node>& out) {
    // Counts statements being parsed inside one another: 100 levels pass and the 101st fails, even
    // if it is a mere {% set %}. The failing path leaves the counter raised, which does no harm
    // because the error ends the parse.
    if (++depth_ > kMaxNesting) return Fail(line, "blocks nest too deeply");
    Status st = StatementInner(word, line, out);
    --depth_;
    return st;
  }

  Status StatementInner(const std::string& word, int line, std::vector<Node>& out) {
    if (word == "if") return If(line, out);
    if (word == "for") return For(line, out);
    if (word == "set") return Set(line, out);
    if (word == "include") return Include(line, out);
    // At the top level Body takes "define" as an end word, so it arrives here only from within a
    // block.
    if (word == "define") return Fail(line, "{% define %} may stand only at the top level of a file");
    // Reached when the innermost open block does not accept the word, such as an "endfor" directly
    // inside an {% if %}.
    if (word == "elif" || word == "else" || word == "endif" || word == "endfor" || word == "enddefine") {
      return Fail(line, "{% " + word + " %} without its opening tag");
    }
    return Fail(line, "unknown tag {% " + word + " %}");
  }

  // Collects one branch for the condition, one for each elif and one for else, in source order.
  // The branch of an else keeps its condition unset.
  Status If(int line, std::vector<Node>& out) {
    Node n;
    n.kind = NodeKind::kIf;
    n.line = line;
    Branch first;
    first.line = line;
    if (Status st = Expression(&first.cond, 0); !st) return st;
    if (Status st = ExpectClose("{% if %}"); !st) return st;
    n.branches.push_back(std::move(first));
    bool seen_else = false;
    while (true) {
      // Taken anew in each round because the push_back below may move the branches.
      Branch& br = n.branches.back();
      std::string end;
      int end_line = 0;
      OpenScope();
      Status st = Body(br.body, {"elif", "else", "endif"}, &end, &end_line, "{% if %}", line);
      // Closed before the status is looked at. Each branch has its own scope, so a variable set in
      // one is unknown in its siblings and after the block.
      CloseScope();
      if (!st) return st;
      if (end == "endif") {
        if (Status c = ExpectClose("{% endif %}"); !c) return c;
        break;
      }
      // Checked after the body has been read, so both a second else and an elif behind an else end
      // up here.
      if (seen_else) return Fail(end_line, "{% " + end + " %} after {% else %} in the {% if %} of line " +
                                               std::to_string(line));
      Branch next;
      next.line = end_line;
      if (end == "elif") {
        if (Status e = Expression(&next.cond, 0); !e) return e;
        if (Status c = ExpectClose("{% elif %}"); !c) return c;
      } else {
        seen_else = true;
        if (Status c = ExpectClose("{% else %}"); !c) return c;
      }
      n.branches.push_back(std::move(next));
    }
    out.push_back(std::move(n));
    return Status::Ok();
  }

  Status For(int line, std::vector<Node>& out) {
    Node n;
    n.kind = NodeKind::kFor;
    n.line = line;
    std::string first, second;
    if (Status st = VariableName(&first, "{% for %}"); !st) return st;
    if (IsPunct(",")) {
      Take();
      if (Status st = VariableName(&second, "{% for %}"); !st) return st;
      n.two_vars = true;
    }
    if (!IsIdent("in")) return Fail(Peek().line, "expected \"in\" in {% for %}");
    Take();
    // Parsed before the loop is entered: in "for x in x" the second x is the outer one, and "loop"
    // here means the enclosing loop.
    if (Status st = Expression(&n.expr, 0); !st) return st;
    if (Status st = ExpectClose("{% for %}"); !st) return st;

    // The level is the number of loops already open: 0 for an outer loop and 1 for one inside it.
    // Loops that follow each other share a level.
    n.loop_level = b_->loop_depth++;
    // Keeps the greatest depth rather than the number of loops: two loops in a row need 1, a loop
    // within a loop needs 2.
    b_->t->num_loops = std::max(b_->t->num_loops, b_->loop_depth);
    OpenScope();
    n.slot = Declare(first);
    if (n.two_vars) n.slot2 = Declare(second);
    Branch body;
    body.line = line;
    std::string end;
    int end_line = 0;
    Status st = Body(body.body, {"else", "endfor"}, &end, &end_line, "{% for %}", line);
    CloseScope();
    // Lowered before the else part is read, so "loop" there refers to an enclosing loop or is an
    // error, as it is outside loops.
    --b_->loop_depth;
    if (!st) return st;
    n.branches.push_back(std::move(body));
    if (Status c = ExpectClose("{% " + end + " %}"); !c) return c;
    if (end == "else") {
      // The else part becomes a second branch. Its scope is new, so the loop's variables are not
      // visible in it.
      Branch empty;
      empty.line = end_line;
      OpenScope();
      Status e = Body(empty.body, {"endfor"}, &end, &end_line, "{% for %}", line);
      CloseScope();
      if (!e) return e;
      if (Status c = ExpectClose("{% endfor %}"); !c) return c;
      n.branches.push_back(std::move(empty));
    }
    out.push_back(std::move(n));
    return Status::Ok();
  }

  Status Set(int line, std::vector<Node>& out) {
    Node n;
    n.kind = NodeKind::kSet;
    n.line = line;
    std::string name;
    if (Status st = VariableName(&name, "{% set %}"); !st) return st;
    if (!IsPunct("=")) return Fail(Peek().line, "expected \"=\" in {% set %}");
    Take();
    // The value is read before the name is declared: `set x = x` reads the outer x.
    if (Status st = Expression(&n.expr, 0); !st) return st;
    if (Status st = ExpectClose("{% set %}"); !st) return st;
    // Declares in the innermost scope: inside a block this makes a new variable for that block and
    // leaves an outer one of the same name untouched.
    n.slot = Declare(name);
    out.push_back(std::move(n));
    return Status::Ok();
  }

  Status Include(int line, std::vector<Node>& out) {
    Node n;
    n.kind = NodeKind::kInclude;
    n.line = line;
    // The name must be a literal and is stored as text; whether such a template exists is not
    // checked here.
    if (Peek().kind != Tok::kString) return Fail(line, "expected the template's name as a string in {% include %}");
    n.text = Take().text;
    // "with" is no reserved word; it has this meaning only after the name. Without it the node's
    // expression stays unset.
    if (IsIdent("with")) {
      Take();
      if (Status st = Expression(&n.expr, 0); !st) return st;
    }
    if (Status st = ExpectClose("{% include %}"); !st) return st;
    n.index = b_->t->num_includes++;
    out.push_back(std::move(n));
    return Status::Ok();
  }

  Status Define(int line) {
    if (Peek().kind != Tok::kString) return Fail(line, "expected the template's name as a string in {% define %}");
    auto t = std::make_unique<Template>();
    t->name = Take().text;
    t->file = std::string(file_);
    if (t->name.empty()) return Fail(line, "a template name may not be empty");
    if (Status st = ExpectClose("{% define %}"); !st) return st;
    t->line = line;
    Builder db{t.get(), {}, 0};
    // The new builder starts with no scopes, so the body cannot see variables set in the file
    // around it, and its slots, outputs and loops are counted from 0. `db` lives only as long as
    // this call.
    b_ = &db;
    OpenScope();
    std::string end;
    int end_line = 0;
    if (Status st = Body(t->body, {"enddefine"}, &end, &end_line, "{% define \"" + t->name + "\" %}", line); !st) {
      return st;
    }
    if (Status st = ExpectClose("{% enddefine %}"); !st) return st;
    defined_.push_back(std::move(t));
    return Status::Ok();
  }

  // ------------------------------------------------------------ expressions

  ExprPtr Make(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // The entry point for a full expression. Precedence, loosest first, is or, and, not, comparison,
  // then field and index access. `depth` grows with each parenthesis, index, call argument and
  // "not": 100 nested parentheses pass and the next one fails.
  Status Expression(ExprPtr* out, int depth) {
    if (depth > kMaxNesting) return Fail(Peek().line, "an expression nests too deeply");
    return Or(out, depth);
  }

  Status Binary(ExprPtr* out, int depth, std::string_view word, ExprKind kind,
                Status (Parser::*operand)(ExprPtr*, int)) {
    // Shared by Or and And: reads one operand of the next tighter level, then more for as long as
    // `word` follows. The tree leans left: "a or b or c" becomes (a or b) or c, and "a or b and c"
    // becomes a or (b and c), since And reads its whole chain as one operand.
    if (Status st = (this->*operand)(out, depth); !st) return st;
    while (IsIdent(word)) {
      const int line = Take().line;
      ExprPtr rhs;
      if (Status st = (this->*operand)(&rhs, depth); !st) return st;
      ExprPtr e = Make(kind, line);
      e->args.push_back(std::move(*out));
      e->args.push_back(std::move(rhs));
      *out = std::move(e);
    }
    return Status::Ok();
  }

  Status Or(ExprPtr* out, int depth) { return Binary(out, depth, "or", ExprKind::kOr, &Parser::And); }
  Status And(ExprPtr* out, int depth) { return Binary(out, depth, "and", ExprKind::kAnd, &Parser::Not); }

  // Sits above comparisons, so "not a == b" negates the comparison. It calls itself for "not not
  // a" and therefore checks the depth on its own.
  Status Not(ExprPtr* out, int depth) {
    if (IsIdent("not")) {
      const int line = Take().line;
      if (depth > kMaxNesting) return Fail(line, "an expression nests too deeply");
      ExprPtr inner;
      if (Status st = Not(&inner, depth + 1); !st) return st;
      *out = Make(ExprKind::kNot, line);
      (*out)->args.push_back(std::move(inner));
      return Status::Ok();
    }
    return Comparison(out, depth);
  }

  Status Comparison(ExprPtr* out, int depth) {
    if (Status st = Postfix(out, depth); !st) return st;
    static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
        {"==", CompareOp::kEq}, {"!=", CompareOp::kNe}, {"<", CompareOp::kLt},
        {"<=", CompareOp::kLe}, {">", CompareOp::kGt},  {">=", CompareOp::kGe}};
    ExprPtr e;
    // Tokens are compared whole and the lexer has already joined two-byte operators, so "<" cannot
    // match the start of "<=".
    for (const auto& [text, op] : kOps) {
      if (IsPunct(text)) {
        e = Make(ExprKind::kCompare, Take().line);
        e->op = op;
        break;
      }
    }
    // "not" after an operand is taken only with "in" right behind it, hence the look at two
    // tokens. Both forms give one kIn node, "not in" with `negated` set, where "not x in y" gives
    // a kNot around it.
    if (!e && IsIdent("in")) {
      e = Make(ExprKind::kIn, Take().line);
    } else if (!e && IsIdent("not") && pos_ + 1 < toks_.size() && toks_[pos_ + 1].kind == Tok::kIdent &&
               toks_[pos_ + 1].text == "in") {
      e = Make(ExprKind::kIn, Take().line);
      Take();
      e->negated = true;
    }
    if (!e) return Status::Ok();
    ExprPtr rhs;
    if (Status st = Postfix(&rhs, depth); !st) return st;
    e->args.push_back(std::move(*out));
    e->args.push_back(std::move(rhs));
    *out = std::move(e);
    // Without this, "a < b < c" would stop at the second "<" with a less helpful message from the
    // caller.
    for (const auto& op : kOps) {
      if (IsPunct(op.first)) return Fail(Peek().line, "comparisons do not chain; use \"and\"");
    }
    return Status::Ok();
  }

  // Wraps what has been read so far in each access that follows, so the last one is outermost:
  // "a.b[0]" becomes an index of 0 on the field b of a.
  Status Postfix(ExprPtr* out, int depth) {
    if (Status st = Primary(out, depth); !st) return st;
    while (true) {
      if (IsPunct(".")) {
        const int line = Take().line;
        if (Peek().kind != Tok::kIdent) return Fail(line, "expected a field name after \".\"");
        ExprPtr e = Make(ExprKind::kField, line);
        // Reserved words are accepted after a dot, so "x.in" reads a field called "in".
        e->name = Take().text;
        e->args.push_back(std::move(*out));
        *out = std::move(e);
      } else if (IsPunct("[")) {
        const int line = Take().line;
        ExprPtr key;
        // A key is a full expression, whereas a field is a fixed name.
        if (Status st = Expression(&key, depth + 1); !st) return st;
        if (!IsPunct("]")) return Fail(Peek().line, "expected \"]\"");
        Take();
        ExprPtr e = Make(ExprKind::kIndex, line);
        e->args.push_back(std::move(*out));
        e->args.push_back(std::move(key));
        *out = std::move(e);
      } else {
        return Status::Ok();
      }
    }
  }

  Status Primary(ExprPtr* out, int depth) {
    const Token& t = Peek();
    const int line = t.line;
    switch (t.kind) {
      case Tok::kString:
        *out = Make(ExprKind::kLiteral, line);
        (*out)->literal = Take().text;
        return Status::Ok();
      case Tok::kInt:
        *out = Make(ExprKind::kLiteral, line);
        (*out)->literal = Take().ival;
        return Status::Ok();
      case Tok::kFloat:
        *out = Make(ExprKind::kLiteral, line);
        (*out)->literal = Take().fval;
        return Status::Ok();
      case Tok::kPunct:
        if (t.text == "(") {
          Take();
          // Parentheses leave no node of their own; the shape of the tree carries the grouping.
          if (Status st = Expression(out, depth + 1); !st) return st;
          if (!IsPunct(")")) return Fail(Peek().line, "expected \")\"");
          Take();
          return Status::Ok();
        }
        if (t.text == "-") {
          Take();
          const Token& num = Peek();
          // The sign is folded into the literal. Negating cannot overflow, because the lexer
          // yields values from 0 to 9223372036854775807; the smallest integer that can be written
          // is thus -9223372036854775807.
          if (num.kind == Tok::kInt) {
            *out = Make(ExprKind::kLiteral, line);
            (*out)->literal = -Take().ival;
            return Status::Ok();
          }
          if (num.kind == Tok::kFloat) {
            *out = Make(ExprKind::kLiteral, line);
            (*out)->literal = -Take().fval;
            return Status::Ok();
          }
          return Fail(line, "\"-\" may only stand before a number");
        }
        return Fail(line, "unexpected " + Describe(t) + " in an expression");
      case Tok::kIdent: return Name(out, depth);
      default: return Fail(line, "expected an expression, found " + Describe(t));
    }
  }

  // Decides what an identifier means, in a fixed order: literals and reserved words, calls, local
  // variables, then data. A later test never sees a name that an earlier one has taken.
  Status Name(ExprPtr* out, int depth) {
    const Token& t = Take();
    const int line = t.line;
    const std::string& name = t.text;
    if (name == "true" || name == "false") {
      *out = Make(ExprKind::kLiteral, line);
      (*out)->literal = name == "true";
      return Status::Ok();
    }
    if (name == "null") {
      *out = Make(ExprKind::kLiteral, line);
      // The literal keeps its default value, which stands for null.
      return Status::Ok();
    }
    if (name == "this") {
      *out = Make(ExprKind::kThis, line);
      return Status::Ok();
    }
    if (name == "and" || name == "or" || name == "not" || name == "in") {
      return Fail(line, "unexpected \"" + name + "\" in an expression");
    }
    if (name == "loop") {
      // `loop` has no value of its own and must be followed by one of the attributes. It is bound
      // to the innermost loop by level: inside two loops `loop_depth` is 2 and the level stored is
      // 1.
      if (b_->loop_depth == 0) return Fail(line, "\"loop\" outside {% for %}");
      if (!IsPunct(".")) return Fail(line, "use loop.index, loop.index0, loop.first, loop.last or loop.length");
      Take();
      const std::string attr = Peek().kind == Tok::kIdent ? Take().text : "";
      static constexpr std::pair<std::string_view, LoopAttr> kAttrs[] = {{"index", LoopAttr::kIndex},
                                                                          {"index0", LoopAttr::kIndex0},
                                                                          {"first", LoopAttr::kFirst},
                                                                          {"last", LoopAttr::kLast},
                                                                          {"length", LoopAttr::kLength}};
      for (const auto& [n, a] : kAttrs) {
        if (attr == n) {
          *out = Make(ExprKind::kLoop, line);
          (*out)->loop_attr = a;
          (*out)->loop_level = b_->loop_depth - 1;
          return Status::Ok();
        }
      }
      return Fail(line, "unknown loop." + attr +
                            " (use loop.index, loop.index0, loop.first, loop.last or loop.length)");
    }
    // The parenthesis alone makes a call, so a variable and a function may share a name: "x" reads
    // one and "x(1)" calls the other.
    if (IsPunct("(")) {
      Take();
      auto fn = functions_.find(name);
      if (fn == functions_.end()) return Fail(line, "unknown function \"" + name + "\"");
      ExprPtr e = Make(ExprKind::kCall, line);
      e->name = name;
      // Points into the caller's table, so that table must outlive the parsed templates and keep
      // this entry.
      e->fn = &fn->second;
      // "f()" has no arguments. After a comma another expression is required, so "f(a,)" is an
      // error.
      if (!IsPunct(")")) {
        while (true) {
          ExprPtr arg;
          if (Status st = Expression(&arg, depth + 1); !st) return st;
          e->args.push_back(std::move(arg));
          if (IsPunct(",")) {
            Take();
            continue;
          }
          break;
        }
      }
      if (!IsPunct(")")) return Fail(Peek().line, "expected \",\" or \")\" in the call of " + name);
      Take();
      *out = std::move(e);
      return Status::Ok();
    }
    // Settled by what has been declared so far: a name used above its {% set %} is read as data.
    if (const std::size_t* slot = Lookup(name)) {
      *out = Make(ExprKind::kLocal, line);
      (*out)->slot = *slot;
      (*out)->name = name;
      return Status::Ok();
    }
    *out = Make(ExprKind::kData, line);
    (*out)->name = name;
    return Status::Ok();
  }

  std::string_view file_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  const FunctionTable& functions_;
  std::vector<std::unique_ptr<Template>>& out_;
  // Holds finished defines until the whole file has parsed, so an error further down hands none of
  // them to the caller.
  std::vector<std::unique_ptr<Template>> defined_;
  Builder* b_ = nullptr;
  // Open statements; the nesting of expressions is counted apart, in the `depth` arguments.
  int depth_ = 0;
};

}  // namespace

Status ParseFile(std::string_view file, std::string_view text, const FunctionTable& functions,
                 std::vector<std::unique_ptr<Template>>& out) {
  std::vector<Token> tokens;
  // The lexer runs to the end first, so a lexical error near the bottom of a file is reported
  // before a syntax error near its top.
  Lexer lexer(file, text);
  if (Status st = lexer.Run(tokens); !st) return st;
  Parser parser(file, std::move(tokens), functions, out);
  return parser.Run();
}

}  // namespace quendal::tmpl::detail
