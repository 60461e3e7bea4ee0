/*
 * Runs the SecurityHeaders wrapper in memory, with no server or socket. The tests wrap small
 * handlers, call the result with a hand-built Request and Response, and read the headers left on
 * the response. The wrapper sets its headers before it calls the inner handler, and the tests rely
 * on that order: values present earlier are replaced, while a value the handler sets wins.
 * Strict-Transport-Security is checked apart from the rest, since it depends on the request.
 */
#include "platform/http/security_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal::http {
namespace {

// The pieces join into one string that is compared whole, so the space that ends each of the first
// two pieces counts.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; style-src 'self' "
    "'unsafe-inline' https:; script-src 'self' 'unsafe-inline' https:; font-src 'self' data: https:; connect-src "
    "'self' https: wss: blob:; frame-src 'self' https:; frame-ancestors 'self'; base-uri 'self'; form-action 'self'";
constexpr const char* kHsts = "max-age=31536000; includeSubDomains";

// An empty forwarded_proto adds no header at all, so that case stands for a missing
// X-Forwarded-Proto, not an empty one.
Request MakeRequest(const std::string& forwarded_proto = "", bool tls = false) {
  Request req;
  req.method = "GET";
  req.path = req.raw_path = req.target = "/page";
  req.tls = tls;
  if (!forwarded_proto.empty()) req.headers.Add("X-Forwarded-Proto", forwarded_proto);
  return req;
}

// Comparing the whole list of values catches a header added twice as well as a wrong or missing
// one.
void ExpectSecurityHeaders(const Response& res) {
  EXPECT_EQ(res.headers.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(res.headers.Values("Referrer-Policy"), std::vector<std::string>{"strict-origin-when-cross-origin"});
  EXPECT_EQ(res.headers.Values("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
  EXPECT_EQ(res.headers.Values("Content-Security-Policy"), std::vector<std::string>{kPolicy});
  EXPECT_EQ(res.headers.Values("Permissions-Policy"),
            std::vector<std::string>{"camera=(), microphone=(), geolocation=()"});
}

TEST(SecurityHeadersTest, SetsTheHeadersAndRunsTheNextHandler) {
  Request* seen = nullptr;
  Handler chain = SecurityHeaders([&](Request& req, Response& res) {
    seen = &req;
    ExpectSecurityHeaders(res);  // already there when the handler runs
    res.Write("ok");
  });
  Request req = MakeRequest();
  Response res;
  chain(req, res);
  // Equal addresses show that the handler got the caller's request itself and not a copy.
  EXPECT_EQ(seen, &req);
  EXPECT_EQ(res.body, "ok");
  ExpectSecurityHeaders(res);
  EXPECT_FALSE(res.headers.Has("Strict-Transport-Security"));
}

TEST(SecurityHeadersTest, StrictTransportSecurityOnlyForHttps) {
  // The whole value must be https, in whatever letter case: a leading space, a list or a longer
  // word does not count. A TLS connection is enough by itself, even when the header says http.
  const struct {
    std::string forwarded_proto;
    bool tls;
    bool want;
  } cases[] = {
      {"", false, false},   {"http", false, false}, {"https", false, true},  {"HTTPS", false, true},
      {"HttpS", false, true}, {"", true, true},     {"http", true, true},    {" https", false, false},
      {"https,http", false, false}, {"httpss", false, false},
  };
  for (const auto& c : cases) {
    Handler chain = SecurityHeaders([](Request&, Response&) {});
    Request req = MakeRequest(c.forwarded_proto, c.tls);
    Response res;
    chain(req, res);
    EXPECT_EQ(res.headers.Has("Strict-Transport-Security"), c.want) << "'" << c.forwarded_proto << "' " << c.tls;
    if (c.want) {
      EXPECT_EQ(res.headers.Get("Strict-Transport-Security"), kHsts);
    }
  }
}

TEST(SecurityHeadersTest, ReplacesEarlierValuesAndYieldsToLaterOnes) {
  Handler chain = SecurityHeaders([](Request&, Response& res) { res.headers.Set("X-Frame-Options", "DENY"); });
  Request req = MakeRequest("https");
  Response res;
  // Two values go in and one must come out, so the wrapper has to replace the list, not append to
  // it.
  res.headers.Add("Referrer-Policy", "no-referrer");
  res.headers.Add("Referrer-Policy", "unsafe-url");
  res.headers.Add("Strict-Transport-Security", "max-age=1");
  chain(req, res);
  EXPECT_EQ(res.headers.Values("Referrer-Policy"), std::vector<std::string>{"strict-origin-when-cross-origin"});
  EXPECT_EQ(res.headers.Values("Strict-Transport-Security"), std::vector<std::string>{kHsts});
  EXPECT_EQ(res.headers.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
}

TEST(SecurityHeadersTest, ErrorsAndRedirectsCarryThem) {
  Handler not_found = SecurityHeaders([](Request&, Response& res) { NotFound(res); });
  Handler redirect = SecurityHeaders([](Request& req, Response& res) { Redirect(req, res, "/login", 302); });
  Handler failure = SecurityHeaders([](Request&, Response& res) { PlainError(res, "internal error", 500); });

  // The three chains share this request; its upper-case HTTPS is why they should send
  // Strict-Transport-Security too.
  Request req = MakeRequest("HTTPS");
  Response nf;
  not_found(req, nf);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  ExpectSecurityHeaders(nf);
  EXPECT_EQ(nf.headers.Get("Strict-Transport-Security"), kHsts);

  Response rd;
  redirect(req, rd);
  EXPECT_EQ(rd.status, 302);
  EXPECT_EQ(rd.headers.Get("Location"), "/login");
  ExpectSecurityHeaders(rd);
  EXPECT_EQ(rd.headers.Get("Strict-Transport-Security"), kHsts);

  Response err;
  failure(req, err);
  EXPECT_EQ(err.status, 500);
  ExpectSecurityHeaders(err);
}

}  // namespace
}  // namespace quendal::http
