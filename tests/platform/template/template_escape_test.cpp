// The escapers one by one.
#include <gtest/gtest.h>

#include <string>

#include "platform/template/escape.h"

namespace quendal::tmpl::escape {
namespace {

// Runs one escaper on in and returns what it appended, between brackets. The escaper gets a string
// that already holds "[", so one that overwrote out instead of appending to it would lose the
// bracket and fail the comparison. Empty output shows up as "[]".
template <class F>
std::string Apply(F f, std::string_view in) {
  std::string out = "[";
  f(in, out);
  return out + "]";
}

TEST(TemplateEscapeTest, Html) {
  EXPECT_EQ(Apply(Html, "a&b<c>d\"e'f"), "[a&amp;b&lt;c&gt;d&#34;e&#39;f]");
  EXPECT_EQ(Apply(Html, "plain é 日本"), "[plain é 日本]");
  // The literals are split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The lone 0xFF and the lead byte 0xC3 with nothing after it each become U+FFFD, which is
  // EF BF BD in UTF-8.
  EXPECT_EQ(Apply(Html, "a\xFF" "b\xC3"), "[a\xEF\xBF\xBD" "b\xEF\xBF\xBD]");
  EXPECT_EQ(Apply(Html, "\xED\xA0\x80"), "[\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]");  // a surrogate
  EXPECT_EQ(Apply(Html, "\xC0\xAF"), "[\xEF\xBF\xBD\xEF\xBF\xBD]");                // an overlong "/"
  // The zero byte is appended as a char, since a plain literal would end there on its way into a
  // string.
  EXPECT_EQ(Apply(HtmlUnquoted, std::string("a b\tc\nd=e`f\"g") + '\0' + "h"),
            "[a&#32;b&#9;c&#10;d&#61;e&#96;f&#34;g&#0;h]");
}

TEST(TemplateEscapeTest, UrlSchemeFilter) {
  // Only a colon that comes before any "/", "?" or "#" ends a scheme, so "a/b:c" is a relative
  // path and allowed, while ":x" has an empty scheme and is refused. Letter case does not matter,
  // and the whole scheme must match: "httpx" does not pass for "http".
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://x", true},         {"HTTPS://x", true},          {"mailto:a@b", true},
      {"Tel:+1", true},           {"/a:b", true},               {"a/b:c", true},
      {"?x=a:b", true},           {"#a:b", true},               {"", true},
      {"plain", true},            {"javascript:x", false},      {"\x01\x02 \tjavascript:x", false},
      {" JaVaScRiPt:x", false},   {"ftp://x", false},           {":x", false},
      {"java\tscript:x", false},  {"data:text/html,x", false},  {"vbscript:x", false},
      {"httpx:y", false},         {"https", true},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlSchemeAllowed(c.url), c.allowed) << c.url;
}

TEST(TemplateEscapeTest, UrlNormalizeAndQuery) {
  // The lambdas fix the middle flag of UrlNormalize so that it fits the two-argument call in
  // Apply.
  auto norm = [](std::string_view in, std::string& out) { UrlNormalize(in, false, out); };
  auto norm_srcset = [](std::string_view in, std::string& out) { UrlNormalize(in, true, out); };
  EXPECT_EQ(Apply(norm, "/a b/c\"d<e>f`g\\h{i}|^"), "[/a%20b/c%22d%3Ce%3Ef%60g%5Ch%7Bi%7D%7C%5E]");
  // "%41" is a complete escape and stays. The "%" before "zz" and the one before the lone "4"
  // start no valid escape, so each becomes "%25".
  EXPECT_EQ(Apply(norm, "%41%zz%4"), "[%41%25zz%254]");
  EXPECT_EQ(Apply(norm, ":/?#[]@!$&'()*+,;=-._~"), "[:/?#[]@!$&'()*+,;=-._~]");
  EXPECT_EQ(Apply(norm, "é\xFF"), "[%C3%A9%EF%BF%BD]");
  EXPECT_EQ(Apply(norm, std::string("a\0b\n", 4)), "[a%00b%0A]");
  // A comma separates candidates in a srcset, so with the flag on it is encoded; without it, as in
  // the reserved characters above, it stays.
  EXPECT_EQ(Apply(norm_srcset, "a,b c"), "[a%2Cb%20c]");
  EXPECT_EQ(Apply(UrlQuery, "a b&c=d/é?#%+"), "[a%20b%26c%3Dd%2F%C3%A9%3F%23%25%2B]");
  EXPECT_EQ(Apply(UrlQuery, "AZaz09-._~"), "[AZaz09-._~]");
}

TEST(TemplateEscapeTest, JsString) {
  auto str = [](std::string_view in, std::string& out) { JsString(in, false, out); };
  // With the flag on, the text is meant for a template literal, where "${" would start a
  // substitution. The dollar sign and braces are then escaped, while an ordinary string keeps
  // them.
  auto tpl = [](std::string_view in, std::string& out) { JsString(in, true, out); };
  EXPECT_EQ(Apply(str, "a\\b\"c'd`e"), "[a\\\\b\\u0022c\\u0027d\\u0060e]");
  // Without a literal "<" the HTML parser cannot find "</script>" or "<!--" inside the string, yet
  // JavaScript still reads the same characters.
  EXPECT_EQ(Apply(str, "</script><!--&"), "[\\u003c/script\\u003e\\u003c!--\\u0026]");
  EXPECT_EQ(Apply(str, "l1\nl2\rl3\tx\x01"), "[l1\\nl2\\rl3\\tx\\u0001]");
  EXPECT_EQ(Apply(str, "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"), "[a\\u2028b\\u2029c]");
  EXPECT_EQ(Apply(str, "${x}"), "[${x}]");
  EXPECT_EQ(Apply(tpl, "${x}"), "[\\u0024\\u007bx\\u007d]");
  EXPECT_EQ(Apply(str, "é\xFF"), "[é\xEF\xBF\xBD]");
}

TEST(TemplateEscapeTest, Css) {
  struct Case {
    const char* in;
    bool safe;
  };
  const Case cases[] = {
      {"red", true},          {"#fff", true},          {"1px solid", true},   {"rgb(1, 2, 3)", true},
      {"50%", true},          {"a_b-c.d", true},       {"", true},            {"url(x)", false},
      {"URL(x)", false},      {"expression(1)", false}, {"ExPrEsSiOn(1)", false}, {"a;b", false},
      {"a:b", false},         {"\\61", false},         {"é", false},          {"a\"b", false},
      {"</style>", false},    {"a{b}", false},         {"a/b", false},        {"x\ny", false},
  };
  // Css passes a value through unchanged or replaces all of it with kUnsafeCss; it does not strip
  // single characters. In "a;b" one semicolon is enough to lose the whole value.
  for (const Case& c : cases) {
    std::string out;
    Css(c.in, out);
    EXPECT_EQ(out, c.safe ? std::string(c.in) : std::string(kUnsafeCss)) << c.in;
  }
}

}  // namespace
}  // namespace quendal::tmpl::escape
