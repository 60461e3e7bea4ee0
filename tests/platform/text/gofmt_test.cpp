/*
 * Checks a printf-style formatter that follows Go's rules, down to the text Go puts into the
 * output for a bad verb or argument. Most tests are tables of format, arguments and exact expected
 * text, which RunCases feeds to GoSprintfArgs. The variadic GoSprintf gets a short test of its
 * own, to show which plain C++ values it accepts. The last test has no expected texts: it feeds
 * random formats and passes if every call returns.
 */
#include "platform/text/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quendal {
namespace {

using Json = nlohmann::json;

// One table row. The inner braces of a row build the FmtArg values by implicit conversion, so the
// C++ type of a literal decides how it is formatted: 5 is an int, std::size_t{5} a uint, 1.5 a
// float64.
struct Case {
  const char* format;
  std::vector<FmtArg> args;
  std::string want;
};

// EXPECT rather than ASSERT lets the remaining rows run after a failure. The format is added to
// the message because a failure in any row reports this same source line.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(GoSprintfArgs(c.format, c.args), c.want) << "format: " << c.format;
  }
}

// The width includes the sign, so %04d turns -7 into -007, while a precision counts digits alone.
// A minus flag cancels zero padding, since zeros on the right would change the number. Precision 0
// with value 0 prints no digits, leaving just the padding. For %c and %q, a value that is no valid
// code point becomes U+FFFD.
TEST(GoSprintf, IntegersWidthsAndFlags) {
  RunCases({
      {"%v", {5}, "5"},
      {"%d", {-42}, "-42"},
      {"%04d", {7}, "0007"},
      {"%04d", {-7}, "-007"},
      {"%04d", {12345}, "12345"},
      {"%02d:%02d", {9, 5}, "09:05"},
      {"%5d|", {42}, "   42|"},
      {"%-5d|", {42}, "42   |"},
      {"%-05d|", {42}, "42   |"},
      {"%+d", {5}, "+5"},
      {"% d", {5}, " 5"},
      {"%+04d", {5}, "+005"},
      {"%.3d", {7}, "007"},
      {"%6.3d|", {7}, "   007|"},
      {"%06.3d|", {7}, "   007|"},  // an explicit precision turns zero padding off
      {"[%.0d]", {0}, "[]"},
      {"[%3.0d]", {0}, "[   ]"},
      {"%+v", {5}, "5"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%v", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%d", {std::size_t{3}}, "3"},
      {"%c", {0x4E2D}, "中"},
      {"%c", {-1}, "\xEF\xBF\xBD"},
      {"%q", {65}, "'A'"},
      {"%q", {'\n'}, "'\\n'"},
      {"%q", {0x110000}, "'\xEF\xBF\xBD'"},
      {"%+q", {0x4E2D}, "'\\u4e2d'"},
  });
}

// Precision cuts by characters, as width does: %.2s keeps six bytes of 中文字. An invalid byte counts
// as one character and passes through %s unchanged, but %q writes it as \xff. The # flag asks for
// backquotes and falls back to double quotes when the text itself holds a backquote.
TEST(GoSprintf, TextsAndQuoting) {
  RunCases({
      {"%s", {"abc"}, "abc"},
      {"%v", {std::string("abc")}, "abc"},
      {"%5s|", {"ab"}, "   ab|"},
      {"%-5s|", {"ab"}, "ab   |"},
      {"%05s|", {"ab"}, "   ab|"},  // texts are never padded with zeros
      {"%5s|", {"中"}, "    中|"},  // width counts characters, not bytes
      {"%.2s", {"中文字"}, "中文"},
      {"%.1s", {"\xff\xfe"}, "\xff"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%q", {"中文"}, "\"中文\""},
      {"%+q", {"中"}, "\"\\u4e2d\""},
      {"%q", {"\x7f\xff\t"}, "\"\\x7f\\xff\\t\""},
      {"%q", {"a\u00a0b\u2028"}, "\"a\\u00a0b\\u2028\""},
      {"%#q", {"ab"}, "`ab`"},
      {"%#q", {"a`b"}, "\"a`b\""},
      {"%#v", {"a"}, "\"a\""},
      {"%8q|", {"x"}, "     \"x\"|"},
      {"%s", {"%d %!"}, "%d %!"},  // arguments are never read as formats
      {"%t %v", {true, false}, "true false"},
      {"%5t|", {true}, " true|"},
  });
}

// %v prints the shortest digits that read back as the same double, hence the long form of 0.1 +
// 0.2. It moves to an exponent between 0.0001 and 0.00001, and 1e6 has one while 123456 does not.
// The value 2.5 lies exactly between two integers and %.0f rounds it to the even one, 2. Infinity
// is padded with blanks even under the 0 flag.
TEST(GoSprintf, Floats) {
  RunCases({
      {"%v", {1.5}, "1.5"},
      {"%v", {1e6}, "1e+06"},
      {"%v", {123456.0}, "123456"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {0.00001}, "1e-05"},
      {"%v", {-0.0}, "-0"},
      {"%v", {0.1 + 0.2}, "0.30000000000000004"},
      {"%.3v", {3.14159}, "3.14"},
      {"%f", {1.0}, "1.000000"},
      {"%.1f %s", {1536.0 / 1024.0, "KB"}, "1.5 KB"},
      {"%.1f", {3.14159}, "3.1"},
      {"%.0f", {2.5}, "2"},
      {"%08.3f", {-3.14159}, "-003.142"},
      {"%08.3f", {3.14159}, "0003.142"},
      {"%+.2f", {2.0}, "+2.00"},
      {"%-8.2f|", {2.0}, "2.00    |"},
      {"%v", {std::nan("")}, "NaN"},
      {"%v", {std::numeric_limits<double>::infinity()}, "+Inf"},
      {"%06v|", {-std::numeric_limits<double>::infinity()}, "  -Inf|"},
      {"%.1f", {1e20}, "100000000000000000000.0"},
  });
}

// Mistakes are reported inside the output, not as an error. A wrong verb still formats its value
// with the given width, so %5z of 3 yields four blanks and the 3. A width that is too large ends
// the parsing: the d after it is swallowed and the unused argument is listed as EXTRA.
TEST(GoSprintf, BadVerbsMissingAndExtraArguments) {
  RunCases({
      {"%%", {}, "%"},
      {"100%%", {}, "100%"},
      {"%z", {5}, "%!z(int=5)"},
      {"%5z", {3}, "%!z(int=    3)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s", {std::size_t{5}}, "%!s(uint=5)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s and %s", {"a"}, "a and %!s(MISSING)"},
      {"hi", {1}, "hi%!(EXTRA int=1)"},
      {"%d", {1, "a", 2.5}, "1%!(EXTRA string=a, float64=2.5)"},
      {"%", {}, "%!(NOVERB)"},
      {"abc%-", {1}, "abc%!(NOVERB)%!(EXTRA int=1)"},
      {"%!", {}, "%!!(MISSING)"},
      {"%\xff", {1}, "%!\xEF\xBF\xBD(int=1)"},
      {"%é", {1}, "%!é(int=1)"},
      {"%99999999d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%.", {1}, "%!.(int=1)"},
  });
}

// Indexes count from 1, and a plain verb after an indexed one goes on from there: after %[2]d the
// next %d takes argument 3. A star takes its number from the arguments, and a negative width means
// left-aligned. A star argument that is refused is still consumed, so the verb formats the one
// after it, without a width.
TEST(GoSprintf, ArgumentIndexesAndStars) {
  RunCases({
      {"%[2]s %[1]s", {"a", "b"}, "b a"},
      {"%[1]s", {"a", "b"}, "a"},  // reordered formats report no extra arguments
      {"%[2]d %d", {1, 2, 3}, "2 3"},
      {"%[3]s", {"a"}, "%!s(BADINDEX)"},
      {"%[0]s", {"a"}, "%!s(BADINDEX)"},
      {"%[x]s", {"a"}, "%!s(BADINDEX)"},
      {"%[1", {"a"}, "%!(NOVERB)"},
      {"%*d|", {5, 42}, "   42|"},
      {"%-*d|", {3, 7}, "7  |"},
      {"%*d|", {-3, 7}, "7  |"},
      {"%*d", {"x", 42}, "%!(BADWIDTH)42"},
      {"%*d", {100000000, 42}, "%!(BADWIDTH)42"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%.*d", {"x", 1}, "%!(BADPREC)1"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
  });
}

TEST(GoSprintf, JsonArguments) {
  // The keys of the object below are out of order on purpose: map[...] must list them sorted.
  // nlohmann::json already keeps its keys sorted, so these rows rely on that.
  const Json list = Json::parse(R"([1, "a", null, true, 2.5])");
  const Json object = Json::parse(R"({"b": 2, "a": "x", "c": [1, 2]})");
  RunCases({
      {"%v", {list}, "[1 a <nil> true 2.5]"},
      {"%v", {object}, "map[a:x b:2 c:[1 2]]"},
      {"%d", {Json::parse(R"(["a", 3])")}, "[%!d(string=a) 3]"},
      {"%v", {Json()}, "<nil>"},
      {"%d", {Json()}, "%!d(<nil>)"},
      {"%s", {Json("text")}, "text"},
      {"%q", {Json("t\"")}, "\"t\\\"\""},
      {"%04d", {Json(7)}, "0007"},
      {"%v", {Json(1.5)}, "1.5"},
      {"%s", {Json(7)}, "%!s(int=7)"},
      // As in Go, a composite applies the verb to each element.
      {"%z", {Json::parse(R"({"a":"x","b":[2]})")}, "map[%!z(string=a):%!z(string=x) %!z(string=b):[%!z(int=2)]]"},
      {"x", {list, Json()}, "x%!(EXTRA []interface {}=[1 a <nil> true 2.5], <nil>)"},
  });
}

TEST(GoSprintf, VariadicFormAcceptsPlainValues) {
  const std::string name = "Ann";
  const std::string_view view = "view";
  // A char counts as an integer here, so 'x' prints as its code, 120.
  EXPECT_EQ(GoSprintf("%s/%s/%s/%d/%v/%v", name, view, "lit", 3u, true, 'x'), "Ann/view/lit/3/true/120");
  EXPECT_EQ(GoSprintf("no args"), "no args");
  EXPECT_EQ(GoSprintf("%d%%", 50), "50%");
}

// Formats come from editable texts: whatever the format and the arguments,
// formatting ends and stays inside its input (the sanitizers watch this).
TEST(GoSprintf, ArbitraryFormatsNeverFail) {
  // Four of the 35 characters are percent signs, so that many formats hold a verb. The last three
  // bytes are broken UTF-8: \xff cannot occur in it, and \xe4\xb8 is a three-byte character
  // without its end.
  const std::string alphabet = "%%%%[]*.-+# 0123456789vdsqcftxzw\xff\xe4\xb8";
  // The fixed seed makes each run try the same formats, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The sets go from no arguments to the extreme integers, a huge double, nested JSON and invalid
  // UTF-8.
  const std::vector<std::vector<FmtArg>> arg_sets = {
      {},
      {1},
      {"a", -2, 3.5},
      {true, Json::parse(R"({"k":[null,1,"s"]})"), std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<uint64_t>::max(), -1e308, std::string("\xff\xfe")},
  };
  for (int round = 0; round < 20000; ++round) {
    std::string format;
    // Lengths run from 0 to 11, so the empty format is tried too.
    const std::size_t len = rng() % 12;
    for (std::size_t i = 0; i < len; ++i) format.push_back(alphabet[rng() % alphabet.size()]);
    const auto& args = arg_sets[rng() % arg_sets.size()];
    (void)GoSprintfArgs(format, args);
  }
}

}  // namespace
}  // namespace quendal
