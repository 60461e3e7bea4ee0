/*
 * Checks that ParseUrl splits an address into its raw parts, that FormatUrl joins them again, and
 * that malformed addresses give no value.
 */
#include <gtest/gtest.h>

#include "config/url_parts.h"

namespace quendal {
namespace {

TEST(ParseUrl, PartsOfValidAddresses) {
  auto u = ParseUrl("HTTPS://user:pw@Example.com:8443/a/b%20c?x=1&y#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->userinfo, "user:pw");
  // Only the scheme is lower-cased; the host keeps its letter case and its port.
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->raw_path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1&y");
  EXPECT_EQ(u->raw_fragment, "frag");
  EXPECT_EQ(FormatUrl(*u), "https://user:pw@Example.com:8443/a/b%20c?x=1&y#frag");

  auto v6 = ParseUrl("socks5://[::1]:1080");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[::1]:1080");

  auto opaque = ParseUrl("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->opaque, "a@b");

  auto relative = ParseUrl("/path?q");
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->scheme, "");
  EXPECT_EQ(relative->host, "");

  auto bare = ParseUrl("example.com/x");
  ASSERT_TRUE(bare.has_value());
  // Without a scheme or a leading "//" the whole text counts as path.
  EXPECT_EQ(bare->host, "");
  EXPECT_EQ(bare->raw_path, "example.com/x");
}

TEST(ParseUrl, RefusedAddresses) {
  // Among these are a port that is not a number, a broken escape, an unclosed bracket and a scheme
  // starting with a digit.
  for (const char* bad : {"http://a b/", "http://host:port/", "http://h/%zz", "://x", "http://h\n/",
                          "http://[::1/", "1a:b/c", "http://us er@h/"}) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quendal
