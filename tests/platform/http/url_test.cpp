/*
 * Checks the URL helpers as plain functions, mostly through tables of input and expected result,
 * with no state shared between tests. The escaping tests cover separate rules for paths and query
 * components, then run both encoders and decoders against each other. The remaining tests cover
 * splitting a query into pairs and splitting a request target into path and query, where a bad
 * pair costs only itself but a bad target is refused as a whole.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendal::http {
namespace {

using namespace std::string_literals;

// nullopt means the decoder must refuse the input, which differs from decoding to an empty string.
struct UnescapeCase {
  std::string input;
  std::optional<std::string> path;   // PathUnescape
  std::optional<std::string> query;  // QueryUnescape
};

// The two decoders differ only on a bare "+": "%2B+" gives "++" for a path and "+ " for a query.
// One bad escape fails the whole input, so "ok%41%" yields nothing rather than "okA". Decoded
// bytes need not be valid UTF-8, as "%ff" shows.
TEST(UrlUnescape, Table) {
  const std::vector<UnescapeCase> cases = {
      {"", ""s, ""s},
      {"plain", "plain"s, "plain"s},
      {"a%20b", "a b"s, "a b"s},
      {"%2f%2F", "//"s, "//"s},
      {"%e4%BD%a0", "\xe4\xbd\xa0"s, "\xe4\xbd\xa0"s},
      {"a+b", "a+b"s, "a b"s},
      {"%2B+", "++"s, "+ "s},
      {"%00x", "\0x"s, "\0x"s},
      {"%ff", "\xff"s, "\xff"s},
      {"%zz", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%", std::nullopt, std::nullopt},
      {"abc%", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"ok%41%", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnescape(c.input), c.path) << "path: " << c.input;
    EXPECT_EQ(QueryUnescape(c.input), c.query) << "query: " << c.input;
  }
}

// "/" is left alone, so a whole path can be passed in, but a slash inside a segment cannot be told
// from a separator afterwards. Hex digits come out in upper case, though the decoder takes both.
TEST(UrlEscape, PathKeepsSlashAndSubDelims) {
  EXPECT_EQ(PathEscape("/a b/c"), "/a%20b/c");
  EXPECT_EQ(PathEscape("AZaz09-_.~/!$&'()*+,;=:@"), "AZaz09-_.~/!$&'()*+,;=:@");
  EXPECT_EQ(PathEscape("?#%\"<>[]\\^`{|}"), "%3F%23%25%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(PathEscape("\x00\x1f\x7f\xff"s), "%00%1F%7F%FF");
  EXPECT_EQ(PathEscape("\xe4\xbd\xa0"), "%E4%BD%A0");
}

// A space becomes "+", so a real "+" has to become "%2B" or it would decode to a space.
TEST(UrlEscape, QueryComponent) {
  EXPECT_EQ(QueryEscape("a b"), "a+b");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("/?&=+#%;:@!$'()*,"), "%2F%3F%26%3D%2B%23%25%3B%3A%40%21%24%27%28%29%2A%2C");
  EXPECT_EQ(QueryEscape("\x00\n"s), "%00%0A");
}

TEST(UrlEscape, RoundTripsEveryByte) {
  std::string all;
  // The counter is an int because a char could not reach 256 to end the loop.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(PathUnescape(PathEscape(all)), all);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// `pairs` keeps the order of arrival and repeated names. With `ok` false it lists the pairs that
// survive beside the bad ones.
struct QueryCase {
  std::string raw;
  Pairs pairs;
  bool ok;
};

// Splitting comes before decoding, so an escaped "%2B" or "%20" cannot act as a separator. Only
// the first "=" divides a pair: "a=b=c" gives "a" and "b=c". A semicolon spoils just its own
// piece: "a=1;b=2&c=3" loses everything before the "&" and keeps c=3.
TEST(ParseQuery, Table) {
  const std::vector<QueryCase> cases = {
      {"", {}, true},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, true},
      {"a=1&a=2&b=3&a=4", {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}, true},
      {"&&a=1&&", {{"a", "1"}}, true},
      {"flag", {{"flag", ""}}, true},
      {"k=", {{"k", ""}}, true},
      {"=v", {{"", "v"}}, true},
      {"a=b=c", {{"a", "b=c"}}, true},
      {"q=a+b%2Bc&sp%20ace=x", {{"q", "a b+c"}, {"sp ace", "x"}}, true},
      {"nul=%00", {{"nul", "\0"s}}, true},
      {"a=1;b=2&c=3", {{"c", "3"}}, false},
      {"a=1&b=x;y", {{"a", "1"}}, false},
      {"a=%zz&b=2", {{"b", "2"}}, false},
      {"%4=1&b=2", {{"b", "2"}}, false},
      {"a=1&b=%", {{"a", "1"}}, false},
      {"a=%41%4", {}, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a parser that leaves `ok` untouched fails.
    bool ok = !c.ok;
    const Values values = ParseQuery(c.raw, &ok);
    EXPECT_EQ(values.All(), c.pairs) << c.raw;
    EXPECT_EQ(ok, c.ok) << c.raw;
  }
  EXPECT_EQ(ParseQuery("a=1;b").All(), Pairs{});  // `ok` is optional
}

struct TargetCase {
  std::string target;
  std::string raw_path;
  std::string path;
  std::string raw_query;
};

// The fragment is cut off first, so the "?" in "/p?q=1#frag?x" does not reach the query, which
// then starts after the first "?" left. For http and https addresses the host is dropped and a
// missing path becomes "/". "/a%2Fb" shows why both paths are kept: decoded, its slash looks like
// a separator.
TEST(ParseTarget, Accepted) {
  const std::vector<TargetCase> cases = {
      {"/", "/", "/", ""},
      {"/a/b", "/a/b", "/a/b", ""},
      {"/a?x=1&y", "/a", "/a", "x=1&y"},
      {"/a?", "/a", "/a", ""},
      {"/a?b?c", "/a", "/a", "b?c"},
      {"/a%20b/%E4%BD%A0", "/a%20b/%E4%BD%A0", "/a b/\xe4\xbd\xa0", ""},
      {"/a%2Fb", "/a%2Fb", "/a/b", ""},
      {"/a+b", "/a+b", "/a+b", ""},
      {"/p?q=%zz", "/p", "/p", "q=%zz"},  // the query is checked when it is parsed
      {"/p#frag", "/p", "/p", ""},
      {"/p?q=1#frag?x", "/p", "/p", "q=1"},
      {"//double", "//double", "//double", ""},
      {"http://example.com/x/y?z=1", "/x/y", "/x/y", "z=1"},
      {"https://example.com:8443/", "/", "/", ""},
      {"HTTP://Example.com/%41", "/%41", "/A", ""},
      {"http://example.com", "/", "/", ""},
      {"http://example.com?q=1", "/", "/", "q=1"},
      {"http://user@example.com/p", "/p", "/p", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseTarget(c.target);
    // Stops the table at the first refused target, because the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value()) << c.target;
    EXPECT_EQ(parsed->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(parsed->path, c.path) << c.target;
    EXPECT_EQ(parsed->raw_query, c.raw_query) << c.target;
  }
}

TEST(ParseTarget, Rejected) {
  // Some literals are split, as in "\x01" "b", because a hex escape takes in every hex digit that
  // follows and would swallow the "b". The `s` suffix keeps the text after a NUL byte.
  const std::vector<std::string> cases = {
      "",
      "*",
      "a/b",
      "?q=1",
      "#frag",
      "ftp://example.com/",
      "mailto:someone@example.com",
      "http:/example.com/",
      "http:example.com",
      "/a%zz",
      "/a%4",
      "/a%",
      "/a%00b",             // NUL after decoding
      "http://h/a%00",
      "/a\x01" "b",
      "/a\nb",
      "/a\rb",
      "/a\tb",
      "/a\x7f",
      "/a?q=\x1f",          // control bytes are refused anywhere
      "/a#\x7f",
      "/a\0b"s,
      "http://ex\x00" "ample.com/"s,
  };
  for (const auto& target : cases) {
    // PrintToString escapes the control bytes, so a failing target stays readable in the output.
    EXPECT_FALSE(ParseTarget(target).has_value()) << testing::PrintToString(target);
  }
}

}  // namespace
}  // namespace quendal::http
