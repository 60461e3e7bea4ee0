/*
 * Checks the guard that keeps outgoing requests away from loopback, private and other special
 * addresses. Tables of addresses and URLs are judged first, with a fake resolver in place of real
 * name lookups; the last test then sends requests between two local servers to see redirects
 * handled. A destination passes when its host is trusted or when all the addresses it resolves to
 * are public. In the second case the checked addresses are handed on as a pin, so that a later
 * lookup cannot lead the connection elsewhere.
 */
#include "platform/http/address_guard.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_hub.h"

namespace quendal::http {
namespace {

// Redirects must be on, or a 302 would never lead to the second request whose destination is under
// test.
ClientRequest Following(const std::string& url) {
  ClientRequest request;
  request.url = url;
  request.follow_redirects = true;
  return request;
}

// Names the tests resolve: anything else does not resolve.
Result<std::vector<std::string>> FakeResolve(std::string_view host) {
  // mixed.test pairs a public address with loopback, so it passes only if the guard stops looking
  // after the first one. The transparent comparator std::less<> lets find take the string_view
  // without building a string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kNames = {
      {"public.test", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
      {"internal.test", {"10.0.0.5"}},
      {"mixed.test", {"93.184.216.34", "127.0.0.1"}},
      {"mapped.test", {"::ffff:192.168.1.1"}},
      {"loopback.test", {"127.0.0.1"}},
  };
  auto it = kNames.find(host);
  if (it == kNames.end()) return Error{"no such host"};
  return it->second;
}

TEST(AddressGuardTest, PrivateAndSpecialAddressesAreRecognised) {
  const struct {
    const char* ip;
    bool special;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},     {"10.0.0.5", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},  {"172.32.0.1", false},
      {"192.168.1.1", true},     {"169.254.169.254", true}, {"100.64.0.1", true},
      {"100.127.255.255", true}, {"100.128.0.1", false},    {"0.0.0.0", true},
      {"0.1.2.3", true},         {"224.0.0.251", true},     {"255.255.255.255", true},
      {"8.8.8.8", false},        {"93.184.216.34", false},  {"::1", true},
      {"::", true},              {"fc00::1", true},         {"fd12:3456::1", true},
      {"fe80::1", true},         {"ff02::1", true},         {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false}, {"[::1]", true},
      {"2001:4860:4860::8888", false},                      {"not-an-ip", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IPIsPrivateOrSpecial(c.ip), c.special) << c.ip;
}

TEST(AddressGuardTest, DestinationsPassOnlyWhenEveryAddressIsPublic) {
  // Port 0 stands for any port, which is why hub.test:9999 passes. The loopback entry matches 8101
  // only; an http URL without a port means 80 and is refused.
  const std::vector<TrustedHost> trusted = {{.host = "hub.test", .port = 0}, {.host = "127.0.0.1", .port = 8101}};
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://public.test:8443/pkg.zip", true},
      {"HTTPS://PUBLIC.TEST/pkg.zip", true},
      {"https://internal.test/pkg.zip", false},
      {"https://mixed.test/pkg.zip", false},
      {"https://mapped.test/pkg.zip", false},
      {"https://unknown.test/pkg.zip", false},
      {"https://[::1]/pkg.zip", false},
      {"http://10.0.0.5/pkg.zip", false},
      {"http://100.64.1.1/pkg.zip", false},
      {"http://[::ffff:169.254.169.254]/latest", false},
      {"http://localhost/pkg.zip", false},
      {"http://db.localhost/pkg.zip", false},
      {"ftp://public.test/pkg.zip", false},
      {"https:///pkg.zip", false},
      {"not a url", false},
      // Trusted hosts pass without a lookup; a trusted loopback address only on its port.
      {"https://hub.test:9999/pkg.zip", true},
      {"http://127.0.0.1:8101/pkg.zip", true},
      {"http://127.0.0.1:8102/pkg.zip", false},
      {"http://127.0.0.1/pkg.zip", false},
  };
  for (const auto& c : cases) {
    // FakeResolve does not know hub.test, so its rows can pass only through the trusted list.
    auto check = CheckPublicDestination(c.url, trusted, &FakeResolve);
    EXPECT_EQ(check.ok(), c.ok) << c.url << (check ? "" : " " + check.error().message);
  }
  auto check = CheckPublicDestination("https://public.test:8443/x", trusted, &FakeResolve);
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->pin);  // the connection goes to what was checked
  // The pin carries the whole resolved list, in the resolver's order.
  EXPECT_EQ(check->pin->addresses, (std::vector<std::string>{"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}));
  EXPECT_EQ(check->port, 8443);
  auto hub = CheckPublicDestination("https://hub.test/x", trusted, &FakeResolve);
  ASSERT_TRUE(hub);
  // No lookup was made for a trusted host, so there is nothing to pin.
  EXPECT_FALSE(hub->pin);
}

TEST(AddressGuardTest, EveryRedirectIsCheckedAndConnectsToTheCheckedAddress) {
  testing::FakeHub origin;
  testing::FakeHub target;
  // The last colon is the one before the port; the first belongs to the scheme.
  const std::string origin_port = origin.BaseURL().substr(origin.BaseURL().rfind(':') + 1);
  const std::string target_port = target.BaseURL().substr(target.BaseURL().rfind(':') + 1);
  // Only the first server's port is trusted. The second server is therefore a loopback destination
  // that the guard has to refuse.
  const std::vector<TrustedHost> trusted = {{.host = "127.0.0.1", .port = static_cast<uint16_t>(std::stoi(origin_port))}};
  target.SetAnswer("/pkg", {.body = "package"});

  // A redirect to a name that resolves to loopback is refused; nothing reaches it.
  origin.SetAnswer("/to-internal", {.status = 302, .headers = {{"Location", "http://loopback.test:" + target_port + "/pkg"}}});
  // The starting URL is trusted, so GuardRequest succeeds and only the redirect can fail.
  ClientRequest refused = Following(origin.BaseURL() + "/to-internal");
  ASSERT_TRUE(GuardRequest(refused, trusted, &FakeResolve));
  auto res = Send(refused);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("redirect refused"), std::string::npos) << res.error().message;
  // The error alone would not show that the check came before the connection; the zero count does.
  EXPECT_EQ(target.Count("/pkg"), 0);

  // A redirect to a name checked as public connects to the checked address
  // (here a resolver that says 127.0.0.1 for a trusted test name is not
  // needed: the pin is what the client uses, so a name nobody else can
  // resolve still arrives).
  origin.SetAnswer("/to-pinned", {.status = 302, .headers = {{"Location", "http://pinned.test:" + target_port + "/pkg"}}});
  ClientRequest pinned = Following(origin.BaseURL() + "/to-pinned");
  // Set by hand instead of through GuardRequest, whose resolver does not know pinned.test. The pin
  // supplies only the address; the port still comes from the redirect URL.
  pinned.redirect_pin = [](const std::string&) -> Result<std::optional<AddressPin>> {
    return std::optional<AddressPin>(AddressPin{.host = "", .port = 0, .addresses = {"127.0.0.1"}});
  };
  auto ok = Send(pinned);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "package");
  EXPECT_EQ(target.Count("/pkg"), 1);

  // The first address is refused before any connection.
  ClientRequest first = Following("http://internal.test/pkg");
  EXPECT_FALSE(GuardRequest(first, trusted, &FakeResolve));
}

}  // namespace
}  // namespace quendal::http
