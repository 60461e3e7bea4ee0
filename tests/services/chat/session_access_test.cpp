/*
 * Checks who may send into a chat session and who may open a visitor, against a database filled by
 * the fixture. The fixture makes one owner with one site, and each test adds a stranger with a
 * second site and an administrator. The send test first stores its sessions, then calls the rule
 * and reads the row back, because a permitted send can also change the session's agent. The other
 * test covers visitor access and which user an agent's session work is counted under.
 */
#include "services/chat/session_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/db/row_reader.h"
#include "services/chat_test_env.h"

namespace quendal {
namespace {

using testing::ChatDbTest;
using testing::Now;

class SessionAccessTest : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // A return inside the base SetUp does not stop this one, so without the check the inserts
    // would run after a skip or a fatal failure.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner");
    site_ = AddSite(owner_, "sk_quendal_wwwwwwwwwwwwwwwwwwwwwwww");
  }

  // A missing id gives an empty row, which lets the missing-session cases expect agent 0 without a
  // separate branch.
  DbRow SessionRow(int64_t id) { return db_->Row("SELECT * FROM qd_sessions WHERE id = ?", {id}).value_or(DbRow{}); }

  int64_t owner_ = 0, site_ = 0;
};

// The rule every agent message obeys, case by case.
TEST_F(SessionAccessTest, AgentSendRule) {
  const int64_t admin = AddUser("admin");
  const int64_t stranger = AddUser("stranger");
  const int64_t other_site = AddSite(stranger, "sk_quendal_oooooooooooooooooooooooo");
  // This one visitor is used for sessions on both sites, so the expected results depend on the
  // session's site and not on the visitor's.
  const int64_t v = AddVisitor(site_, "v1");
  const ChatActor owner{.user_id = owner_, .administrator = false};
  const ChatActor boss{.user_id = admin, .administrator = true};
  struct Case {
    std::string what;
    ChatActor user;
    int64_t session;
    AgentSendAccess want;
    int64_t agent_after;  // the session's agent afterwards
  };
  // The sessions are inserted while this list is built, one per case, so taking the queued one
  // cannot alter another case's starting state.
  const std::vector<Case> cases = {
      {"own queued session: taken first", owner, AddSession(site_, v, SessionStatusQueued), AgentSendAccess::kAllowed,
       owner_},
      {"own active session", owner, AddSession(site_, v, SessionStatusActive, owner_), AgentSendAccess::kAllowed,
       owner_},
      {"own closed session", owner, AddSession(site_, v, SessionStatusClosed, owner_), AgentSendAccess::kAllowed,
       owner_},
      {"taken by the administrator", owner, AddSession(site_, v, SessionStatusActive, admin),
       AgentSendAccess::kNotYours, admin},
      {"closed while queued", owner, AddSession(site_, v, SessionStatusClosed, 0), AgentSendAccess::kNotYours, 0},
      {"a site of somebody else", owner, AddSession(other_site, v, SessionStatusActive, stranger),
       AgentSendAccess::kForbidden, stranger},
      {"administrator in another's session", boss, AddSession(other_site, v, SessionStatusActive, stranger),
       AgentSendAccess::kAllowed, stranger},
      {"administrator, closed while queued", boss, AddSession(site_, v, SessionStatusClosed, 0),
       AgentSendAccess::kAllowed, 0},
      {"administrator, missing session", boss, 999999, AgentSendAccess::kNotFound, 0},
      {"owner, missing session", owner, 999999, AgentSendAccess::kForbidden, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrepareAgentSend(db(), hub(), c.user, c.session, Now()), c.want) << c.what;
    // Must follow the call above: the queued case starts without the owner as agent and has to end
    // with it, while an administrator's send leaves the stranger in place.
    EXPECT_EQ(RowInt(SessionRow(c.session), "agent_id"), c.agent_after) << c.what;
  }
  // Ids below 1 are refused for both kinds of user, so the administrator's wide access does not
  // extend to them.
  EXPECT_FALSE(CanAccessSession(db(), owner, 0));
  EXPECT_FALSE(CanAccessSession(db(), boss, -1));
}

// The visitor rule follows the site's owner, as the session rule does; the
// administrator reaches every visitor, even one that cannot be read.
TEST_F(SessionAccessTest, VisitorRuleAndTheOwnerOfASession) {
  const int64_t stranger = AddUser("stranger");
  const int64_t other_site = AddSite(stranger, "sk_quendal_oooooooooooooooooooooooo");
  const int64_t mine = AddVisitor(site_, "v1");
  const int64_t theirs = AddVisitor(other_site, "v2");
  const ChatActor owner{.user_id = owner_, .administrator = false};
  const ChatActor boss{.user_id = AddUser("admin"), .administrator = true};

  EXPECT_TRUE(CanAccessVisitor(db(), owner, mine));
  EXPECT_FALSE(CanAccessVisitor(db(), owner, theirs));
  EXPECT_FALSE(CanAccessVisitor(db(), owner, 999999));
  EXPECT_TRUE(CanAccessVisitor(db(), boss, 999999));
  EXPECT_FALSE(CanAccessVisitor(db(), boss, 0));

  const int64_t session = AddSession(other_site, theirs, SessionStatusActive, stranger);
  // The session is on the stranger's site, yet the result is the caller's own id; the
  // administrator gets the stranger's id instead.
  EXPECT_EQ(AgentSessionOwner(db(), owner, session), owner_) << "a non-administrator works on its own sites";
  EXPECT_EQ(AgentSessionOwner(db(), boss, session), stranger);
}

}  // namespace
}  // namespace quendal
