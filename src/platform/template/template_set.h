// A set of HTML templates with contextual auto-escaping.
//
// Templates are files parsed once into an immutable Set; a page is rendered
// by the name of its file. Every output is escaped for the place where it
// stands in the markup (HTML text, attribute value, URL, script, style...),
// decided when the set is parsed; see the syntax summary below.
//
//   tmpl::FunctionTable fns;
//   fns["upper"] = [](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
//     if (args.size() != 1) return Error{"upper: want 1 argument"};
//     std::string s = args[0].Text();
//     for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
//     return tmpl::Value(s);
//   };
//   auto set = tmpl::Set::Parse(
//       {{"page.html", "{% include \"head\" %}<a href=\"{{ Link }}\">{{ upper(Name) }}</a>"},
//        {"parts.html", "{% define \"head\" %}<title>{{ Title }}</title>{% enddefine %}"}},
//       std::move(fns));
//   if (!set.ok()) return set.error();          // e.g. "page.html:1: unknown function \"x\""
//   nlohmann::json page = {{"Title", "Hi"}, {"Link", "javascript:x"}, {"Name", "<b>"}};
//   Result<std::string> html = (*set)->Render("page.html", page);
//   // *html == "<title>Hi</title><a href=\"#blocked\">&lt;B&gt;</a>"
//
// Syntax:
//   {{ expr }}                        output, escaped for its context
//   {% if expr %} {% elif expr %} {% else %} {% endif %}
//   {% for x in expr %} ... {% else %} ... {% endfor %}
//                                     lists give their items; maps their keys
//                                     (in key order); null loops zero times;
//                                     {% else %} runs when nothing was looped over
//   {% for k, v in expr %}            maps: key and value; lists: index and item
//   loop.index loop.index0 loop.first loop.last loop.length   (innermost loop)
//   {% set x = expr %}                a variable until the end of the block
//   {% include "name" %}              runs "name" with the current data
//   {% include "name" with expr %}    ... with the value of expr as its data
//   {% define "name" %}...{% enddefine %}   a named template (top level of a file)
//   {# comment #}
//   {{- -}} {%- -%} {#- -#}           drop the white space before / after the tag
// Expressions:
//   names: a variable set by set/for, else a field of the current data;
//   `this` is the current data itself. a.b, a["b"], a[0] (missing: null).
//   "str" 'str' (escapes \\ \" \' \n \t \r), 12, -3, 1.5, true, false, null.
//   == != < <= > >=, in, not in, and, or (give one of their operands), not,
//   ( ), and calls of registered functions: f(a, b, ...).
//   Truth: false, 0, "", null, an empty list or map are false.
//   Printed: strings as they are, numbers in decimal, true/false, null as "".
//
// Escaping: each output's context is worked out from the template text when
// the set is parsed, and an included template is analysed anew in every
// context where it is included. An output inside a tag (outside an attribute
// value), after "<", in a JavaScript regular expression, in a srcdoc
// attribute or after a literal URL scheme other than http, https, mailto and
// tel is refused, as are {% if %} branches and loop bodies that leave the
// markup in different contexts. Trusted HTML (Value::Html) passes unchanged in
// HTML text only; trusted script (Value::Script) only where a script expects a
// value; anywhere else they are escaped like any text.
//
// A Set is immutable and may be rendered from many threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/template/function.h"
#include "platform/template/value.h"

namespace quendal::tmpl {

// One template file: its name (how pages and includes address it, e.g.
// "public/404.html") and its text.
struct SourceFile {
  std::string name;
  std::string text;
};

class Set {
 public:
  // Parses every file with `functions` (the only functions templates may
  // call) and analyses the escaping of all of them. Any failure — a syntax
  // error, an unknown function or template, a name defined twice, an unsafe
  // or inconsistent context — fails the whole set, naming file and line.
  static Result<std::shared_ptr<const Set>> Parse(const std::vector<SourceFile>& files, FunctionTable functions);

  // As Parse, reading each name in `names` from `dir` / name.
  static Result<std::shared_ptr<const Set>> Load(const std::filesystem::path& dir, const std::vector<std::string>& names,
                                                 FunctionTable functions);

  // Runs the template `name` with `data`. Fails on an unknown name, a failing
  // function or any other execution error; no part of the page is returned
  // then. A missing field is not an error: it reads as null.
  Result<std::string> Render(std::string_view name, const Value& data) const;
  // As above with JSON data, read in place (not copied).
  Result<std::string> Render(std::string_view name, const nlohmann::json& data) const {
    return Render(name, Value::Borrow(data));
  }

  // True when the set holds a template of that name.
  bool Has(std::string_view name) const;

  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

 private:
  struct Impl;
  explicit Set(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendal::tmpl
