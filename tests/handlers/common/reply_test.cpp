/*
 * Pins the exact status, body bytes and headers written by the JSON reply helpers, and checks the
 * request helpers beside them: AJAX detection, whole-number parsing, client address lookup and
 * redirect filtering. Most tests walk a table, build a fresh request or response for each row and
 * compare it with the wanted value, so one failing row does not hide the rest. The client address
 * test also changes the process-wide proxy list, so it has to leave an empty list behind or later
 * tests in the same process would see its setting.
 */
#include "handlers/common/reply.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/test_helpers.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

// ---- Envelopes ----

TEST(ReplyEnvelopes, ExactBytesStatusAndContentType) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; each row must
    // carry its own inputs.
    void (*write)(http::Response&);
    int status;
    const char* body;
  };
  // Some rows differ on purpose. Null data becomes {} in JSONPayload but stays null in WriteOK. A
  // blank unauthorized message falls back to a message key, while " log in " is sent with its
  // spaces, so trimming only decides whether the text is blank. Keys sort by byte value, which
  // puts "Z" before "items", and each body ends in a newline.
  const Case cases[] = {
      {"jsonMsg", [](http::Response& w) { JSONMsg(w, 403, false, "x"); }, 403,
       "{\"message\":\"x\",\"success\":false}\n"},
      {"jsonMsg escapes tags", [](http::Response& w) { JSONMsg(w, 200, true, "<b>hi</b> & /"); }, 200,
       "{\"message\":\"\\u003cb\\u003ehi\\u003c/b\\u003e \\u0026 /\",\"success\":true}\n"},
      {"jsonPayload without data", [](http::Response& w) { JSONPayload(w, true); }, 200,
       "{\"data\":{},\"success\":true}\n"},
      {"jsonPayload null data", [](http::Response& w) { JSONPayload(w, false, nullptr); }, 200,
       "{\"data\":{},\"success\":false}\n"},
      {"jsonPayload sorts keys",
       [](http::Response& w) { JSONPayload(w, true, {{"total", 2}, {"items", {1, 2}}, {"Z", "z"}}); }, 200,
       "{\"data\":{\"Z\":\"z\",\"items\":[1,2],\"total\":2},\"success\":true}\n"},
      {"unauthorized blank", [](http::Response& w) { JSONPayloadUnauthorized(w, " \t "); }, 401,
       "{\"message\":\"handlers.http.unauthorized\",\"success\":false}\n"},
      {"unauthorized untrimmed", [](http::Response& w) { JSONPayloadUnauthorized(w, " log in "); }, 401,
       "{\"message\":\" log in \",\"success\":false}\n"},
      {"writeOK", [](http::Response& w) { WriteOK(w, {{"url", "/a.png"}}, "ok"); }, 200,
       "{\"data\":{\"url\":\"/a.png\"},\"message\":\"ok\",\"success\":true}\n"},
      {"writeOK absent data", [](http::Response& w) { WriteOK(w, nullptr, ""); }, 200,
       "{\"data\":null,\"message\":\"\",\"success\":true}\n"},
      {"writeErr", [](http::Response& w) { WriteErr(w, 429, 429, "slow down"); }, 429,
       "{\"error_code\":429,\"message\":\"slow down\",\"success\":false}\n"},
      {"jsonWriteErrData", [](http::Response& w) { JSONWriteErrData(w, 409, "exists", {{"version", "1"}}); },
       409, "{\"data\":{\"version\":\"1\"},\"error_code\":409,\"message\":\"exists\",\"success\":false}\n"},
      {"writeLoginJSON with redirect", [](http::Response& w) { WriteLoginJSON(w, true, "", " /user "); }, 200,
       "{\"message\":\"\",\"redirect\":\" /user \",\"success\":true}\n"},
      {"writeLoginJSON blank redirect", [](http::Response& w) { WriteLoginJSON(w, false, "bad", "  "); }, 200,
       "{\"message\":\"bad\",\"success\":false}\n"},
      {"writeJSON", [](http::Response& w) { WriteJSON(w, 202, {{"b", 1}, {"a", "<"}}); }, 202,
       "{\"a\":\"\\u003c\",\"b\":1}\n"},
      {"writeJSON scalar", [](http::Response& w) { WriteJSON(w, 200, 5); }, 200, "5\n"},
  };
  for (const Case& c : cases) {
    http::Response w;
    // Set beforehand so that the helper has to replace an existing type; adding a second value
    // would fail the one-element comparison below.
    w.headers.Set("Content-Type", "text/html");
    c.write(w);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.headers.Values("Content-Type"), std::vector<std::string>{kJson}) << c.name;
    EXPECT_EQ(w.headers.All().size(), 1u) << c.name;  // no other header
  }
}

// Sorting applies to the envelope and to the first level of JSONPayload's data, but a record
// inside keeps its insertion order. That is why has_more, added last, comes out before messages,
// while id still precedes session_id and content.
TEST(ReplyEnvelopes, OrderedDataKeepsRecordOrderUnderSortedMapKeys) {
  nlohmann::ordered_json message;
  message["id"] = 3;
  message["session_id"] = 9;
  message["content"] = "hi";
  nlohmann::ordered_json data;
  data["messages"] = nlohmann::ordered_json::array({message});
  data["has_more"] = false;

  http::Response w;
  JSONPayload(w, true, data);
  EXPECT_EQ(w.body,
            "{\"data\":{\"has_more\":false,\"messages\":[{\"id\":3,\"session_id\":9,\"content\":\"hi\"}]},"
            "\"success\":true}\n");

  // A record passed as the whole body keeps its order too; sorted keys would have put content
  // first.
  http::Response w2;
  WriteJSON(w2, 200, message);
  EXPECT_EQ(w2.body, "{\"id\":3,\"session_id\":9,\"content\":\"hi\"}\n");

  http::Response w3;
  WriteOK(w3, message, "m");
  EXPECT_EQ(w3.body, "{\"data\":{\"id\":3,\"session_id\":9,\"content\":\"hi\"},\"message\":\"m\",\"success\":true}\n");
}

// The byte FF can't occur in UTF-8. It must come out as U+FFFD, the bytes EF BF BD, because the
// JSON library's default dump throws on such input and no reply would be written.
TEST(ReplyEnvelopes, InvalidUtf8InMessageIsReplaced) {
  http::Response w;
  JSONMsg(w, 400, false, "bad\xFF");
  EXPECT_EQ(w.body, "{\"message\":\"bad\xEF\xBF\xBD\",\"success\":false}\n");
}

// ---- IsAjaxRequest ----

TEST(AdminIsAjax, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string form_body;
    bool want;
  };
  // Both signals are matched exactly: the header value is case-sensitive, and _ajax must decode to
  // "1", so "1%20", which is "1" plus a space, does not count. For Accept it is enough that JSON
  // appears somewhere in the list, even after HTML and with a lower q value.
  const std::vector<Case> cases = {
      {"plain page request", {}, "", "", false},
      {"X-Requested-With exact", {{"X-Requested-With", "XMLHttpRequest"}}, "", "", true},
      {"X-Requested-With lower case", {{"X-Requested-With", "xmlhttprequest"}}, "", "", false},
      {"_ajax=1 in query", {}, "_ajax=1", "", true},
      {"_ajax=1 in form body", {}, "", "_ajax=1", true},
      {"_ajax other value", {}, "_ajax=true", "", false},
      {"_ajax with blank", {}, "_ajax=1%20", "", false},
      {"Accept lists html then json", {{"Accept", "text/html, application/json;q=0.9"}}, "", "", true},
      {"Accept html only", {{"Accept", "text/html,*/*"}}, "", "", false},
  };
  for (const Case& c : cases) {
    http::Request r;
    // The presence of a form body picks the method, so a row states only its body and the matching
    // POST and media type follow from it.
    r.method = c.form_body.empty() ? "GET" : "POST";
    r.raw_query = c.query;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    if (!c.form_body.empty()) {
      r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
      r.body = c.form_body;
    }
    EXPECT_EQ(IsAjaxRequest(r), c.want) << c.name;
  }
}

// ---- ParseWholeInt ----

TEST(ParseWholeInt, TakesOnlyAWholeNumber) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Text that is not entirely a number gives 0, which a caller can't tell from a real "0". Numbers
  // out of range clamp instead: twenty nines exceed 9223372036854775807 and give the maximum. A
  // leading plus is accepted, but a space on either side is not.
  const Case cases[] = {
      {"42", 42},   {"+7", 7},   {"-3", -3},   {"0", 0},  {"", 0},        {"-", 0},
      {"12abc", 0}, {"1.5", 0},  {" 5", 0},    {"5 ", 0}, {"0x10", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWholeInt(c.text), c.want) << c.text;
}

// ---- GetClientIP ----

TEST(GetClientIP, UsesTheProcessWideTrustedProxies) {
  http::Request r;
  r.remote_addr = "10.0.0.5:443";
  r.headers.Add("X-Forwarded-For", "6.6.6.6, 198.51.100.4");

  EXPECT_EQ(GetClientIP(r), "10.0.0.5");  // nothing trusted by default

  Result<http::TrustedProxies> proxies = http::TrustedProxies::Parse({"10.0.0.0/8"});
  ASSERT_TRUE(proxies.ok());
  SetTrustedProxies(std::move(proxies).value());
  EXPECT_EQ(GetClientIP(r), "198.51.100.4");

  // Readers and a writer at once (meaningful under the thread sanitizer).
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 200; ++i) {
        const std::string ip = GetClientIP(r);
        // Either answer is right, depending on whether the loop below has already emptied the
        // list; anything else would mean a reader saw a half-changed list.
        EXPECT_TRUE(ip == "198.51.100.4" || ip == "10.0.0.5") << ip;
      }
    });
  }
  for (int i = 0; i < 50; ++i) SetTrustedProxies(http::TrustedProxies());
  // The threads hold a reference to r, and destroying a joinable thread terminates the process, so
  // they are joined before the test goes on.
  for (auto& th : threads) th.join();

  SetTrustedProxies(http::TrustedProxies());
  EXPECT_EQ(GetClientIP(r), "10.0.0.5");
}

// ---- SafeRedirect ----

TEST(SafeRedirect, Cases) {
  struct Case {
    std::string target;
    std::string want;
  };
  // A refused target gives an empty string. Outer white space is trimmed first, so a trailing
  // newline passes while one inside the path is refused. Browsers read a backslash as a slash, so
  // "/\" at the start is refused just like "//". Bytes above 7F are judged as decoded characters:
  // C2 85 is a control and is refused, C3 A9 is a letter and passes.
  const std::vector<Case> cases = {
      {"/user/sites", "/user/sites"},
      {"  /user?x=1#y \n", "/user?x=1#y"},
      {"/", "/"},
      {"", ""},
      {"   ", ""},
      {"//evil.example/x", ""},
      {"/\\evil.example", ""},
      {"https://evil.example/", ""},
      {"javascript:alert(1)", ""},
      {"user/sites", ""},
      {"\\/evil.example", ""},
      {"/a\nb", ""},
      {"/a\tb", ""},
      {"/a\x7f", ""},
      {"/a\xC2\x85" "b", ""},  // C1 control (NEL) inside
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/a/\\b", "/a/\\b"},  // only the second character is checked
  };
  for (const Case& c : cases) EXPECT_EQ(SafeRedirect(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace quendal
