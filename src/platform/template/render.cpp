/*
 * Runs a template with its plan against a data value and appends the result to a string. Execute
 * creates a Renderer, which walks the nodes, evaluates their expressions and hands each output
 * value to Emit with the escaper the plan holds for it. Nodes index the plan's outputs and
 * includes directly, so the plan must be one made for that same template. Locals, loop states and
 * call arguments sit in vectors shared by all nested includes, each Frame holding the offsets
 * where its own part begins. Errors travel up as false, with the message kept in the renderer.
 */
#include "platform/template/render.h"

#include <cmath>
#include <exception>

#include "platform/json.h"
#include "platform/template/escape.h"

namespace quendal::tmpl::detail {
namespace {

// Stops a template that includes itself without end. The outermost template has depth 0, so 64
// nested includes run and the next one fails.
constexpr int kMaxIncludeDepth = 64;

struct LoopState {
  std::size_t index = 0;
  std::size_t length = 0;
};

// One running template. The bases are offsets rather than pointers because an include grows the
// vectors and may move their contents. The pointers are borrowed and must outlive the frame.
struct Frame {
  const Template* t;
  const Plan* plan;
  const Value* data;
  std::size_t slot_base;
  std::size_t loop_base;
  int depth;
};

bool IsNumber(Value::Type t) { return t == Value::Type::kInt || t == Value::Type::kFloat; }

// Three-way comparison of two numbers (JSON integers of either sign or floats).
int CompareNumbers(const nlohmann::json& a, const nlohmann::json& b) {
  // Integers are compared without going through double, which would merge large neighbours such as
  // 9007199254740992 and 9007199254740993. is_number_integer() also holds for unsigned values,
  // hence the separate sign tests.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool ua = a.is_number_unsigned();
    const bool ub = b.is_number_unsigned();
    if (ua && ub) {
      const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (!ua && !ub) {
      const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    // One unsigned (never below 0) and one signed.
    if (ua) {
      const auto y = b.get<std::int64_t>();
      // The sign is settled before the cast: -1 as unsigned would be 18446744073709551615 and
      // compare as the larger number.
      if (y < 0) return 1;
      const auto x = a.get<std::uint64_t>();
      return x < static_cast<std::uint64_t>(y) ? -1 : x > static_cast<std::uint64_t>(y) ? 1 : 0;
    }
    const auto x = a.get<std::int64_t>();
    if (x < 0) return -1;
    const auto y = b.get<std::uint64_t>();
    return static_cast<std::uint64_t>(x) < y ? -1 : static_cast<std::uint64_t>(x) > y ? 1 : 0;
  }
  const double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;  // NaN compares equal to nothing ordered; treated as equal here
}

bool TextLike(Value::Type t) {
  return t == Value::Type::kString || t == Value::Type::kHtml || t == Value::Type::kScript;
}

// Numbers are equal across integer and float (1 and 1.0), and the three text kinds are equal when
// their bytes are; otherwise differing types are unequal, so 1 and "1" are. NaN is tested first
// because CompareNumbers returns 0 for it.
bool ValuesEqual(const Value& a, const Value& b) {
  const Value::Type ta = a.type(), tb = b.type();
  if (IsNumber(ta) && IsNumber(tb)) {
    const double x = a.Json()->get<double>(), y = b.Json()->get<double>();
    if (std::isnan(x) || std::isnan(y)) return false;
    return CompareNumbers(*a.Json(), *b.Json()) == 0;
  }
  if (TextLike(ta) && TextLike(tb)) return *a.StringPtr() == *b.StringPtr();
  if (ta != tb) return false;
  switch (ta) {
    case Value::Type::kNull: return true;
    case Value::Type::kBool: return a.Json()->get<bool>() == b.Json()->get<bool>();
    default: return a.ToJson() == b.ToJson();
  }
}

const char* TypeName(Value::Type t) {
  switch (t) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "a boolean";
    case Value::Type::kInt:
    case Value::Type::kFloat: return "a number";
    case Value::Type::kString: return "a string";
    case Value::Type::kList: return "a list";
    case Value::Type::kMap: return "a map";
    case Value::Type::kHtml: return "trusted HTML";
    case Value::Type::kScript: return "trusted script";
  }
  return "a value";
}

// Adds the outer layer of escaping to text already escaped for its inner language; kNone appends
// it as it is.
void Wrapped(Wrap w, std::string_view inner, std::string& out) {
  switch (w) {
    case Wrap::kNone: out += inner; break;
    case Wrap::kQuoted: escape::Html(inner, out); break;
    case Wrap::kUnquoted: escape::HtmlUnquoted(inner, out); break;
  }
}

class Renderer {
 public:
  explicit Renderer(std::string& out) : out_(out) {
    slots_.reserve(64);
    args_.reserve(16);
  }

  // Expects a fresh renderer: the outermost frame has both bases at 0 and sizes the vectors for
  // its own locals and loops.
  bool Run(const Template& t, const Plan& plan, const Value& data) {
    Frame f{&t, &plan, &data, 0, 0, 0};
    slots_.resize(t.num_slots);
    loops_.resize(t.num_loops);
    return Exec(t.body, f);
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const Frame& f, int line, const std::string& message) {
    error_ = "template \"" + f.t->name + "\" (" + f.t->file + ":" + std::to_string(line) + "): " + message;
    return false;
  }

  bool Exec(const std::vector<Node>& nodes, Frame& f) {
    for (const Node& n : nodes) {
      if (!ExecNode(n, f)) return false;
    }
    return true;
  }

  bool ExecNode(const Node& n, Frame& f) {
    switch (n.kind) {
      case NodeKind::kText: out_ += n.text; return true;
      case NodeKind::kOutput: {
        Value v;
        if (!Eval(*n.expr, f, v)) return false;
        Emit(f.plan->outputs[n.index], v, out_, scratch_);
        return true;
      }
      case NodeKind::kSet: {
        Value v;
        if (!Eval(*n.expr, f, v)) return false;
        // Stored only after the expression is evaluated, so a set that reads its own variable sees
        // the old value.
        slots_[f.slot_base + n.slot] = std::move(v);
        return true;
      }
      case NodeKind::kIf:
        // The first branch whose condition holds is run, and later conditions are not evaluated. A
        // branch without a condition is the else.
        for (const Branch& br : n.branches) {
          bool take = true;
          if (br.cond) {
            Value c;
            if (!Eval(*br.cond, f, c)) return false;
            take = c.Truthy();
          }
          if (take) return Exec(br.body, f);
        }
        return true;
      case NodeKind::kFor: return For(n, f);
      case NodeKind::kInclude: return Include(n, f);
    }
    return true;
  }

  bool For(const Node& n, Frame& f) {
    Value seq;
    if (!Eval(*n.expr, f, seq)) return false;
    const Value::Type type = seq.type();
    const std::size_t size = seq.Size();
    if (type != Value::Type::kList && type != Value::Type::kMap && type != Value::Type::kNull) {
      return Fail(f, n.line, std::string("{% for %} cannot loop over ") + TypeName(type));
    }
    // An empty sequence runs the second branch, the loop's else, if there is one. Null is let
    // through by the check above, so with size 0 it ends here as well.
    if (size == 0) return n.branches.size() > 1 ? Exec(n.branches[1].body, f) : true;
    const std::size_t loop = f.loop_base + n.loop_level;
    const std::vector<Node>& body = n.branches[0].body;
    if (type == Value::Type::kList) {
      // With two variables a list gives the position from 0 and the item: ["a", "b"] yields 0, "a"
      // and then 1, "b". With one it gives the item alone. Slots are looked up afresh each time,
      // since an include in the body may have moved them.
      for (std::size_t i = 0; i < size; ++i) {
        loops_[loop] = LoopState{i, size};
        if (n.two_vars) {
          slots_[f.slot_base + n.slot] = Value(static_cast<std::int64_t>(i));
          slots_[f.slot_base + n.slot2] = seq.At(i);
        } else {
          slots_[f.slot_base + n.slot] = seq.At(i);
        }
        if (!Exec(body, f)) return false;
      }
      return true;
    }
    bool ok = true;
    std::size_t i = 0;
    seq.ForEachEntry([&](std::string_view key, const Value& v) {
      // The callback cannot end the iteration, so after a failure the remaining entries are
      // skipped here. With one variable a map gives its keys, not its values.
      if (!ok) return;
      loops_[loop] = LoopState{i++, size};
      slots_[f.slot_base + n.slot] = Value(key);
      if (n.two_vars) slots_[f.slot_base + n.slot2] = v;
      ok = Exec(body, f);
    });
    return ok;
  }

  bool Include(const Node& n, Frame& f) {
    if (f.depth >= kMaxIncludeDepth) {
      return Fail(f, n.line, "includes nest deeper than " + std::to_string(kMaxIncludeDepth) + " (a loop of includes?)");
    }
    // Must live until Exec returns, since the inner frame points to it. Without an expression the
    // target sees the includer's data.
    Value with;
    if (n.expr && !Eval(*n.expr, f, with)) return false;
    const Template& t = *n.target;
    // The new bases are the sizes before growth: with 3 slots in use and a target needing 2, the
    // target gets slots 3 and 4, and the vector shrinks back to 3 afterwards, also on failure. The
    // target thus starts with default values and cannot see the includer's locals.
    Frame inner{&t, f.plan->includes[n.index], n.expr ? &with : f.data, slots_.size(), loops_.size(), f.depth + 1};
    slots_.resize(slots_.size() + t.num_slots);
    loops_.resize(loops_.size() + t.num_loops);
    const bool ok = Exec(t.body, inner);
    slots_.resize(inner.slot_base);
    loops_.resize(inner.loop_base);
    return ok;
  }

  bool Eval(const Expr& e, Frame& f, Value& out) {
    switch (e.kind) {
      case ExprKind::kLiteral: out = Value::Borrow(e.literal); return true;
      case ExprKind::kLocal: out = slots_[f.slot_base + e.slot]; return true;
      case ExprKind::kData: out = f.data->Get(e.name); return true;
      case ExprKind::kThis: out = *f.data; return true;
      case ExprKind::kLoop: {
        // In the second of three rounds index is 1 and length 3, so kIndex gives 2, kIndex0 gives
        // 1 and kLast is false (2 is not 3).
        const LoopState& l = loops_[f.loop_base + e.loop_level];
        switch (e.loop_attr) {
          case LoopAttr::kIndex: out = Value(static_cast<std::int64_t>(l.index + 1)); break;
          case LoopAttr::kIndex0: out = Value(static_cast<std::int64_t>(l.index)); break;
          case LoopAttr::kFirst: out = Value(l.index == 0); break;
          case LoopAttr::kLast: out = Value(l.index + 1 == l.length); break;
          case LoopAttr::kLength: out = Value(static_cast<std::int64_t>(l.length)); break;
        }
        return true;
      }
      case ExprKind::kField: {
        Value base;
        if (!Eval(*e.args[0], f, base)) return false;
        out = base.Get(e.name);
        return true;
      }
      case ExprKind::kIndex: {
        Value base, key;
        if (!Eval(*e.args[0], f, base) || !Eval(*e.args[1], f, key)) return false;
        if (const std::string* s = key.IsString() ? key.StringPtr() : nullptr) {
          out = base.Get(*s);
        } else if (key.type() == Value::Type::kInt) {
          const nlohmann::json& k = *key.Json();
          // The unsigned test comes first because a value above the signed range would read as
          // negative. A truly negative index gives a default Value, as does a key that is neither
          // string nor integer; neither is an error.
          if (k.is_number_unsigned() || k.get<std::int64_t>() >= 0) {
            out = base.At(static_cast<std::size_t>(k.get<std::uint64_t>()));
          } else {
            out = Value();
          }
        } else {
          out = Value();
        }
        return true;
      }
      case ExprKind::kCall: return Call(e, f, out);
      case ExprKind::kNot: {
        Value v;
        if (!Eval(*e.args[0], f, v)) return false;
        out = Value(!v.Truthy());
        return true;
      }
      case ExprKind::kAnd:
      case ExprKind::kOr: {
        if (!Eval(*e.args[0], f, out)) return false;
        // The result is the deciding operand itself, not a boolean. For kOr a truthy left side is
        // returned, for kAnd a falsy one, and the right side is then not evaluated.
        if (out.Truthy() == (e.kind == ExprKind::kOr)) return true;
        return Eval(*e.args[1], f, out);
      }
      case ExprKind::kCompare: return Compare(e, f, out);
      case ExprKind::kIn: return In(e, f, out);
    }
    return true;
  }

  bool Call(const Expr& e, Frame& f, Value& out) {
    // Nested calls share args_ as a stack. For f(a, g(b)), g starts at base 1, pushes b, trims
    // back to 1, and its result is then pushed beside a.
    const std::size_t base = args_.size();
    for (const auto& a : e.args) {
      Value v;
      if (!Eval(*a, f, v)) {
        args_.resize(base);
        return false;
      }
      args_.push_back(std::move(v));
    }
    // Taken only once all arguments are in place, as a push may reallocate the vector.
    std::span<const Value> span(args_.data() + base, args_.size() - base);
    std::string failure;
    // Exceptions are caught here so that args_ is still trimmed below and the message can carry
    // the template's name and line.
    try {
      Result<Value> r = (*e.fn)(span);
      if (r) {
        out = std::move(r).value();
      } else {
        failure = r.error().message;
        // An empty `failure` means success below, so an error without a message needs one.
        if (failure.empty()) failure = "failed";
      }
    } catch (const std::exception& ex) {
      failure = ex.what();
    } catch (...) {
      failure = "failed";
    }
    args_.resize(base);
    if (!failure.empty()) return Fail(f, e.line, "function " + e.name + ": " + failure);
    return true;
  }

  bool Compare(const Expr& e, Frame& f, Value& out) {
    Value a, b;
    if (!Eval(*e.args[0], f, a) || !Eval(*e.args[1], f, b)) return false;
    if (e.op == CompareOp::kEq || e.op == CompareOp::kNe) {
      // Equality accepts operands of different types, unlike the orderings below. For kNe the
      // right side is false, which inverts the result.
      out = Value(ValuesEqual(a, b) == (e.op == CompareOp::kEq));
      return true;
    }
    const Value::Type ta = a.type(), tb = b.type();
    int cmp = 0;
    if (IsNumber(ta) && IsNumber(tb)) {
      const double x = a.Json()->get<double>(), y = b.Json()->get<double>();
      // Without this, the 0 that CompareNumbers returns for NaN would make <= and >= true.
      if (std::isnan(x) || std::isnan(y)) {
        out = Value(false);
        return true;
      }
      cmp = CompareNumbers(*a.Json(), *b.Json());
    } else if (TextLike(ta) && TextLike(tb)) {
      // Text is ordered byte by byte, so "10" comes before "9" and "Z" before "a".
      cmp = a.StringPtr()->compare(*b.StringPtr());
    } else {
      return Fail(f, e.line, std::string("cannot order ") + TypeName(ta) + " and " + TypeName(tb));
    }
    bool r = false;
    switch (e.op) {
      case CompareOp::kLt: r = cmp < 0; break;
      case CompareOp::kLe: r = cmp <= 0; break;
      case CompareOp::kGt: r = cmp > 0; break;
      case CompareOp::kGe: r = cmp >= 0; break;
      default: break;
    }
    out = Value(r);
    return true;
  }

  bool In(const Expr& e, Frame& f, Value& out) {
    Value needle, hay;
    if (!Eval(*e.args[0], f, needle) || !Eval(*e.args[1], f, hay)) return false;
    bool found = false;
    switch (hay.type()) {
      // Nothing is in null, so "in" gives false and the negated form true.
      case Value::Type::kNull: break;
      case Value::Type::kList:
        for (std::size_t i = 0, n = hay.Size(); i < n && !found; ++i) found = ValuesEqual(needle, hay.At(i));
        break;
      case Value::Type::kMap:
        // Maps are searched by key; a needle that is not a string is simply not found, whereas
        // looking for one inside a text is an error.
        if (const std::string* k = needle.IsString() ? needle.StringPtr() : nullptr) {
          bool hit = false;
          hay.ForEachEntry([&](std::string_view key, const Value&) { hit = hit || key == *k; });
          found = hit;
        }
        break;
      case Value::Type::kString:
      case Value::Type::kHtml:
      case Value::Type::kScript:
        if (!TextLike(needle.type())) return Fail(f, e.line, std::string("\"in\" a string needs a string, not ") +
                                                                 TypeName(needle.type()));
        found = hay.StringPtr()->find(*needle.StringPtr()) != std::string::npos;
        break;
      default: return Fail(f, e.line, std::string("\"in\" cannot look inside ") + TypeName(hay.type()));
    }
    out = Value(found != e.negated);
    // `negated` flips the answer: found and negated gives false.
    return true;
  }

  std::string& out_;
  std::vector<Value> slots_;
  std::vector<LoopState> loops_;
  std::vector<Value> args_;
  // Working buffer lent to Emit, kept between outputs so that its capacity is reused.
  std::string scratch_;
  std::string error_;
};

// The printed text of `v`: a view of its string when it has one, else its
// text formatted into `buf`.
std::string_view TextOf(const Value& v, std::string& buf) {
  // The view points into `v` or `buf`, so it holds only while both live unchanged.
  if (const std::string* s = v.StringPtr()) return *s;
  buf = v.Text();
  return buf;
}

}  // namespace

// Kinds for plain HTML write straight to `out` and return. The others build their text in
// `scratch`, and Wrapped adds the attribute layer last, because a browser decodes the attribute
// first: under kJsCode with kQuoted a string is dumped as JSON, then passed through escape::Html.
void Emit(const Escaper& e, const Value& v, std::string& out, std::string& scratch) {
  // Separate from `scratch`, because the escapers read this text while they write there.
  std::string text_buf;
  switch (e.kind) {
    case EscaperKind::kDrop: return;
    case EscaperKind::kHtmlText:
      // An HTML value keeps its markup only in this case; under kHtml it is escaped like other
      // text.
      if (v.type() == Value::Type::kHtml) {
        escape::ValidUtf8(*v.StringPtr(), out);
      } else {
        escape::Html(TextOf(v, text_buf), out);
      }
      return;
    case EscaperKind::kHtml:
      if (e.wrap == Wrap::kUnquoted) {
        escape::HtmlUnquoted(TextOf(v, text_buf), out);
      } else {
        escape::Html(TextOf(v, text_buf), out);
      }
      return;
    default: break;
  }
  scratch.clear();
  switch (e.kind) {
    case EscaperKind::kUrlFilter: {
      std::string_view text = TextOf(v, text_buf);
      // A refused scheme replaces the whole value, and the replacement is normalized like any
      // other URL.
      if (!escape::UrlSchemeAllowed(text)) text = escape::kBlockedUrl;
      escape::UrlNormalize(text, e.srcset, scratch);
      break;
    }
    case EscaperKind::kUrlPath: escape::UrlNormalize(TextOf(v, text_buf), e.srcset, scratch); break;
    case EscaperKind::kUrlQuery: escape::UrlQuery(TextOf(v, text_buf), scratch); break;
    case EscaperKind::kJsCode:
      // Only a script value is inserted as code. An HTML value becomes a JSON string, and the rest
      // are dumped as JSON.
      if (v.type() == Value::Type::kScript) {
        escape::ValidUtf8(*v.StringPtr(), scratch);
      } else if (v.type() == Value::Type::kHtml) {
        scratch = json::Dump(nlohmann::json(*v.StringPtr()));
      } else if (const nlohmann::json* j = v.Json()) {
        scratch = json::Dump(*j);
      } else {
        scratch = json::Dump(v.ToJson());
      }
      break;
    case EscaperKind::kJsString: escape::JsString(TextOf(v, text_buf), false, scratch); break;
    case EscaperKind::kJsTemplate: escape::JsString(TextOf(v, text_buf), true, scratch); break;
    case EscaperKind::kCss: escape::Css(TextOf(v, text_buf), scratch); break;
    default: break;
  }
  Wrapped(e.wrap, scratch, out);
}

Status Execute(const Template& t, const Plan& plan, const Value& data, std::string& out) {
  // The renderer writes directly to `out`, so on failure the text produced up to that point
  // remains there.
  Renderer r(out);
  if (!r.Run(t, plan, data)) return Error{r.error()};
  return Status::Ok();
}

}  // namespace quendal::tmpl::detail
