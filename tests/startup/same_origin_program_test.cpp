// The program's request chain refuses the consoles' writes from another
// origin before they reach a handler, and leaves the widget's API alone.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/raw_http.h"
#include "support/test_db.h"

namespace quendal {
namespace {

using testing::Fetch;

TEST(SameOriginProgram, ACrossOriginWriteOfAConsoleIsRefusedAndChangesNothing) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;
  const std::string token = "same-origin-login";
  // The user is really logged in, so the refusals below cannot be put down to a missing login.
  auto id = testing::AddLoggedInUser(*db, "origin_owner", "origin_owner@example.com", "", token);
  ASSERT_TRUE(id.ok()) << id.error().message;
  const std::string cookie = testing::LoginCookie(token, *id, "origin_owner");

  testing::InstalledProgram program("quendal-same-origin", tdb->settings());
  ASSERT_TRUE(program.StartServing()) << program.log();
  const std::string own = program.base();
  const std::string host = "127.0.0.1:" + std::to_string(program.port());  // as a browser sends it
  // An origin is scheme, host and port together, so the next port alone makes a foreign one: a
  // program on 8020 is sent an Origin ending in 8021. Nothing has to listen there, as it is only
  // header text.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(program.port() + 1);
  // Counts this user's stored replies straight from the database. A failed query gives -1, which
  // matches neither the 0 nor the 1 expected below, so an error cannot pass for an empty table.
  auto replies = [&] {
    auto n = db->GetOnePrepared("SELECT COUNT(*) FROM qd_canned_replies WHERE user_id = ?", {*id});
    return n.ok() && n->has_value() ? ValueInt(**n) : -1;
  };
  const std::string reply = R"({"title":"Hello","content":"Welcome to the shop"})";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Each case carries a single telling header, so each signal has to be enough for a refusal by
  // itself. The second has no Origin at all, which leaves Sec-Fetch-Site to decide.
  const std::vector<Case> refused = {
      {"another port of the same host", {{"Origin", other_port}}, 403},
      {"a sibling site without Origin", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The case is const, so its headers are copied before the ones common to all requests are
    // added.
    auto headers = c.headers;
    headers.emplace_back("Host", host);
    headers.emplace_back("Cookie", cookie);
    headers.emplace_back("Content-Type", "application/json");
    auto res = Fetch(program.port(), "POST", "/api/user/canned", headers, reply);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // The status alone would not show that the handler was never reached; the unchanged count
    // does, and it is checked after every case.
    EXPECT_EQ(replies(), 0);
  }
  // The page form of the password change is refused the same way.
  auto password = Fetch(program.port(), "POST", "/user/password",
                        {{"Host", host}, {"Cookie", cookie}, {"Origin", other_port},
                         {"Content-Type", "application/x-www-form-urlencoded"}},
                        "old_password=x&new_password=new-secret-1&new_password2=new-secret-1");
  ASSERT_TRUE(password);
  // A form body gets the same 403 as the JSON calls, so the check does not depend on the content
  // type.
  EXPECT_EQ(password->status, 403);

  // From the server's own pages the same write goes through.
  auto saved = Fetch(program.port(), "POST", "/api/user/canned",
                     {{"Host", host}, {"Cookie", cookie}, {"Origin", own}, {"Content-Type", "application/json"}},
                     reply);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  // Apart from Origin this request equals the first refused case, which pins the refusal on that
  // header. The count of exactly 1 also confirms that none of the earlier attempts was stored.
  EXPECT_EQ(replies(), 1) << saved->body;

  // The widget's API is cross-origin by design: its own rules answer.
  auto widget = Fetch(program.port(), "POST", "/api/widget/init",
                      {{"Origin", "https://shop.example"}, {"Content-Type", "application/json"}},
                      R"({"site_key":"no-such-site"})");
  ASSERT_TRUE(widget);
  // The 404 answers the unknown site key; a 403 would mean that the origin check had stopped the
  // request first.
  EXPECT_EQ(widget->status, 404) << widget->body;
}

}  // namespace
}  // namespace quendal
