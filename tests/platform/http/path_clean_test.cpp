/*
 * Checks that CleanPath tidies a path purely as text: it makes the path absolute, merges slashes,
 * resolves dot segments and leaves other bytes alone.
 */
#include "platform/http/path_clean.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal::http {
namespace {

// A final slash is kept, but a final dot segment does not count as one: "/a/b/../" gives "/a/"
// while "/a/b/.." gives "/a". A ".." at the root is dropped.
TEST(CleanPathTest, CleansLexically) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//", "/"},
      {"//a//b//", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/./b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../..", "/"},
      {"../../x/", "/x/"},
      {"/../../x/../y", "/y"},
      // Dots that are not whole segments are ordinary names.
      {"/...", "/..."},
      {"/.a/..b/c..", "/.a/..b/c.."},
      {"/a./b", "/a./b"},
      // Escapes are not interpreted: this works on decoded text or not at all.
      {"/a/%2E%2E/b", "/a/%2E%2E/b"},
  };
  for (const auto& c : cases) {
    const std::string got = CleanPath(c.in);
    EXPECT_EQ(got, c.want) << "in: \"" << c.in << "\"";
    // Cleaning must settle in one pass, or a redirect to the cleaned path could be redirected
    // again.
    EXPECT_EQ(CleanPath(got), got) << "not idempotent for \"" << c.in << "\"";
  }
}

TEST(CleanPathTest, KeepsBytesInsideSegments) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded zero byte.
  const std::string odd = "/a\0b/\xff\xfe/ c ?#"s;
  EXPECT_EQ(CleanPath(odd), odd);
}

}  // namespace
}  // namespace quendal::http
