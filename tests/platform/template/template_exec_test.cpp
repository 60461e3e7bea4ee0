// Rendering: execution errors, functions, values, and use from many threads.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/template/template_set.h"
#include "platform/template_test_functions.h"

namespace quendal::tmpl {
namespace {

// Besides dict, the table holds html, which marks its text as ready HTML, boom, which throws
// instead of returning an Error, and types, which shows how each argument arrived.
FunctionTable Functions() {
  FunctionTable f;
  f["dict"] = testing::Dict;
  f["html"] = [](std::span<const Value> args) -> Result<Value> { return Value::Html(args.empty() ? "" : args[0].Text()); };
  f["boom"] = [](std::span<const Value>) -> Result<Value> { throw std::runtime_error("kaboom"); };
  f["types"] = [](std::span<const Value> args) -> Result<Value> {
    std::string out;
    // Writes one number per argument with nothing between them, so the result can be read back by
    // position only while each type number has a single digit.
    for (const Value& a : args) out += std::to_string(static_cast<int>(a.type()));
    return Value(out);
  };
  return f;
}

// A parse failure is recorded here without ending the test, and the null result lets the caller
// stop with ASSERT_TRUE before it dereferences the set.
std::shared_ptr<const Set> MustParse(const std::vector<SourceFile>& files) {
  auto set = Set::Parse(files, Functions());
  EXPECT_TRUE(set.ok()) << set.error().message;
  return set.ok() ? *set : nullptr;
}

// The usage example of template_set.h, as written there.
TEST(TemplateExecTest, HeaderExampleWorks) {
  FunctionTable fns;
  fns["upper"] = [](std::span<const Value> args) -> Result<Value> {
    if (args.size() != 1) return Error{"upper: want 1 argument"};
    std::string s = args[0].Text();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and a plain char may be negative for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  auto set = Set::Parse({{"page.html", "{% include \"head\" %}<a href=\"{{ Link }}\">{{ upper(Name) }}</a>"},
                         {"parts.html", "{% define \"head\" %}<title>{{ Title }}</title>{% enddefine %}"}},
                        std::move(fns));
  ASSERT_TRUE(set.ok()) << set.error().message;
  nlohmann::json page = {{"Title", "Hi"}, {"Link", "javascript:x"}, {"Name", "<b>"}};
  Result<std::string> html = (*set)->Render("page.html", page);
  ASSERT_TRUE(html.ok());
  // Escaping comes after the call: upper turns "<b>" into "<B>", and its plain string result is
  // then escaped. The refused scheme in Link is replaced by "#blocked".
  EXPECT_EQ(*html, "<title>Hi</title><a href=\"#blocked\">&lt;B&gt;</a>");
}

TEST(TemplateExecTest, ErrorsNameFunctionTemplateAndLine) {
  auto set = MustParse({
      {"page.html", "<p>start</p>\n{% include \"part\" %}\n{{ boom() }}"},
      {"parts.html", "\n{% define \"part\" %}\n{% if odd %}{{ dict(\"a\", 1, \"b\") }}{% endif %}{% enddefine %}"},
  });
  ASSERT_TRUE(set);
  // With odd true the include fails first, so boom is not reached, and the error names the
  // included template and its own file. With odd false the dict call is skipped and boom throws;
  // its what() text becomes the message.
  auto odd = set->Render("page.html", nlohmann::json{{"odd", true}});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message, "template \"part\" (parts.html:3): function dict: dict: even args required");
  auto thrown = set->Render("page.html", nlohmann::json{{"odd", false}});
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "template \"page.html\" (page.html:3): function boom: kaboom");
  auto unknown = set->Render("nope.html", nlohmann::json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "no template named \"nope.html\"");
}

TEST(TemplateExecTest, OtherExecutionErrors) {
  // Each template parses without error and fails only when rendered with its data. The want text
  // is a part of the message, so a row need not repeat the template name.
  struct Case {
    const char* templ;
    nlohmann::json data;
    const char* want;
  };
  const Case cases[] = {
      {"{% if s < 1 %}{% endif %}", {{"s", "x"}}, "(t.html:1): cannot order a string and a number"},
      {"{% if missing > 0 %}{% endif %}", nlohmann::json::object(), "cannot order null and a number"},
      {"{% for c in s %}{% endfor %}", {{"s", "abc"}}, "{% for %} cannot loop over a string"},
      {"{% for c in n %}{% endfor %}", {{"n", 3}}, "cannot loop over a number"},
      {"{{ 1 in 2 }}", nlohmann::json::object(), "\"in\" cannot look inside a number"},
      {"{{ dict(1, 2) }}", nlohmann::json::object(), "function dict: dict: key must be string"},
  };
  for (const Case& c : cases) {
    auto set = MustParse({{"t.html", c.templ}});
    ASSERT_TRUE(set);
    auto r = set->Render("t.html", c.data);
    ASSERT_FALSE(r.ok()) << c.templ;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.templ << "\n  " << r.error().message;
  }
}

TEST(TemplateExecTest, EndlessIncludeStopsWithAnError) {
  // The template includes itself with no condition, so only the depth limit ends the rendering.
  // Parsing accepts this, because recursion that does end is allowed.
  auto set = MustParse({{"loop.html", "<b>{% include \"loop.html\" %}</b>"}});
  ASSERT_TRUE(set);
  auto r = set->Render("loop.html", nlohmann::json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("includes nest deeper than 64"), std::string::npos) << r.error().message;
}

TEST(TemplateExecTest, FunctionsSeeTheirArgumentsAndMayReturnTrustedValues) {
  auto set = MustParse({{"t.html",
                         "{{ types(\"s\", 1, 1.5, true, null, l, m, html(\"x\")) }}|"
                         "{% set d = dict(\"h\", html(\"<i>i</i>\"), \"t\", \"<i>\") %}{{ d.h }}{{ d.t }}|{{ d[\"h\"] }}"}});
  ASSERT_TRUE(set);
  auto r = set->Render("t.html", nlohmann::json{{"l", {1}}, {"m", {{"a", 1}}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The digits follow the argument order: string 4, integer 2, double 3, bool 1, null 0, list 5,
  // map 6, HTML 7. Values kept in a dict retain their kind, so d.h is written as it is by either
  // form of access, while the plain string d.t is escaped.
  EXPECT_EQ(*r, "42310567|<i>i</i>&lt;i&gt;|<i>i</i>");
}

TEST(TemplateExecTest, DataMayMixJsonAndTrustedValues) {
  auto set = MustParse({{"t.html", "{{ Head }}<p>{{ Data.Name }}</p>{% for r in Rows %}{{ r }}{% endfor %}"}});
  ASSERT_TRUE(set);
  // Value::Borrow refers to this object without copying it, so inner must live until Render has
  // returned.
  const nlohmann::json inner = {{"Name", "<ann>"}};
  ValueMap page;
  page["Head"] = Value::Html("<meta charset=utf-8>");
  page["Data"] = Value::Borrow(inner);
  page["Rows"] = Value::List({Value(1), Value("<"), Value::Html("<br>")});
  auto r = set->Render("t.html", Value::Map(std::move(page)));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "<meta charset=utf-8><p>&lt;ann&gt;</p>1&lt;<br>");
}

TEST(TemplateExecTest, ValueReadsJsonInPlace) {
  const nlohmann::json data = {{"a", {{"b", {10, 20}}}}};
  const Value v = Value::Borrow(data);
  const Value b = v.Get("a").Get("b");
  EXPECT_EQ(b.Json(), &data["a"]["b"]);  // no copy
  EXPECT_EQ(b.Size(), 2u);
  EXPECT_EQ(b.At(1).Text(), "20");
  // Index 2 is one past the end of a two-item list. That gives null, as a missing key does, and
  // not an error.
  EXPECT_TRUE(b.At(2).IsNull());
  EXPECT_TRUE(v.Get("zz").IsNull());
  // Children of an owned value keep it alive.
  Value child;
  {
    // owned is destroyed at the end of this block, before child is read below. A child that merely
    // pointed into it would dangle.
    Value owned(nlohmann::json{{"k", {{"x", "y"}}}});
    child = owned.Get("k");
  }
  EXPECT_EQ(child.Get("x").Text(), "y");
  EXPECT_EQ(Value(3.0).Text(), "3");
  EXPECT_EQ(Value(0.1).Text(), "0.1");
  EXPECT_EQ(Value(-7).Text(), "-7");
  // ToJson keeps the text of an HTML value but not its mark, so "<b>" comes back as an ordinary
  // string.
  EXPECT_EQ(Value::Map({{"h", Value::Html("<b>")}, {"n", Value(1)}}).ToJson(), (nlohmann::json{{"h", "<b>"}, {"n", 1}}));
  // Marked values are judged by whether their text is empty, so the text "0" counts as true
  // although the number 0 does not.
  EXPECT_FALSE(Value::Html("").Truthy());
  EXPECT_TRUE(Value::Script("0").Truthy());
}

TEST(TemplateExecTest, ManyThreadsRenderOneSet) {
  auto set = MustParse({{"t.html", "{% for r in rows %}<a href=\"/r/{{ r.id }}\">{{ r.name }}</a>{% endfor %}"}});
  ASSERT_TRUE(set);
  nlohmann::json data = {{"rows", nlohmann::json::array()}};
  for (int i = 0; i < 20; ++i) data["rows"].push_back({{"id", i}, {"name", "<" + std::to_string(i) + ">"}});
  // Rendered once before any thread starts, as the result that each threaded render must match.
  const std::string want = *set->Render("t.html", data);
  std::vector<std::thread> threads;
  // Each thread counts its mismatches in its own element, so no lock is needed, and the vector is
  // read only after all threads are joined.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run. The other captures may be
    // references, since the joins come before those objects go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = set->Render("t.html", data);
        if (!r.ok() || *r != want) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quendal::tmpl
