/*
 * Checks the hub that groups visitor and agent connections into rooms by session id and queues
 * broadcast frames for them. Clients are built by a factory, enter the hub through Register,
 * change rooms through the join calls and leave for good through Unregister, which also closes
 * their queue. The tests play the writer's part themselves by popping the queues. Everything runs
 * on the test's own thread, so a broadcast's frames are already queued when the call returns and
 * exact frame lists can be compared.
 */
#include "infra/ws/hub.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/ws/ws_envelope.h"

namespace quendal {
namespace {

using Pop = SendQueue::Pop;

// Pops until no frame is left, so a second call sees only what was pushed in between. The final
// result, handed out through `last`, tells an open queue (kEmpty) from one that was closed and is
// now used up (kClosed).
std::vector<std::string> Drain(WSClient& c, Pop* last = nullptr) {
  std::vector<std::string> out;
  std::string frame;
  Pop r;
  while ((r = c.send.TryPop(frame)) == Pop::kFrame) out.push_back(frame);
  if (last != nullptr) *last = r;
  return out;
}

using Frames = std::vector<std::string>;

class HubTest : public ::testing::Test {
 protected:
  // A visitor carries its session from construction, so Register alone puts it in the room;
  // session 0 leaves it in none.
  std::shared_ptr<WSClient> Visitor(int64_t site, int64_t visitor, int64_t session) {
    auto c = WSClient::NewVisitor(nullptr, site, visitor, session);
    hub.Register(c);
    return c;
  }
  // An agent is created without a room, so entering one takes a separate JoinSession after
  // Register.
  std::shared_ptr<WSClient> Agent(int64_t user, int64_t session = 0) {
    auto c = WSClient::NewAgent(nullptr, user);
    hub.Register(c);
    if (session > 0) hub.JoinSession(c, session);
    return c;
  }

  // GoogleTest builds a new fixture for each test, so counts start from zero here, unlike with the
  // shared WSHub().
  Hub hub;
};

TEST_F(HubTest, ClientsStartWhereTheirRoleSays) {
  auto v = WSClient::NewVisitor(nullptr, 1, 10, 5);
  EXPECT_EQ(RoleName(v->role), "visitor");
  EXPECT_EQ(v->send.capacity(), kVisitorSendFrames);
  EXPECT_EQ(v->user_id, 0);
  auto a = WSClient::NewAgent(nullptr, 7);
  EXPECT_EQ(RoleName(a->role), "agent");
  EXPECT_EQ(a->send.capacity(), kAgentSendFrames);
  EXPECT_EQ(a->visitor_id, 0);
  EXPECT_EQ(a->site_id, 0);

  // The client already carries session 5, but SessionOf reports the hub's own membership, which
  // begins with Register.
  EXPECT_EQ(hub.SessionOf(*v), 0) << "not registered yet";
  hub.Register(v);
  hub.Register(a);
  hub.Register(v);  // twice: no second entry
  EXPECT_EQ(hub.ConnectionCount(), 2u);
  EXPECT_EQ(hub.SessionOf(*v), 5);
  EXPECT_EQ(hub.RoomSize(5), 1u);
  EXPECT_EQ(hub.SessionOf(*a), 0);
  EXPECT_EQ(hub.RoomCount(), 1u);

  auto roomless = Visitor(1, 11, 0);
  EXPECT_EQ(hub.SessionOf(*roomless), 0);
  EXPECT_EQ(hub.RoomCount(), 1u);
  hub.Register(nullptr);
  EXPECT_EQ(hub.ConnectionCount(), 3u);
}

TEST_F(HubTest, BroadcastsReachTheRoomAndTheAgentsOnly) {
  auto in_room = Visitor(1, 10, 5);
  auto elsewhere = Visitor(1, 11, 6);
  auto watching = Agent(7, 5);
  auto idle_agent = Agent(8);

  hub.BroadcastSession(5, "room5");
  hub.BroadcastAgents("agents");
  EXPECT_EQ(Drain(*in_room), Frames{"room5"});
  EXPECT_EQ(Drain(*elsewhere), Frames{});
  // This agent is reached by both broadcasts, and its frames keep the order of the calls.
  EXPECT_EQ(Drain(*watching), (Frames{"room5", "agents"}));
  EXPECT_EQ(Drain(*idle_agent), Frames{"agents"});
}

TEST_F(HubTest, BroadcastToARoomlessSessionReachesNobody) {
  auto v = Visitor(1, 10, 5);
  auto a = Agent(7, 5);
  // Session 6 has no room, while 0 and -5 can never name one; all three must pass without touching
  // the members of room 5.
  for (int64_t session : {6, 0, -5}) hub.BroadcastSession(session, "lost");
  EXPECT_EQ(Drain(*v), Frames{});
  EXPECT_EQ(Drain(*a), Frames{});

  Hub empty;
  empty.BroadcastAgents("nobody");  // no agents: nothing happens
  empty.BroadcastSession(5, "nobody");
  EXPECT_EQ(empty.RoomCount(), 0u);
}

TEST_F(HubTest, AFullQueueLosesFramesForThatConnectionOnly) {
  auto v = Visitor(1, 10, 9);
  auto a1 = Agent(7, 9);
  auto a2 = Agent(8, 9);
  // Fills the visitor's queue to the brim with m0 to m31, so the two frames that follow fit only
  // in the agents' larger queues.
  for (std::size_t i = 0; i < kVisitorSendFrames; ++i) hub.BroadcastSession(9, "m" + std::to_string(i));
  hub.BroadcastSession(9, "message.new late");
  hub.BroadcastSession(9, "message.new later");

  const Frames got = Drain(*v);
  ASSERT_EQ(got.size(), kVisitorSendFrames);
  EXPECT_EQ(got.front(), "m0");
  // The newest frames are the ones lost: a full queue refuses a push and does not evict what
  // already waits.
  EXPECT_EQ(got.back(), "m31");
  for (const auto& agent : {a1, a2}) {
    const Frames f = Drain(*agent);
    ASSERT_EQ(f.size(), kVisitorSendFrames + 2);
    EXPECT_EQ(f.back(), "message.new later");
  }
  EXPECT_EQ(hub.RoomSize(9), 3u) << "a full queue keeps the connection registered";

  // An agent's queue holds 64 frames.
  for (std::size_t i = 0; i < kAgentSendFrames + 5; ++i) hub.BroadcastAgents("s");
  // The loop above emptied this queue, so of the 69 frames just sent exactly 64 fit.
  EXPECT_EQ(Drain(*a1).size(), kAgentSendFrames);
}

TEST_F(HubTest, UnregisterHappensOnceAndLetsTheWriterDrain) {
  auto v = Visitor(1, 10, 5);
  auto a = Agent(7, 5);
  hub.BroadcastSession(5, "before");

  auto closes = std::make_shared<int>(0);
  std::string frame;
  ASSERT_EQ(v->send.TryPop(frame), Pop::kFrame);  // the writer took "before"...
  ASSERT_EQ(v->send.TryPop(frame), Pop::kEmpty);  // ...and waits
  // The empty pop above has to come first: a hook set while work is waiting fires at once, and the
  // count would then not show what Unregister did.
  v->send.SetWakeup([closes] { ++*closes; });

  hub.Unregister(v);
  EXPECT_EQ(*closes, 1) << "closing wakes the waiting writer";
  EXPECT_EQ(v->send.TryPop(frame), Pop::kClosed);
  hub.Unregister(v);
  hub.Unregister(nullptr);
  // Still 1, because the second Unregister of the same client and the one with null do nothing.
  EXPECT_EQ(*closes, 1);
  EXPECT_EQ(hub.ConnectionCount(), 1u);
  EXPECT_EQ(hub.RoomSize(5), 1u);
  EXPECT_EQ(hub.SessionOf(*v), 0);

  // Frames queued before unregistration still reach the writer, then it ends.
  hub.Unregister(a);
  Pop last;
  EXPECT_EQ(Drain(*a, &last), Frames{"before"});
  EXPECT_EQ(last, Pop::kClosed);
  EXPECT_EQ(hub.RoomCount(), 0u) << "the last member took the room with it";
  EXPECT_EQ(hub.ConnectionCount(), 0u);
}

TEST_F(HubTest, AnUnregisteredClientStaysOut) {
  auto v = Visitor(1, 10, 5);
  auto other = Visitor(1, 11, 5);
  hub.Unregister(v);
  ASSERT_TRUE(v->send.closed());

  // Tries each way back in: a join by connection, a join by site and visitor, and a fresh
  // registration. None may take effect or leave a room behind.
  hub.JoinSession(v, 6);
  hub.JoinVisitorSession(1, 10, 7);
  hub.Register(v);
  EXPECT_EQ(hub.ConnectionCount(), 1u);
  EXPECT_EQ(hub.RoomSize(5), 1u);
  EXPECT_EQ(hub.RoomSize(6), 0u);
  EXPECT_EQ(hub.RoomSize(7), 0u);
  EXPECT_EQ(hub.SessionOf(*v), 0);

  for (int64_t session : {5, 6, 7}) hub.BroadcastSession(session, "after");
  std::string frame;
  EXPECT_EQ(v->send.TryPop(frame), Pop::kClosed);
  EXPECT_EQ(Drain(*other), Frames{"after"});

  // Unregistered before it was ever registered: never registered later.
  auto early = WSClient::NewAgent(nullptr, 9);
  // Closes the queue even though the hub never held this client, and the Register that follows is
  // then refused.
  hub.Unregister(early);
  hub.Register(early);
  EXPECT_FALSE(hub.IsAgentOnline(9));
  EXPECT_TRUE(early->send.closed());
}

TEST_F(HubTest, JoinSessionMovesOneConnection) {
  auto v = Visitor(1, 10, 5);
  auto a = Agent(7, 5);
  ASSERT_EQ(hub.RoomSize(5), 2u);

  hub.JoinSession(a, 5);  // already there
  EXPECT_EQ(hub.RoomSize(5), 2u);

  // A connection is in one room at a time, so joining room 6 also takes it out of room 5, which
  // drops from 2 members to 1.
  hub.JoinSession(a, 6);
  EXPECT_EQ(hub.SessionOf(*a), 6);
  EXPECT_EQ(hub.RoomSize(5), 1u);
  EXPECT_EQ(hub.RoomSize(6), 1u);

  hub.JoinSession(a, 0);
  EXPECT_EQ(hub.SessionOf(*a), 0);
  EXPECT_EQ(hub.RoomSize(6), 0u);
  EXPECT_EQ(hub.RoomCount(), 1u) << "room 6 lost its last member";

  hub.JoinSession(v, -3);  // below 0 counts as no room
  EXPECT_EQ(hub.SessionOf(*v), 0);
  EXPECT_EQ(hub.RoomCount(), 0u);

  hub.BroadcastSession(5, "x");
  hub.BroadcastSession(6, "x");
  EXPECT_EQ(Drain(*v), Frames{});
  EXPECT_EQ(Drain(*a), Frames{});
  hub.JoinSession(nullptr, 5);
  EXPECT_EQ(hub.RoomCount(), 0u);
}

// Tabs are picked by role and by the pair of site and visitor id together; sharing just one of the
// two ids is not enough.
TEST_F(HubTest, JoinVisitorSessionMovesEveryTabOfOneVisitor) {
  auto tab1 = Visitor(1, 10, 5);
  auto tab2 = Visitor(1, 10, 0);
  auto tab3 = Visitor(1, 10, 9);  // already in the target room
  auto same_site_other_visitor = Visitor(1, 11, 5);
  auto other_site_same_visitor = Visitor(2, 10, 5);
  auto agent = Agent(10, 5);  // a user id equal to the visitor id changes nothing

  hub.JoinVisitorSession(1, 10, 9);
  for (const auto& tab : {tab1, tab2, tab3}) EXPECT_EQ(hub.SessionOf(*tab), 9);
  EXPECT_EQ(hub.RoomSize(9), 3u);
  // Room 5 held tab1 and the three connections that must not move, so 4 less 1 leaves 3.
  EXPECT_EQ(hub.RoomSize(5), 3u);
  for (const auto& c : {same_site_other_visitor, other_site_same_visitor, agent}) EXPECT_EQ(hub.SessionOf(*c), 5);

  // The last tab leaving a room deletes it.
  auto lone = Visitor(3, 30, 40);
  hub.JoinVisitorSession(3, 30, 41);
  EXPECT_EQ(hub.RoomSize(40), 0u);
  EXPECT_EQ(hub.RoomSize(41), 1u);
  const std::size_t rooms = hub.RoomCount();

  struct Case {
    int64_t site, visitor, session;
  };
  // Unlike JoinSession, where 0 or less means leaving the room, this call ignores such a session,
  // and a site or visitor id of 0 or less as well. tab1 therefore stays in room 9.
  for (const Case& c : {Case{1, 10, 0}, Case{1, 10, -1}, Case{0, 10, 7}, Case{1, 0, 7}, Case{-1, 10, 7}}) {
    hub.JoinVisitorSession(c.site, c.visitor, c.session);
    EXPECT_EQ(hub.SessionOf(*tab1), 9) << c.site << "/" << c.visitor << "/" << c.session;
    EXPECT_EQ(hub.RoomCount(), rooms);
  }
  hub.JoinVisitorSession(1, 99, 7);  // a visitor without connections
  EXPECT_EQ(hub.RoomCount(), rooms);

  // An unregistered tab is no longer moved.
  hub.Unregister(tab2);
  hub.JoinVisitorSession(1, 10, 12);
  // Only tab1 and tab3 are left to move.
  EXPECT_EQ(hub.RoomSize(12), 2u);
  EXPECT_EQ(hub.SessionOf(*tab2), 0);
}

TEST_F(HubTest, IsAgentOnlineFollowsTheUsersLastConsole) {
  EXPECT_FALSE(hub.IsAgentOnline(0));
  EXPECT_FALSE(hub.IsAgentOnline(-1));
  // Uses visitor id 5, the same number as the user id asked about next, to show that the two are
  // kept apart.
  Visitor(1, 5, 0);  // a visitor never makes anyone online
  EXPECT_FALSE(hub.IsAgentOnline(5));

  auto console1 = Agent(5);
  EXPECT_TRUE(hub.IsAgentOnline(5));
  auto console2 = Agent(5, 3);
  auto other = Agent(6);
  hub.Unregister(console1);
  EXPECT_TRUE(hub.IsAgentOnline(5)) << "the second console is still there";
  hub.Unregister(console2);
  EXPECT_FALSE(hub.IsAgentOnline(5));
  EXPECT_TRUE(hub.IsAgentOnline(6));

  auto agent_zero = Agent(0);  // registered, but user id 0 is never online
  EXPECT_FALSE(hub.IsAgentOnline(0));

  // The agent list survives removals from its middle.
  auto a = Agent(20);
  auto b = Agent(21);
  auto c = Agent(22);
  hub.Unregister(b);
  hub.BroadcastAgents("after");
  // Exactly one frame each shows that removing the middle agent neither dropped a neighbour from
  // the list nor entered one twice.
  for (const auto& x : {other, agent_zero, a, c}) EXPECT_EQ(Drain(*x), Frames{"after"});
  EXPECT_EQ(Drain(*b), Frames{});
}

TEST_F(HubTest, WakeupsRunAfterTheLockIsReleased) {
  // A hook that calls back into the hub would deadlock if it ran under the
  // hub's lock.
  auto a = Agent(7, 5);
  auto other = Agent(8);
  std::string frame;
  // An empty pop means the hook set next is armed and waits for the broadcast's push instead of
  // firing straight away.
  ASSERT_EQ(a->send.TryPop(frame), Pop::kEmpty);
  bool saw_online = false;
  a->send.SetWakeup([&] {
    // Changes the membership of the very room being broadcast to, so the broadcast must also be
    // done walking that room's members before hooks run.
    hub.JoinSession(other, 5);
    saw_online = hub.IsAgentOnline(8);
  });
  hub.BroadcastSession(5, "x");
  EXPECT_TRUE(saw_online);
  EXPECT_EQ(hub.RoomSize(5), 2u);
}

TEST(HubProcess, OneHubPerProcess) { EXPECT_EQ(&WSHub(), &WSHub()); }

TEST(HubEnvelope, FramesAreCompactSortedAndEscaped) {
  struct Case {
    const char* type;
    // The empty case has to use json::object(), since a default-built json value is null and would
    // not print as {}.
    nlohmann::json payload;
    const char* want;
  };
  const Case cases[] = {
      {"service.status", {{"online", true}}, R"({"payload":{"online":true},"type":"service.status"})"},
      {"session.updated",
       {{"session_id", 17}, {"is_new", false}},
       R"({"payload":{"is_new":false,"session_id":17},"type":"session.updated"})"},
      {"message.new",
       {{"content", "<b>Tom & Jerry</b>"}},
       R"({"payload":{"content":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e"},"type":"message.new"})"},
      {"empty", nlohmann::json::object(), R"({"payload":{},"type":"empty"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(WSEnvelope(c.type, c.payload), c.want) << c.type;
}

}  // namespace
}  // namespace quendal
