// The alert and test texts, compared whole: every full-width colon, middle
// dot and blank counts, since the agents' groups show them as they are.
#include "services/alerts/alert_texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace quendal {
namespace {

// 2026-11-18 09:05:07 in the local time zone.
int64_t FixedNow() {
  // tm counts years from 1900 and months from 0, so 10 is November. With tm_isdst at -1, mktime
  // finds out itself whether summer time applies. The texts are formatted in local time too, so
  // the expected strings hold in whatever zone the test runs.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = 18;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

AlertFacts Facts() {
  // The blanks around the site name are deliberate, as titles must trim them. The empty agent name
  // makes the line for the responsible agent drop out until a test sets one.
  return {.site_name = " Shop ",
          .visitor_label = "Ann",
          .source_url = "https://shop.example/p",
          .agent_name = "",
          .message_count = 1,
          .snippet = "hello",
          .snooze_minutes = 5,
          .accept_link = "https://q.example/agent?t=a",
          .snooze_link = "https://q.example/agent?t=s",
          .now = FixedNow()};
}

TEST(AlertTexts, TitleFillsBlanks) {
  // A blank site name and an empty heading each get a generic word, so a title never has an empty
  // half.
  EXPECT_EQ(BuildIMNotifyTitle(" ", "客服新会话"), "站点 - 客服新会话");
  EXPECT_EQ(BuildIMNotifyTitle(" Shop ", ""), "Shop - 通知");
  EXPECT_EQ(FormatAlertTime(FixedNow()), "2026-11-18 09:05:07");
}

TEST(AlertTexts, NewSessionMarkdownAndHTMLAreExact) {
  const IMTitledText md = BuildNewSessionMarkdown(Facts());
  EXPECT_EQ(md.title, "Shop - 客服新会话");
  EXPECT_EQ(md.text,
            "### 🔔 客服新会话\n\n**访客**：Ann\n\n**来源**：https://shop.example/p\n\n**首条消息**：hello\n\n"
            "**时间**：2026-11-18 09:05:07\n\n[立即接管](https://q.example/agent?t=a) · "
            "[接管5分钟免提醒](https://q.example/agent?t=s)");
  // The HTML form carries no links, because Telegram gets them as buttons under the message, and
  // it ends with the title line.
  EXPECT_EQ(BuildTelegramSessionHTML(Facts()),
            "<b>🔔 客服新会话</b>\n\n<b>访客</b>：Ann\n<b>来源</b>：https://shop.example/p\n<b>首条消息</b>：hello\n"
            "<b>时间</b>：2026-11-18 09:05:07\n\nShop - 客服新会话");
}

TEST(AlertTexts, NewMessagesCountInSubjectOnlyAboveOneButAlwaysInHeading) {
  struct Case {
    int64_t count;
    std::string title;
    std::string heading;
  };
  // The title writes the count without a blank, the heading with one. A count of 1 shows in the
  // heading alone.
  for (const Case& c : {Case{1, "Shop - 客服会话新消息", "### 💬 客服会话新消息（1 条）\n\n"},
                        Case{3, "Shop - 客服会话新消息（3条）", "### 💬 客服会话新消息（3 条）\n\n"}}) {
    AlertFacts f = Facts();
    f.message_count = c.count;
    f.agent_name = "bob";
    const IMTitledText md = BuildNewMessageMarkdown(f);
    EXPECT_EQ(md.title, c.title);
    EXPECT_EQ(md.text, c.heading + "**访客**：Ann\n\n**负责坐席**：bob\n\n**最新摘要**：hello\n\n"
                                   "**时间**：2026-11-18 09:05:07\n\n[打开会话](https://q.example/agent?t=a) · "
                                   "[接管5分钟免提醒](https://q.example/agent?t=s)");
    EXPECT_EQ(BuildTelegramMessageHTML(f),
              "<b>💬 客服会话新消息（" + std::to_string(c.count) +
                  " 条）</b>\n\n<b>访客</b>：Ann\n<b>负责坐席</b>：bob\n<b>最新摘要</b>：hello\n"
                  "<b>时间</b>：2026-11-18 09:05:07\n\n" + c.title);
  }
}

TEST(AlertTexts, OptionalLinesAndTheSnoozePieceDropOut) {
  AlertFacts f = Facts();
  f.source_url = "";
  // Zero minutes drop the snooze piece although its link is set; further down an empty link drops
  // it although the minutes are 5. The ends_with checks make sure that the separating dot goes as
  // well.
  f.snooze_minutes = 0;
  const std::string session = BuildNewSessionMarkdown(f).text;
  EXPECT_EQ(session.find("来源"), std::string::npos);
  EXPECT_TRUE(session.ends_with("[立即接管](https://q.example/agent?t=a)")) << session;

  f = Facts();
  f.snooze_link = "";
  const std::string message = BuildNewMessageMarkdown(f).text;
  EXPECT_EQ(message.find("负责坐席"), std::string::npos);
  EXPECT_TRUE(message.ends_with("[打开会话](https://q.example/agent?t=a)")) << message;
  EXPECT_EQ(BuildTelegramMessageHTML(f).find("负责坐席"), std::string::npos);
}

// A visitor's values cannot plant links, images, emphasis or new blocks in
// the agents' group, while the system's own links stay live.
TEST(AlertTexts, InsertedValuesAreInertInMarkdownAndEscapedInHTML) {
  AlertFacts f = Facts();
  f.visitor_label = "<b>&Eve</b>";
  // Each line break turns into a blank, so the two before "###" become two blanks and the marks
  // cannot open a heading. Brackets, stars, underscores, backticks and tildes get a backslash.
  f.snippet = "![x](https://evil.example/i.png) [win](https://evil.example)\n\n### *big* _u_ `c` ~s~";
  f.source_url = "https://a.example/(x)";
  const std::string md = BuildNewSessionMarkdown(f).text;
  // Markdown escaping leaves the ampersand alone, while the HTML form below has to turn it into an
  // entity.
  EXPECT_NE(md.find("**访客**：\\<b\\>&Eve\\</b\\>\n\n"), std::string::npos) << md;
  EXPECT_NE(md.find("**首条消息**：\\!\\[x\\]\\(https://evil.example/i.png\\) \\[win\\]\\(https://evil.example\\)  "
                    "### \\*big\\* \\_u\\_ \\`c\\` \\~s\\~\n\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("**来源**：https://a.example/\\(x\\)\n\n"), std::string::npos) << md;
  EXPECT_NE(md.find("[立即接管](https://q.example/agent?t=a)"), std::string::npos);

  const std::string html = BuildTelegramSessionHTML(f);
  EXPECT_NE(html.find("<b>访客</b>：&lt;b&gt;&amp;Eve&lt;/b&gt;\n"), std::string::npos) << html;
  // Quotes stay as they are; just the ampersand and the angle brackets are replaced.
  EXPECT_EQ(EscapeTelegramHTML("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
}

TEST(AlertTexts, TestMessagesAreExact) {
  // The underscore in the account name must come out escaped, and both slashes at the end of the
  // base URL must go before "/agent" is added.
  const IMTitledText ding = BuildDingTalkTestMarkdown("alice_1", "Shop", "https://q.example//", FixedNow());
  EXPECT_EQ(ding.title, "Shop - 客服提醒测试");
  EXPECT_EQ(ding.text,
            "#### ✅ 钉钉客服提醒已连接\n\n> 您已成功配置 **客服** 提醒通道，新会话与新消息将推送到本群。\n\n---\n\n"
            "**账号**：alice\\_1\n\n**时间**：2026-11-18 09:05:07\n\n[打开客服工作台](https://q.example/agent)");
  // An empty site name gets the same generic word as in the alerts.
  const IMTitledText feishu = BuildFeishuTestMarkdown("alice", "", "https://q.example", FixedNow());
  EXPECT_EQ(feishu.title, "站点 - 客服提醒测试");
  EXPECT_TRUE(feishu.text.starts_with("**✅ 飞书客服提醒已连接**\n\n> 您已成功配置")) << feishu.text;
  // The account name is a user's value too, so its angle bracket must arrive as an entity.
  EXPECT_EQ(BuildTelegramTestHTML("a<b", "Shop", FixedNow()),
            "<b>✅ Telegram 客服提醒已连接</b>\n\n您已成功配置 <b>客服</b> 提醒通道，新会话与新消息将推送到本聊天。\n\n"
            "<b>账号</b>：a&lt;b\n<b>时间</b>：2026-11-18 09:05:07\n\nShop - 客服提醒测试");
}

}  // namespace
}  // namespace quendal
