// The owner's session list, session page and visitor list behind the real
// login and the shipped templates.
#include "handlers/owner/user_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/agent_test_env.h"
#include "services/chat/chat_messages.h"
#include "services/common/opaque_ref.h"
#include "services/pages/templates.h"
#include "support/raw_http.h"

namespace quendal {
namespace {

using testing::En;
using testing::RepoRoot;

constexpr const char* kKeyA = "sk_quendal_ownerlistaaaaaaaaaaaaaaaa";
constexpr const char* kKeyB = "sk_quendal_ownerlistbbbbbbbbbbbbbbbb";

// Sets up one visitor with an open session for the first owner and the same for the second, whose
// rows serve as the foreign ones that must not appear or open.
class UserSessionsPageTest : public testing::AgentRoutesTest {
 protected:
  void SetUp() override {
    AgentRoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The pages are rendered from the templates in the repository, so their markup and texts are
    // part of what is tested.
    SetTemplateDir((RepoRoot() / "template/default").string());
    ASSERT_TRUE(RegisterUserSessionRoutes(router_).ok());
    AddTwoOwnersAndAdmin(kKeyA, kKeyB);
    owner_cookies_ = Login(owner_, "owner_a");
    admin_cookies_ = Login(admin_, "root");
    visitor_ = AddVisitor(site_, "token-of-ann");
    Set("qd_visitors", visitor_, "name = 'Ann Lee', referrer = 'https://search.example/?q=shoes'");
    session_ = AddSession(site_, visitor_, 1);
    other_session_ = AddSession(other_site_, AddVisitor(other_site_, "token-of-bob"), 1);
  }
  // The template directory is set through a free function and not held by the fixture, so it is
  // reset here. GoogleTest calls this even when SetUp stopped early.
  void TearDown() override {
    ResetTemplatesForTesting();
    AgentRoutesTest::TearDown();
  }

  // On failure this returns an empty string, but the EXPECT has already marked the test as failed.
  static std::string Ref(int64_t id) {
    Result<std::string> ref = EncodeSessionRef(id);
    EXPECT_TRUE(ref.ok());
    return ref.ok() ? *ref : std::string();
  }

  std::string owner_cookies_, admin_cookies_;
  int64_t visitor_ = 0, session_ = 0, other_session_ = 0;
};

TEST_F(UserSessionsPageTest, EveryPageNeedsALogin) {
  for (const std::string& target :
       std::vector<std::string>{"/user/sessions", "/user/visitors", "/user/sessions/" + Ref(session_)}) {
    const http::Response w = Call("GET", target);
    EXPECT_EQ(w.status, 302) << target;
    // A result of 0 from rfind with start position 0 means the header begins with this text; what
    // follows the equals sign is left open.
    EXPECT_EQ(w.headers.Get("Location").rfind("/login?redirect=", 0), 0u) << target;
  }
}

TEST_F(UserSessionsPageTest, ListsRenderTheOwnersRowsWithTheirMenuEntry) {
  // Covers filters that cannot be read and the id of another owner's site. These are ignored
  // rather than refused, so the owner's own visitor must still be listed.
  const struct {
    std::string target;
    std::string title_key;
    std::string nav;
  } pages[] = {
      {"/user/sessions", "handlers.page.user_sessions", "/user/sessions"},
      {"/user/sessions?status=x&site_id=abc", "handlers.page.user_sessions", "/user/sessions"},
      {"/user/sessions?site_id=" + std::to_string(other_site_), "handlers.page.user_sessions", "/user/sessions"},
      {"/user/visitors", "handlers.page.user_visitors", "/user/visitors"},
      {"/user/visitors?site_id=" + std::to_string(other_site_), "handlers.page.user_visitors", "/user/visitors"},
  };
  for (const auto& p : pages) {
    const http::Response w = Call("GET", p.target, owner_cookies_);
    ASSERT_EQ(w.status, 200) << p.target << "\n" << w.body;
    EXPECT_NE(w.body.find("<title>" + En(p.title_key)), std::string::npos) << p.target;
    EXPECT_NE(w.body.find("href=\"" + p.nav + "\" aria-current=\"page\""), std::string::npos) << p.target;
    EXPECT_NE(w.body.find("Ann Lee"), std::string::npos) << p.target << ": bad or foreign filters show every site";
    // Both visitor tokens begin with this text, so one search covers the owner's visitor and the
    // foreign one.
    EXPECT_EQ(w.body.find("token-of-"), std::string::npos) << p.target << ": no visitor token on the page";
    EXPECT_EQ(w.body.find("secret-of-"), std::string::npos) << p.target;
    // A text without a translation would appear as its key, which starts with the page's prefix.
    EXPECT_EQ(w.body.find("user_sessions."), std::string::npos) << p.target << ": untranslated key";
    EXPECT_EQ(w.body.find("user_visitors."), std::string::npos) << p.target << ": untranslated key";
  }
  const http::Response list = Call("GET", "/user/sessions", owner_cookies_);
  EXPECT_NE(list.body.find("href=\"/user/sessions/" + Ref(session_) + "\""), std::string::npos)
      << "a row opens the session's page";
  // The row carries two identifiers: the link to the page uses the encoded reference, the chat
  // dialog the plain id.
  EXPECT_NE(list.body.find("data-qd-chat-session=\"" + std::to_string(session_) + "\""), std::string::npos)
      << "a row opens the chat dialog";
  EXPECT_EQ(list.body.find("data-qd-chat-session=\"" + std::to_string(other_session_) + "\""), std::string::npos);
}

TEST_F(UserSessionsPageTest, EmptyListsSayWhatToDoNext) {
  // A new account has no site, so its empty list has to suggest adding one; the owner further down
  // has a site and gets a different hint.
  const int64_t fresh = AddUser("fresh");
  const std::string cookies = Login(fresh, "fresh");
  http::Response w = Call("GET", "/user/sessions", cookies);
  ASSERT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("id=\"qdSessionsEmpty\""), std::string::npos);
  EXPECT_NE(w.body.find("href=\"/user/sites?action=add\""), std::string::npos) << "no site yet: add one";
  w = Call("GET", "/user/visitors", cookies);
  EXPECT_NE(w.body.find("id=\"qdVisitorsEmpty\""), std::string::npos);
  // A filter that finds nothing offers the whole list back.
  w = Call("GET", "/user/sessions?status=2", owner_cookies_);
  EXPECT_NE(w.body.find("id=\"qdSessionsEmpty\""), std::string::npos);
  // The closing bracket matters: the menu entry for this page has aria-current after its address,
  // so it cannot satisfy the search by itself.
  EXPECT_NE(w.body.find("href=\"/user/sessions\">"), std::string::npos);
}

TEST_F(UserSessionsPageTest, SessionPageShowsTheNamedVisitorAndTheVisitorsReferrer) {
  // The two referrers have different hosts, so finding one and missing the other shows which was
  // used.
  Set("qd_sessions", session_, "referrer = 'https://session-referrer.example/'");
  ASSERT_TRUE(InsertMessageTyped(db(), session_, 1, visitor_, "text", "Where is my parcel?", testing::Now()).ok());
  const http::Response w = Call("GET", "/user/sessions/" + Ref(session_), owner_cookies_);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("<title>" + En("handlers.page.user_session_detail")), std::string::npos);
  EXPECT_NE(w.body.find("data-qd-fact=\"name\">Ann Lee<"), std::string::npos) << "the visitor's name, not a number";
  EXPECT_NE(w.body.find("https://search.example/?q=shoes"), std::string::npos);
  EXPECT_EQ(w.body.find("session-referrer.example"), std::string::npos) << "the visitor's referrer replaces it";
  EXPECT_NE(w.body.find("Where is my parcel?"), std::string::npos);
  EXPECT_EQ(w.body.find("token-of-ann"), std::string::npos);
  EXPECT_EQ(w.body.find("session_detail."), std::string::npos) << "untranslated key";
}

TEST_F(UserSessionsPageTest, ABadOrForeignReferenceIsThePlain404EvenForTheAdministrator) {
  // The administrator gets no exception on this page, unlike in the chat endpoints: even a valid
  // reference to the first owner's session is refused. The plain number of the owner's own session
  // is refused as well, since only the encoded form is accepted.
  const struct {
    std::string ref;
    // Points at the fixture's cookie strings, which outlive the table.
    const std::string* cookies;
  } cases[] = {
      {Ref(other_session_), &owner_cookies_},
      {Ref(other_session_), &admin_cookies_},
      {Ref(session_), &admin_cookies_},
      {"not-a-reference", &owner_cookies_},
      {Ref(999999), &owner_cookies_},
      {std::to_string(session_), &owner_cookies_},
  };
  for (const auto& c : cases) {
    const http::Response w = Call("GET", "/user/sessions/" + c.ref, *c.cookies);
    EXPECT_EQ(w.status, 404) << c.ref;
    // The body is the same for malformed, missing and foreign references, so the answer does not
    // tell them apart.
    EXPECT_EQ(w.body, "404 page not found\n") << c.ref;
  }
}

}  // namespace
}  // namespace quendal
