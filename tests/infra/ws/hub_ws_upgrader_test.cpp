/*
 * Builds GET requests that differ only in Host and Origin and checks which of them the agent
 * socket's origin test lets through, while the visitor socket's test must accept them all. For
 * agents the origin's host and port have to equal the Host header, with letter case, user info and
 * the choice of http or https left out of account.
 */
#include "infra/ws/ws_upgrader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quendal {
namespace {

// nullopt leaves the header out altogether, which is not the same as an Origin that is present but
// empty: agents are let in for the first and refused for the second.
http::Request WithOrigin(const std::string& host, std::optional<std::string> origin) {
  http::Request req;
  req.method = "GET";
  req.headers.Set("Host", host);
  if (origin) req.headers.Set("Origin", *origin);
  return req;
}

TEST(HubUpgrader, AgentSocketAcceptsOnlyItsOwnOrigin) {
  struct Case {
    const char* host;
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {"chat.example.com", std::nullopt, true},
      {"chat.example.com", "https://chat.example.com", true},
      {"chat.example.com", "http://chat.example.com/", true},
      {"Chat.Example.COM", "https://chat.EXAMPLE.com", true},
      {"chat.example.com:8443", "https://chat.example.com:8443", true},
      {"chat.example.com", "https://user@chat.example.com", true},
      {"chat.example.com", "https://chat.example.com:8443", false},
      {"chat.example.com:8443", "https://chat.example.com", false},
      {"chat.example.com", "https://evil.example.net", false},
      {"chat.example.com", "https://chat.example.com.evil.net", false},
      {"chat.example.com", "https://chat.example.com@evil.net", false},
      {"chat.example.com", "null", false},
      {"chat.example.com", "", false},
      {"chat.example.com", "chat.example.com", false},
      {"chat.example.com", "://chat.example.com", false},
      {"chat.example.com", "1http://chat.example.com", false},
      {"", "https://", false},
  };
  for (const Case& c : cases) {
    const http::Request req = WithOrigin(c.host, c.origin);
    EXPECT_EQ(WSUpgrader::AgentOriginAllowed(req), c.allowed) << c.host << " / " << c.origin.value_or("(none)");
    EXPECT_TRUE(WSUpgrader::VisitorOriginAllowed(req)) << "the widget socket takes any origin";
  }
}

}  // namespace
}  // namespace quendal
