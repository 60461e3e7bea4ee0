// Template syntax: outputs, conditions, loops, variables, includes, defines,
// comments, white-space control, expressions, and the errors of parsing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "platform/template/template_set.h"
#include "platform/template_test_functions.h"

namespace quendal::tmpl {
namespace {

// join puts the text of its arguments together without a separator, and count returns only how
// many it got, so a test can see exactly what the parser passed on.
FunctionTable TestFunctions() {
  FunctionTable f;
  f["dict"] = testing::Dict;
  f["join"] = [](std::span<const Value> args) -> Result<Value> {
    std::string out;
    for (const Value& a : args) out += a.Text();
    return Value(out);
  };
  f["count"] = [](std::span<const Value> args) -> Result<Value> {
    return Value(static_cast<std::int64_t>(args.size()));
  };
  return f;
}

// Parse errors and rendering errors come back the same way, so a caller sees one Result for both
// steps.
Result<std::string> RenderFiles(const std::vector<SourceFile>& files, std::string_view name,
                                const nlohmann::json& data = nlohmann::json::object()) {
  auto set = Set::Parse(files, TestFunctions());
  if (!set) return set.error();
  return (*set)->Render(name, data);
}

// On failure this returns "<error>" after recording the message, so the caller's comparison fails
// as well and the test goes on to its next case.
std::string RenderOk(std::string_view text, const nlohmann::json& data = nlohmann::json::object()) {
  auto r = RenderFiles({{"t.html", std::string(text)}}, "t.html", data);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message) << "\n  template: " << text;
  return r.ok() ? *r : "<error>";
}

// Needs at least one file, since the failure message reads files[0]. If parsing succeeds it
// returns an empty string, which makes the caller's search for a message part fail too.
std::string ParseError(const std::vector<SourceFile>& files) {
  auto set = Set::Parse(files, TestFunctions());
  EXPECT_FALSE(set.ok()) << "parsed: " << files[0].text;
  return set.ok() ? "" : set.error().message;
}
// The text is always registered as t.html, which is why expected positions read "t.html:2" and a
// define of that name clashes with the file.
std::string ParseError(std::string_view text) { return ParseError({{"t.html", std::string(text)}}); }

TEST(TemplateSyntaxTest, TruthinessFollowsTheUsualRules) {
  const nlohmann::json data = {{"f", false}, {"z", 0},     {"zf", 0.0},   {"e", ""},
                               {"n", nullptr}, {"el", nlohmann::json::array()}, {"em", nlohmann::json::object()},
                               {"t", true},  {"one", 1},   {"half", 0.5}, {"s", "x"},
                               {"l", {1}},   {"m", {{"a", 1}}}};
  // Zero as integer and as float, the empty string, null, the empty list, the empty map and a
  // field that is not in the data all count as false.
  for (const char* name : {"f", "z", "zf", "e", "n", "el", "em", "missing"}) {
    EXPECT_EQ(RenderOk(std::string("{% if ") + name + " %}T{% else %}F{% endif %}", data), "F") << name;
  }
  // The value 0.5 is in the list because cutting it to an integer would give 0 and take the wrong
  // branch.
  for (const char* name : {"t", "one", "half", "s", "l", "m"}) {
    EXPECT_EQ(RenderOk(std::string("{% if ") + name + " %}T{% else %}F{% endif %}", data), "T") << name;
  }
}

TEST(TemplateSyntaxTest, IfElifElseTakesTheFirstBranchThatHolds) {
  // For 7 the two equality tests fail and "n > 2" holds, giving "many". For 0 nothing holds, so
  // only the else part is written.
  const std::string t = "{% if n == 1 %}one{% elif n == 2 %}two{% elif n > 2 %}many{% else %}none{% endif %}";
  EXPECT_EQ(RenderOk(t, {{"n", 1}}), "one");
  EXPECT_EQ(RenderOk(t, {{"n", 2}}), "two");
  EXPECT_EQ(RenderOk(t, {{"n", 7}}), "many");
  EXPECT_EQ(RenderOk(t, {{"n", 0}}), "none");
}

TEST(TemplateSyntaxTest, LoopsGiveItemsIndexAndElse) {
  const nlohmann::json data = {{"rows", {"a", "b", "c"}}, {"empty", nlohmann::json::array()}};
  // The first item gives "10aF/3;": index 1, index0 0, the item, the mark for first, then the
  // length. The last gives "32cL/3;".
  EXPECT_EQ(RenderOk("{% for r in rows %}{{ loop.index }}{{ loop.index0 }}{{ r }}{% if loop.first %}F{% endif %}"
                     "{% if loop.last %}L{% endif %}/{{ loop.length }};{% endfor %}",
                     data),
            "10aF/3;21b/3;32cL/3;");
  EXPECT_EQ(RenderOk("{% for r in empty %}x{% else %}nothing{% endfor %}", data), "nothing");
  // A missing field loops like an empty list and takes the else part, whereas a string or a number
  // is an execution error.
  EXPECT_EQ(RenderOk("{% for r in missing %}x{% else %}nothing{% endfor %}", data), "nothing");
  // Over a list, the first of two names takes the position, counted from 0 unlike loop.index.
  EXPECT_EQ(RenderOk("{% for i, r in rows %}{{ i }}={{ r }} {% endfor %}", data), "0=a 1=b 2=c ");
  // loop names the innermost loop.
  EXPECT_EQ(RenderOk("{% for a in rows %}{% for b in rows %}{{ loop.index }}{% endfor %}{{ loop.index }}|{% endfor %}",
                     data),
            "1231|1232|1233|");
}

TEST(TemplateSyntaxTest, MapsLoopInKeyOrder) {
  // The keys are given as b, a, c, and the loop must still yield a, b, c: the default
  // nlohmann::json object keeps its keys sorted. A map built by dict follows the same order, so
  // "x" comes before "y" below.
  const nlohmann::json data = {{"m", {{"b", 2}, {"a", 1}, {"c", 3}}}};
  EXPECT_EQ(RenderOk("{% for k, v in m %}{{ k }}={{ v }}{% if not loop.last %},{% endif %}{% endfor %}", data),
            "a=1,b=2,c=3");
  // With one name, a map loop yields the keys and not the values.
  EXPECT_EQ(RenderOk("{% for k in m %}{{ k }}{% endfor %}", data), "abc");
  EXPECT_EQ(RenderOk("{% for k, v in dict(\"y\", 1, \"x\", 2) %}{{ k }}{{ v }}{% endfor %}"), "x2y1");
}

TEST(TemplateSyntaxTest, SetIsScopedToItsBlock) {
  // The inner set makes a new variable instead of changing the outer one: 1 is printed before the
  // block, 2 inside it, and 1 again after it.
  EXPECT_EQ(RenderOk("{% set x = 1 %}{{ x }}{% if true %}{% set x = 2 %}{{ x }}{% endif %}{{ x }}"), "121");
  // y ends with the loop body, so after the loop the name finds nothing and renders as empty text.
  EXPECT_EQ(RenderOk("{% for r in rows %}{% set y = r %}{% endfor %}[{{ y }}]", {{"rows", {1, 2}}}), "[]");
  // A variable hides the data field of the same name; `this` still reaches it.
  EXPECT_EQ(RenderOk("{% set name = \"local\" %}{{ name }}/{{ this.name }}", {{"name", "data"}}), "local/data");
  // The value is read before the name is declared.
  EXPECT_EQ(RenderOk("{% set n = n %}{{ n }}", {{"n", 5}}), "5");
}

TEST(TemplateSyntaxTest, IncludesAndDefines) {
  // A define can be included from another file of the set. Without "with" the included template
  // sees the includer's data, so "title" finds Title; with "with" the given value becomes its
  // data, so label and n come from the dict or from the row.
  const std::vector<SourceFile> files = {
      {"layout.html",
       "<h1>{% include \"title\" %}</h1>{% include \"item\" with dict(\"label\", Name, \"n\", 2) %}"
       "{% for r in Rows %}{% include \"item\" with r %}{% endfor %}"},
      {"parts.html",
       "{% define \"title\" %}{{ Title }}{% enddefine %}\n"
       "{% define \"item\" %}<i>{{ label }}:{{ n }}</i>{% enddefine %}"},
  };
  const nlohmann::json data = {{"Title", "T&C"}, {"Name", "<n>"}, {"Rows", {{{"label", "a"}, {"n", 1}}}}};
  auto r = RenderFiles(files, "layout.html", data);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Name passes through dict as a plain string and is escaped once, when "item" prints it.
  EXPECT_EQ(*r, "<h1>T&amp;C</h1><i>&lt;n&gt;:2</i><i>a:1</i>");
  // Variables of the includer are not seen by the included template.
  auto hidden = RenderFiles({{"a.html", "{% set label = \"x\" %}{% include \"b.html\" %}"}, {"b.html", "[{{ label }}]"}},
                            "a.html");
  ASSERT_TRUE(hidden.ok()) << hidden.error().message;
  EXPECT_EQ(*hidden, "[]");
}

TEST(TemplateSyntaxTest, RecursiveIncludeRendersATree) {
  // The recursion ends at a node without kids, because the missing field is false and the inner
  // include is skipped.
  const std::vector<SourceFile> files = {
      {"tree.html", "{% include \"node\" with Root %}"},
      {"node.html",
       "{% define \"node\" %}<li>{{ name }}{% if kids %}<ul>{% for k in kids %}{% include \"node\" with k %}"
       "{% endfor %}</ul>{% endif %}</li>{% enddefine %}"},
  };
  // Braces holding pairs that start with a string make an object, and one more pair of braces
  // around it makes a list. Both kids fields are therefore lists, even the one with a single
  // child.
  const nlohmann::json data = {
      {"Root", {{"name", "a"}, {"kids", {{{"name", "b"}}, {{"name", "c"}, {"kids", {{{"name", "d"}}}}}}}}}};
  auto r = RenderFiles(files, "tree.html", data);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "<li>a<ul><li>b</li><li>c<ul><li>d</li></ul></li></ul></li>");
}

TEST(TemplateSyntaxTest, CommentsAndWhiteSpaceControl) {
  // Tags inside a comment are not read, so the x there needs no value.
  EXPECT_EQ(RenderOk("a{# hidden {{ x }} #}b"), "ab");
  // A dash after the opening mark removes all white space before the tag, line breaks included,
  // and leaves the text after it. Each pass therefore writes the newline and indent that follow
  // the for tag, and the newline after endfor remains before "</ul>".
  EXPECT_EQ(RenderOk("<ul>\n  {%- for r in rows %}\n  <li>{{ r }}</li>\n  {%- endfor %}\n</ul>", {{"rows", {1, 2}}}),
            "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>");
  // With dashes on both sides, the white space before and after the output goes, so the three
  // letters join.
  EXPECT_EQ(RenderOk("a  {{- \"b\" -}}  \n c"), "abc");
  EXPECT_EQ(RenderOk("a \n{#- note -#}\n b"), "ab");
}

TEST(TemplateSyntaxTest, Expressions) {
  // big is the largest unsigned 64-bit value and does not fit a signed one. Read as signed it
  // would be -1, and "big > 1" would turn false.
  const nlohmann::json data = {{"user", {{"name", "ann"}, {"tags", {"x", "y"}}}},
                               {"key", "name"},
                               {"i", 1},
                               {"big", 18446744073709551615ULL},
                               {"neg", -3},
                               {"f", 2.5}};
  struct Case {
    const char* expr;
    const char* want;
  };
  // The operators and/or yield one of their operands, not a bool: "user.name and 0" prints 0.
  // Equality does not convert between strings and numbers, but an integer equals a float of the
  // same value. An index outside the list, -1 included, gives empty text. Expected texts are
  // HTML-escaped, so a list prints as JSON with &#34; for its quotes.
  const Case cases[] = {
      {"user.name", "ann"},
      {"user[\"name\"]", "ann"},
      {"user[key]", "ann"},
      {"user.tags[1]", "y"},
      {"user.tags[i]", "y"},
      {"user.tags[5]", ""},
      {"user.tags[-1]", ""},
      {"user.missing.deeper", ""},
      {"\"a\\\"b\\n\"", "a&#34;b\n"},
      {"'it\\'s'", "it&#39;s"},
      {"12", "12"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"1e3", "1000"},
      {"true", "true"},
      {"null", ""},
      {"f", "2.5"},
      {"big", "18446744073709551615"},
      {"1 == 1.0", "true"},
      {"neg < big", "true"},
      {"big > 1", "true"},
      {"\"abc\" < \"abd\"", "true"},
      {"2 >= 3", "false"},
      {"\"1\" == 1", "false"},
      {"null == missing", "true"},
      {"user.tags == user.tags", "true"},
      {"missing or \"fallback\"", "fallback"},
      {"user.name or \"fallback\"", "ann"},
      {"user.name and 0", "0"},
      {"0 and crash", "0"},
      {"not user", "false"},
      {"not not user", "true"},
      {"\"x\" in user.tags", "true"},
      {"\"z\" not in user.tags", "true"},
      {"\"name\" in user", "true"},
      {"\"nn\" in user.name", "true"},
      {"\"a\" in missing", "false"},
      {"(1 == 1) and (2 != 3)", "true"},
      {"join(\"a\", 1, true, null, 2.5)", "a1true2.5"},
      {"count()", "0"},
      {"count(1, (2), user)", "3"},
      {"user.tags", "[&#34;x&#34;,&#34;y&#34;]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderOk(std::string("{{ ") + c.expr + " }}", data), c.want) << c.expr;
  }
}

TEST(TemplateSyntaxTest, OutputIsNeverParsedAgain) {
  // The value is inserted as plain data, so tags inside it have no effect. Its characters need no
  // HTML escaping and come out as they are.
  EXPECT_EQ(RenderOk("<p>{{ x }}</p>", {{"x", "{{ y }}{% if %}"}}), "<p>{{ y }}{% if %}</p>");
  // The "}}" inside the string literal must not end the output tag.
  EXPECT_EQ(RenderOk("{{ \"{{ }}\" }}"), "{{ }}");
}

TEST(TemplateSyntaxTest, ParseErrorsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* want;  // a part of the message
  };
  const Case cases[] = {
      {"a\n{{ nosuch(1) }}", "t.html:2: unknown function \"nosuch\""},
      {"{% if x %}\nunclosed", "t.html:1: {% if %} is never closed"},
      {"\n\n{% endif %}", "t.html:3: {% endif %} without its opening tag"},
      {"{% for x in y %}{% else %}{% else %}{% endfor %}", "t.html:1:"},
      {"{% frobnicate %}", "unknown tag {% frobnicate %}"},
      {"{{ a b }}", "t.html:1: unexpected \"b\""},
      {"{{ }}", "empty output"},
      {"{{ x", "is never closed"},
      {"{# x", "comment \"{#\" is never closed"},
      {"{{ \"abc }}", "string literal is never closed"},
      {"{{ \"\\q\" }}", "unknown escape"},
      {"{{ 99999999999999999999 }}", "out of range"},
      {"{% set loop = 1 %}", "reserved word"},
      {"{% for this in x %}{% endfor %}", "reserved word"},
      {"{{ loop.index }}", "\"loop\" outside {% for %}"},
      {"{% for x in y %}{{ loop.nope }}{% endfor %}", "unknown loop.nope"},
      {"{{ 1 < 2 < 3 }}", "do not chain"},
      {"{{ -x }}", "\"-\" may only stand before a number"},
      {"{% if x %}{% define \"d\" %}{% enddefine %}{% endif %}", "only at the top level"},
      {"{% define \"d\" %}", "is never closed"},
      {"{% include name %}", "name as a string"},
      {"{% include \"missing\" %}", "t.html:1: {% include %} of an unknown template \"missing\""},
      {"{% define \"d\" %}{% enddefine %}{% define \"d\" %}{% enddefine %}", "\"d\" is already defined at t.html:1"},
      {"{% define \"t.html\" %}{% enddefine %}", "already defined (it is the name of a file)"},
  };
  for (const Case& c : cases) {
    const std::string err = ParseError(c.text);
    EXPECT_NE(err.find(c.want), std::string::npos) << "template: " << c.text << "\nerror: " << err;
  }
}

TEST(TemplateSyntaxTest, DeepNestingIsRefusedNotCrashed) {
  // Nesting 5000 levels deep must end in an ordinary error; if the parser exhausted the stack, it
  // would take the whole test program down.
  std::string deep_expr = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  EXPECT_NE(ParseError(deep_expr).find("nests too deeply"), std::string::npos);
  // None of these blocks is closed, so the depth error has to come before the one for a missing
  // endif.
  std::string deep_blocks;
  for (int i = 0; i < 5000; ++i) deep_blocks += "{% if x %}";
  EXPECT_NE(ParseError(deep_blocks).find("nest too deeply"), std::string::npos);
}

TEST(TemplateSyntaxTest, LoadReadsFilesFromADirectory) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tmpl_load_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "public");
  {
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before Load reads it.
    std::ofstream(dir / "public" / "a.html") << "<b>{{ x }}</b>{% include \"public/b.html\" %}";
    std::ofstream(dir / "public" / "b.html") << "!";
  }
  // The paths relative to dir also serve as the template names, which is how the include of
  // "public/b.html" finds its target. The empty table means no functions are available.
  auto set = Set::Load(dir, {"public/a.html", "public/b.html"}, {});
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_TRUE((*set)->Has("public/b.html"));
  auto r = (*set)->Render("public/a.html", nlohmann::json{{"x", 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "<b>1</b>!");
  // One file that cannot be read fails the whole load, even though the other is present, and the
  // error names it.
  auto missing = Set::Load(dir, {"public/a.html", "public/nope.html"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("nope.html"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quendal::tmpl
