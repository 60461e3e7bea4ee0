/*
 * Checks how the caller's address is found when requests may arrive through proxies.
 * TrustedProxies parses addresses and CIDR ranges and tells whether a peer is among them. ClientIP
 * takes the peer from the remote address and consults X-Forwarded-For, then X-Real-IP, only when
 * that peer is trusted. The forwarded list is read from its right end, where the nearest proxy
 * appends, so entries a client made up are not reached before the real one.
 */
#include "platform/http/client_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal::http {
namespace {

// A failed parse is reported and yields an empty set, so the calling test goes on without touching
// a value that does not exist.
TrustedProxies MustParse(const std::vector<std::string>& entries) {
  Result<TrustedProxies> r = TrustedProxies::Parse(entries);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(r).value() : TrustedProxies();
}

TEST(TrustedProxies, MatchesAddressesAndRanges) {
  const TrustedProxies p =
      MustParse({"10.0.0.1", " 192.168.0.0/16 ", "172.16.0.0/12", "::1", "fd00::/8", "100.64.0.0/10"});
  struct Case {
    const char* address;
    bool trusted;
  };
  // Addresses are compared by value, so the long spelling of ::1 matches. A port, a zone suffix or
  // a leading zero makes the text no address at all; some parsers read 010 as octal 8.
  const Case cases[] = {
      {"10.0.0.1", true},        {"10.0.0.2", false},         {"192.168.45.3", true},
      {"192.169.0.1", false},    {"172.31.255.255", true},    {"172.32.0.0", false},
      {"100.127.0.1", true},     {"100.128.0.1", false},      {"::1", true},
      {"::2", false},            {"fd12:3456::1", true},      {"fe80::1", false},
      {"::ffff:10.0.0.1", true},  // IPv4-mapped peer matches the IPv4 entry
      {"::ffff:192.168.1.1", true}, {"0:0:0:0:0:0:0:1", true}, {" 10.0.0.1 ", true},
      {"", false},               {"not-an-ip", false},        {"10.0.0.1:80", false},
      {"010.0.0.1", false},      {"fe80::1%eth0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Contains(c.address), c.trusted) << c.address;
}

TEST(TrustedProxies, EmptyTrustsNobody) {
  const TrustedProxies none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.Contains("127.0.0.1"));
  EXPECT_TRUE(MustParse({}).empty());
}

TEST(TrustedProxies, MappedEntriesAndWholeRanges) {
  // The mapped prefix ::ffff: takes 96 bits, so /112 leaves 16 bits of IPv4 prefix.
  const TrustedProxies mapped = MustParse({"::ffff:10.1.0.0/112"});  // = 10.1.0.0/16
  EXPECT_TRUE(mapped.Contains("10.1.200.3"));
  EXPECT_FALSE(mapped.Contains("10.2.0.1"));
  const TrustedProxies all_v4 = MustParse({"0.0.0.0/0"});
  EXPECT_TRUE(all_v4.Contains("8.8.8.8"));
  EXPECT_FALSE(all_v4.Contains("2001:db8::1"));
  // The families stay apart: ::/0 does not take in IPv4 peers, even though their mapped form would
  // lie inside it.
  const TrustedProxies all_v6 = MustParse({"::/0"});
  EXPECT_TRUE(all_v6.Contains("2001:db8::1"));
  EXPECT_FALSE(all_v6.Contains("8.8.8.8"));
}

TEST(TrustedProxies, BadEntriesAreNamed) {
  for (const char* bad : {"", "10.0.0", "10.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8",
                          "example.com", "1.2.3.4:80", "10.0.0.0/1a", "[::1]"}) {
    // The valid first entry shows that one bad entry fails the whole list and that the message
    // quotes the bad one, even when it is empty.
    Result<TrustedProxies> r = TrustedProxies::Parse({"10.0.0.1", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message.find("\"" + std::string(bad) + "\""), std::string::npos) << r.error().message;
  }
}

Request MakeRequest(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = "GET";
  req.remote_addr = std::move(remote);
  // Add rather than Set, because one case needs two X-Forwarded-For fields side by side.
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  return req;
}

TEST(ClientIP, FollowsTheForwardingRules) {
  const TrustedProxies proxies = MustParse({"10.0.0.0/8", "::1"});
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"untrusted peer ignores headers", "203.0.113.9:5555",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}}, "203.0.113.9"},
      {"proxy's appended entry wins over client's forged ones", "10.0.0.5:443",
       {{"X-Forwarded-For", "6.6.6.6, 7.7.7.7, 198.51.100.4"}}, "198.51.100.4"},
      {"trusted hops at the end are skipped", "10.0.0.5:443",
       {{"X-Forwarded-For", "6.6.6.6, 198.51.100.4 , 10.0.0.7,10.9.9.9"}}, "198.51.100.4"},
      {"all hops trusted gives the first", "10.0.0.5:443", {{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}},
       "10.1.1.1"},
      {"blank hops are not answers", "10.0.0.5:443", {{"X-Forwarded-For", "198.51.100.4, ,"}}, "198.51.100.4"},
      {"several header fields form one list", "10.0.0.5:443",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4"},
      {"X-Real-IP when no X-Forwarded-For", "10.0.0.5:443",
       {{"X-Forwarded-For", "  "}, {"X-Real-IP", " 198.51.100.8 "}}, "198.51.100.8"},
      {"trusted peer without headers", "10.0.0.5:443", {}, "10.0.0.5"},
      {"IPv6 peer with port", "[::1]:8080", {{"X-Real-IP", "2001:db8::5"}}, "2001:db8::5"},
      {"untrusted IPv6 peer", "[2001:db8::1]:8080", {{"X-Real-IP", "1.1.1.1"}}, "2001:db8::1"},
      {"address without port comes back unchanged", "198.51.100.1", {}, "198.51.100.1"},
      {"trusted address without port", "10.0.0.5", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"bare IPv6 without port is unchanged", "::1", {{"X-Real-IP", "198.51.100.3"}}, "198.51.100.3"},
      {"malformed remote address unchanged", "[::1", {{"X-Real-IP", "1.1.1.1"}}, "[::1"},
      {"empty remote address", "", {{"X-Real-IP", "1.1.1.1"}}, ""},
      {"header value returned as received", "10.0.0.5:1", {{"X-Forwarded-For", "not-an-ip"}}, "not-an-ip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientIP(MakeRequest(c.remote, c.headers), proxies), c.want) << c.name;
  }
}

TEST(ClientIP, NoTrustedProxiesMeansHeadersAreNeverHonoured) {
  const Request req = MakeRequest("127.0.0.1:9000", {{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "5.6.7.8"}});
  // Loopback gets no trust of its own; it has to be listed like any other peer.
  EXPECT_EQ(ClientIP(req, TrustedProxies()), "127.0.0.1");
}

}  // namespace
}  // namespace quendal::http
