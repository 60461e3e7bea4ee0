/*
 * Covers the life of a chat message: storing, reading in pages, building the payload and
 * publishing. InsertMessageTyped and InsertSystemMessage write the row and update the session's
 * times, and the former also raises the unread counter of the other side. Payload functions then
 * translate stored notices and make attachment addresses absolute, and the broadcast functions
 * send to the session's room and to agents. Attachment contents pass through hooks that a test
 * installs with SetChatHooks before the call; without them an image is refused.
 */
#include "services/chat/chat_messages.h"

#include <gtest/gtest.h>

#include "infra/i18n/request_locale.h"
#include "infra/i18n/translate.h"
#include "services/chat/chat_sessions.h"
#include "services/chat_test_env.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

using testing::ChatDbTest;

// The time the messages below are stored at.
constexpr int64_t kNow = 1700000000;

class ChatMessagesTest : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // Leaving here keeps the inserts below from running when the base setup was skipped or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    // The site belongs to owner 10; the publishing test relies on this number when it opens the
    // owner's sockets.
    site_ = AddSite(10, "sk_quendal_000000000000000000000001");
    visitor_ = AddVisitor(site_, "0123456789abcdef0123456789abcdef");
    session_ = AddSession(site_, visitor_);
  }

  // Reads the row afresh on each call. A DbRow held by a test does not follow later changes, so
  // the tests fetch it again after each step. The session must exist, since the result is
  // dereferenced unchecked.
  DbRow Session() { return *db_->Row("SELECT * FROM qd_sessions WHERE id = ?", {session_}); }

  int64_t site_ = 0, visitor_ = 0, session_ = 0;
};

TEST_F(ChatMessagesTest, KindsAreCheckedAndTextIsSanitised) {
  // The kind arrives as " Text " and is stored as "text", so blanks and letter case are evened out
  // before it is compared.
  Result<int64_t> id =
      InsertMessageTyped(db(), session_, SenderVisitor, visitor_, " Text ", "  <b>Hi</b> there ", kNow);
  ASSERT_TRUE(id.ok()) << id.error().message;
  auto row = LoadMessageRow(db(), *id);
  ASSERT_TRUE(row);
  EXPECT_EQ(RowText(*row, "msg_type"), "text");
  EXPECT_EQ(RowText(*row, "content"), "Hi there");
  EXPECT_EQ(RowInt(*row, "sender_id"), visitor_);

  struct Refused {
    std::string kind, content, error;
  };
  // An empty kind counts as text: it fails for its blank content and not for its kind. A script
  // element is dropped together with what it contains, which leaves nothing to store. The kind
  // "system" is refused here.
  for (const Refused& c : std::vector<Refused>{
           {"text", "<p></p><br/>", std::string(kErrEmptyPlainText)},
           {"", "   ", std::string(kErrEmptyPlainText)},
           {"text", "<script>alert(1)</script>", std::string(kErrEmptyPlainText)},
           {"system", "hello", std::string(kErrUnsupportedMsgType)},
           {"video", "hello", std::string(kErrUnsupportedMsgType)},
           // No attachment store installed: image and file contents are refused.
           {"image", R"({"url":"/uploads/2026/01/a.png","name":"a.png"})", std::string(kErrInvalidAttachmentContent)},
       }) {
    Result<int64_t> r = InsertMessageTyped(db(), session_, SenderVisitor, visitor_, c.kind, c.content, kNow);
    ASSERT_FALSE(r.ok()) << c.kind << " " << c.content;
    EXPECT_EQ(r.error().message, c.error) << c.kind << " " << c.content;
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_messages"), 1) << "refused messages store nothing";
  EXPECT_EQ(RowInt(Session(), "unread_agent"), 1) << "refused messages count nothing";
}

TEST_F(ChatMessagesTest, AttachmentKindComesFromTheRecord) {
  ChatHooks h;
  std::string parsed;
  // Stands in for the attachment store: it notes the content it was given and answers with a
  // record whose kind differs from the one the caller names.
  h.attachments.parse_for_store = [&parsed](const std::string& content) -> Result<StoredAttachment> {
    parsed = content;
    return StoredAttachment{R"({"url":"/uploads/2026/01/r.pdf","name":"r.pdf","size":3,"mime":"application/pdf"})",
                            "file"};
  };
  SetChatHooks(std::move(h));
  Result<int64_t> id =
      InsertMessageTyped(db(), session_, SenderAgent, 5, "image", R"({"url":"/uploads/2026/01/r.pdf"})", kNow);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(parsed, R"({"url":"/uploads/2026/01/r.pdf"})");
  auto row = LoadMessageRow(db(), *id);
  ASSERT_TRUE(row);
  // The caller said "image", yet the hook's "file" is stored, so a sender cannot choose how an
  // attachment is labelled. The content is likewise the hook's text and not the caller's.
  EXPECT_EQ(RowText(*row, "msg_type"), "file");
  EXPECT_EQ(RowText(*row, "content"),
            R"({"url":"/uploads/2026/01/r.pdf","name":"r.pdf","size":3,"mime":"application/pdf"})");
}

TEST_F(ChatMessagesTest, CountersFollowTheSender) {
  Result<int64_t> one = InsertMessageTyped(db(), session_, SenderVisitor, visitor_, "text", "one", kNow);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(RowInt(*LoadMessageRow(db(), *one), "created_at"), kNow);
  ASSERT_TRUE(InsertMessageTyped(db(), session_, SenderVisitor, visitor_, "text", "two", kNow).ok());
  DbRow s = Session();
  EXPECT_EQ(RowInt(s, "unread_agent"), 2);
  EXPECT_EQ(RowInt(s, "unread_visitor"), 0);
  EXPECT_EQ(RowInt(s, "last_message_at"), kNow);

  ASSERT_TRUE(InsertMessageTyped(db(), session_, SenderAgent, 7, "text", "hello", kNow).ok());
  s = Session();
  // The agent's message leaves unread_agent at 2: answering does not mark the visitor's messages
  // as read.
  EXPECT_EQ(RowInt(s, "unread_agent"), 2);
  EXPECT_EQ(RowInt(s, "unread_visitor"), 1);

  // Both times are set to an old value so that the next step has to move them. A system message
  // does move them but raises neither counter.
  db_->Exec("UPDATE qd_sessions SET last_message_at = 5, updated_at = 5");
  EXPECT_GT(InsertSystemMessage(db(), session_, "An automatic answer", kNow + 1), 0);
  s = Session();
  EXPECT_EQ(RowInt(s, "unread_agent"), 2);
  EXPECT_EQ(RowInt(s, "unread_visitor"), 1);
  EXPECT_EQ(RowInt(s, "last_message_at"), kNow + 1);
  EXPECT_EQ(RowInt(s, "updated_at"), kNow + 1);

  // Each call clears one side's counter; they held 2 and 1 before.
  MarkAgentSessionRead(db(), session_);
  MarkVisitorSessionRead(db(), session_);
  s = Session();
  EXPECT_EQ(RowInt(s, "unread_agent"), 0);
  EXPECT_EQ(RowInt(s, "unread_visitor"), 0);
}

TEST_F(ChatMessagesTest, MessagesComeInPagesOfTwoHundred) {
  // 250 messages are one full page of 200 and a second one of 50. Direct inserts are enough here
  // because the session's counters play no part.
  for (int i = 0; i < 250; ++i) {
    db_->Exec("INSERT INTO qd_messages (session_id, sender_type, sender_id, msg_type, content, created_at) VALUES (" +
              std::to_string(session_) + ", 1, 1, 'text', 'm" + std::to_string(i) + "', 1)");
  }
  const int64_t other = AddSession(site_, visitor_, 2);
  // This row has the highest id. If the session were not part of the query, it would turn up as
  // the 51st message of the second page.
  db_->Exec("INSERT INTO qd_messages (session_id, sender_type, msg_type, content) VALUES (" + std::to_string(other) +
            ", 1, 'text', 'elsewhere')");

  std::vector<DbRow> first = LoadMessages(db(), session_, 0).value();
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(RowText(first.front(), "content"), "m0");
  EXPECT_EQ(RowText(first.back(), "content"), "m199");
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_LT(RowInt(first[i - 1], "id"), RowInt(first[i], "id"));
  // The last id seen is where the next page starts, and it is not included: after m199 comes m200,
  // with no message repeated or skipped.
  std::vector<DbRow> rest = LoadMessages(db(), session_, RowInt(first.back(), "id")).value();
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(RowText(rest.front(), "content"), "m200");
  EXPECT_EQ(RowText(rest.back(), "content"), "m249");
  EXPECT_TRUE(LoadMessages(db(), session_, RowInt(rest.back(), "id")).value().empty());

  // A failed read is an error, not an empty conversation.
  db_->Exec("DROP TABLE qd_messages");
  EXPECT_FALSE(LoadMessages(db(), session_, 0).ok());
}

TEST_F(ChatMessagesTest, StoredNoticesAreTranslatedOnDelivery) {
  const std::string idle_en = TLocale("en", "handlers.chat.session_idle_timeout_closed");
  const std::string idle_zh = TLocale("zh-cn", "handlers.chat.session_idle_timeout_closed");
  const std::string joined_en = TLocale("en", "handlers.chat.agent_joined");
  const std::string joined_zh = TLocale("zh-cn", "handlers.chat.agent_joined");
  // If both languages had the same text, the cases below would pass without any translation taking
  // place.
  ASSERT_NE(idle_en, idle_zh);
  ASSERT_NE(joined_en, "handlers.chat.agent_joined") << "the packs hold the notice";

  struct Case {
    std::string content, language, want;
  };
  // A notice is recognised as a "sys:" code, as a translation key, or by its full wording, even in
  // a language other than the wanted one. Any other text is kept and just loses the blanks around
  // it.
  for (const Case& c : std::vector<Case>{
           {"sys:session.idle_timeout_closed", "en", idle_en},
           {"sys:session.idle_timeout_closed", "zh-cn", idle_zh},
           {"  handlers.chat.session_idle_timeout_closed ", "en", idle_en},
           {idle_zh, "en", idle_en},
           {"会话因超时（超过 6 小时无活动）已自动关闭", "en", idle_en},
           {"handlers.chat.agent_joined", "zh-cn", joined_zh},
           {joined_en, "zh-cn", joined_zh},
           {"  Opening hours are 9 to 5.  ", "en", "Opening hours are 9 to 5."},
           {"   ", "en", ""},
       }) {
    EXPECT_EQ(LocalizeSystemMessageContent(c.content, c.language), c.want) << c.content << " in " << c.language;
  }
}

TEST_F(ChatMessagesTest, PayloadsTranslateNoticesAndAbsolutizeAttachments) {
  std::vector<std::string> absolutized;
  ChatHooks h;
  // Notes each content it is given, so the end of the test can tell which messages were sent
  // through it.
  h.attachments.absolutize = [&absolutized](const std::string& content) {
    absolutized.push_back(content);
    return std::string(R"({"url":"https://chat.example/uploads/a.png"})");
  };
  SetChatHooks(std::move(h));

  // The row is built by hand and never stored; the payload functions work from a DbRow alone.
  DbRow notice{{"id", int64_t{9}},
               {"session_id", int64_t{3}},
               {"sender_type", int64_t{3}},
               {"sender_id", int64_t{0}},
               {"msg_type", std::string("text")},
               {"content", std::string("handlers.chat.agent_joined")},
               {"created_at", int64_t{77}}};
  const nlohmann::json p = MessagePayloadLocale(notice, "zh-cn");
  EXPECT_EQ(p, (nlohmann::json{{"id", 9},
                               {"session_id", 3},
                               {"sender_type", 3},
                               {"sender_id", 0},
                               {"msg_type", "text"},
                               {"content", TLocale("zh-cn", "handlers.chat.agent_joined")},
                               {"created_at", 77}}));

  // The current request's language applies to MessagePayload.
  {
    // The language holds until the end of this block, so it cannot affect the checks that follow.
    ScopedRequestLocale en("en");
    EXPECT_EQ(MessagePayload(notice)["content"], TLocale("en", "handlers.chat.agent_joined"));
  }

  DbRow visitor_text = notice;
  // Sender type 1 is a visitor. The content is still the key of a notice, but it must come out
  // word for word, or a visitor could have the system's wording shown by typing the key.
  visitor_text["sender_type"] = int64_t{1};
  EXPECT_EQ(MessagePayloadLocale(visitor_text, "en")["content"], "handlers.chat.agent_joined")
      << "a visitor's text is never taken for a notice";

  DbRow image = notice;
  image["msg_type"] = std::string("image");
  image["content"] = std::string(R"({"url":"/uploads/a.png"})");
  EXPECT_EQ(MessagePayloadLocale(image, "en")["content"], R"({"url":"https://chat.example/uploads/a.png"})");
  // One entry in all: the text messages above did not go through the attachment hook.
  EXPECT_EQ(absolutized, std::vector<std::string>{R"({"url":"/uploads/a.png"})"});
}

TEST_F(ChatMessagesTest, StoredPayloadFallsBackOnWhatWasWritten) {
  Result<int64_t> id = InsertMessageTyped(db(), session_, SenderAgent, 7, "text", "stored", kNow);
  ASSERT_TRUE(id.ok());
  // The text and time passed in differ from the stored ones, so the result shows which source was
  // used.
  EXPECT_EQ(StoredMessagePayload(db(), *id, session_, SenderAgent, 7, "text", "as written", kNow + 5)["content"],
            "stored")
      << "the row read back wins";

  // With the row gone, the payload has to be put together from the arguments, so a message can
  // still be published when reading it back fails.
  db_->Exec("DELETE FROM qd_messages");
  const nlohmann::json made = StoredMessagePayload(db(), *id, session_, SenderAgent, 7, "text", "as written", kNow);
  EXPECT_EQ(made["id"], *id);
  EXPECT_EQ(made["session_id"], session_);
  EXPECT_EQ(made["sender_type"], SenderAgent);
  EXPECT_EQ(made["content"], "as written");
  EXPECT_EQ(made["created_at"], kNow) << "the time the message was stored with";
}

TEST(ChatLabels, VisitorSessionLabel) {
  // The generic word depends on the current language, so the expected labels are built from it and
  // not written out.
  const std::string generic = T("handlers.chat.visitor");
  struct Case {
    int64_t session;
    std::string name, want;
  };
  // A name wins once its blanks are trimmed. Otherwise the label is the generic word plus the last
  // four digits of the session id, as 123456 gives 3456; an id of zero or below adds no digits. A
  // name equal to the generic word counts as no name.
  for (const Case& c : std::vector<Case>{
           {123456, "", generic + "3456"},
           {42, "  Ann  ", "Ann"},
           {42, "", generic + "42"},
           {0, "", generic},
           {-3, " ", generic},
           {1234, generic, generic + "1234"},
       }) {
    EXPECT_EQ(VisitorSessionLabel(c.session, c.name), c.want) << c.session << " " << c.name;
  }
}

TEST_F(ChatMessagesTest, PublishingReachesTheRoomAndTheAgentsWhoMaySeeTheSession) {
  auto in_room = VisitorSocket(site_, visitor_, session_);
  auto other_room = VisitorSocket(site_, visitor_ + 1, session_ + 1);
  auto owner = AgentSocket(10);
  auto owner_second_tab = AgentSocket(10);
  auto administrator = AgentSocket(1, 0, true);
  auto other_owner = AgentSocket(11);
  // The visitor's room gets the message itself, while agents just get a notice that the session
  // changed. The last argument is the site's owner, which decides whose consoles are told; both of
  // the owner's tabs hear of it.
  BroadcastNewMessage(hub(), session_, nlohmann::json{{"id", 1}}, true, 10);

  const auto room = Frames(*in_room);
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0]["type"], "message.new");
  EXPECT_EQ(room[0]["payload"], (nlohmann::json{{"id", 1}}));
  EXPECT_TRUE(Frames(*other_room).empty());
  for (const auto& agent : {owner, owner_second_tab, administrator}) {
    const auto agents = Frames(*agent);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["type"], "session.updated");
    EXPECT_EQ(agents[0]["payload"], (nlohmann::json{{"session_id", session_}, {"is_new", true}}));
  }
  // Another owner's console never hears of this site's sessions.
  EXPECT_TRUE(Frames(*other_owner).empty());

  // An owner that could not be read: only administrators hear of it.
  BroadcastSessionUpdated(hub(), 0, session_, {{"closed", true}});
  // Frames returns what has arrived since it was last called. The loop above already took the
  // first notice, so an empty list here means that the second broadcast did not reach the owner.
  EXPECT_TRUE(Frames(*owner).empty());
  const auto closed = Frames(*administrator);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["payload"], (nlohmann::json{{"session_id", session_}, {"closed", true}}));
}

}  // namespace
}  // namespace quendal
