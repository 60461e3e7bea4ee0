#include "services/common/plaintext.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

TEST(SanitizePlainText, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", "hello", "hello"},
      {"trimmed", "  hi there \n", "hi there"},
      {"unicode blanks trimmed", "\xE3\x80\x80\xC2\xA0hi\xE2\x80\x83\xC2\x85", "hi"},
      {"inner blanks kept", "a  \n b", "a  \n b"},
      {"bold tags leave the word", "<b>word</b>", "word"},
      {"script removed with content", "a<script>alert(1)</script>b", "ab"},
      {"script any case across lines", "x<ScRiPt type=\"t\">\nvar a = 1;\n</SCRIPT>y", "xy"},
      {"shortest run to the first close", "<script>1</script>keep<script>2</script>", "keep"},
      {"script long s folds to s", "a<\xC5\xBF" "cript>x</script>b", "ab"},
      {"script attribute with no close tag leaves text", "<script>alert(1)", "alert(1)"},
      {"unclosed script tag is kept", "a <script src=x", "a <script src=x"},
      {"lone < kept", "a < b", "a < b"},
      {"lone > kept", "a > b", "a > b"},
      {"< then > later is a tag", "1 < 2 and 3 > 2", "1  2"},
      {"character references not decoded", "&lt;b&gt; &amp;", "&lt;b&gt; &amp;"},
      {"only tags", "<p></p>", ""},
      {"blank", " \t\n", ""},
      {"empty", "", ""},
      {"tags then trimmed again", "<p> hi </p>", "hi"},
      {"comment-like tag", "a<!-- c -->b", "ab"},
      {"tag across lines", "a<div\nclass=x>b", "ab"},
      {"style content stays as text", "<style>p{}</style>t", "p{}t"},
      {"invalid utf-8 inside a tag", "a<b\xFF>c", "ac"},
      {"nested script open", "<script><script>x</script>y</script>z", "yz"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizePlainText(c.in), c.want) << c.name;
}

TEST(ParsePlainTextInput, Codes) {
  struct Case {
    std::string in;
    std::string clean;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"<p></p>", "", "html_only"},
      {"<script>x</script>", "", "html_only"},
      {"<b> </b>", "", "html_only"},
      {"   ", "", "empty"},
      {"", "", "empty"},
      {"\xE3\x80\x80", "", "empty"},
      {"  word  ", "word", ""},
      {"<i>x</i>", "x", ""},
  };
  for (const Case& c : cases) {
    const PlainTextInput got = ParsePlainTextInput(c.in);
    EXPECT_EQ(got.clean, c.clean) << c.in;
    EXPECT_EQ(got.code, c.code) << c.in;
  }
}

TEST(SanitizePlainText, HostileMegabyteInputsFinish) {
  const std::size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    std::string unit;
  };
  const std::vector<Case> cases = {
      {"unclosed script tags", "<script"},
      {"script openings without close", "<script>"},
      {"lone angle brackets", "<"},
      {"nested-looking tags", "<a<b"},
      {"close tags only", "</script>"},
  };
  for (const Case& c : cases) {
    std::string in;
    in.reserve(kSize + c.unit.size());
    while (in.size() < kSize) in += c.unit;
    const std::string out = SanitizePlainText(in);
    EXPECT_LE(out.size(), in.size()) << c.name;
  }
  // Many short, well-formed matches in a row.
  std::string many;
  while (many.size() < kSize) many += "<script>x</script><b>y</b>";
  EXPECT_EQ(SanitizePlainText(many), std::string(many.size() / 26, 'y'));
}

// The scanner must remove exactly what the two reference patterns remove.
TEST(SanitizePlainText, AgreesWithTheReferencePatterns) {
  const RE2 script("(?is)<script[^>]*>.*?</script>");
  const RE2 tag("(?i)<[^>]*>");
  ASSERT_TRUE(script.ok() && tag.ok());
  const std::vector<std::string> pieces = {"<",      ">",  "/", "s", "S", "c", "R", "i", "p", "t", "x", " ",
                                           "\n",     "<script", "</script>", "<SCRIPT a>", "</sCrIpT>",
                                           "\xC5\xBF", "\xC5\xBF" "cript", "<b>", "\xE3\x80\x80"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) in += pieces[rng() % pieces.size()];

    std::string want(text::TrimSpace(in));
    RE2::GlobalReplace(&want, script, "");
    RE2::GlobalReplace(&want, tag, "");
    want = std::string(text::TrimSpace(want));
    ASSERT_EQ(SanitizePlainText(in), want) << "input: " << in;
  }
}

}  // namespace
}  // namespace quendal
