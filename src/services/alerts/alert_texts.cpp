/*
 * Turns the facts of an alert into finished strings by plain concatenation, with no shared state.
 * The Markdown builders send outside values through Line, which escapes them, and the time stamp
 * through TrustedLine, which does not; the Telegram builders use HtmlLine, which escapes whatever
 * it gets. Titles come from BuildIMNotifyTitle unescaped, and a Telegram body that repeats one
 * escapes it there. Escaping happens once, as a line is built, so callers pass raw values.
 */
#include "services/alerts/alert_texts.h"

#include <ctime>

#include "platform/http/url.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

constexpr std::string_view kSep = "：";  // full-width colon
// What can start emphasis, code, a link, an image or inline HTML. Values
// never begin a line (they follow a label, and their line breaks become
// blanks), so the block markers need no escape.
constexpr std::string_view kMarkdownMeta = "\\`*_~[]()!<>";

// The piece brings its own " · " so it can follow the accept link directly; when it is empty the
// text simply ends there. With 30 minutes it reads " · [接管30分钟免提醒](link)".
std::string SnoozePiece(const AlertFacts& f) {
  if (f.snooze_link.empty() || f.snooze_minutes <= 0) return "";
  return " · [接管" + std::to_string(f.snooze_minutes) + "分钟免提醒](" + f.snooze_link + ")";
}

// A count of 3 gives "客服会话新消息（3条）"; 1 or less gives the bare subject.
std::string MessageSubject(int64_t count) {
  if (count > 1) return "客服会话新消息（" + std::to_string(count) + "条）";
  return "客服会话新消息";
}

// A labelled line of a value the system made itself.
std::string TrustedLine(std::string_view label, std::string_view value) {
  // The blank line ends the Markdown paragraph; after a single line break the next label could run
  // on in the same paragraph.
  return "**" + std::string(label) + "**" + std::string(kSep) + std::string(value) + "\n\n";
}

std::string Line(std::string_view label, std::string_view value) {
  return TrustedLine(label, EscapeIMMarkdown(value));
}

std::string HtmlLine(std::string_view label, std::string_view value) {
  // Telegram shows line breaks as they are, so one is enough here. The label is not escaped and
  // must be fixed text.
  return "<b>" + std::string(label) + "</b>" + std::string(kSep) + EscapeTelegramHTML(value) + "\n";
}

IMTitledText TestMarkdown(std::string_view heading, std::string_view account_name, std::string_view site_name,
                          std::string_view site_url, int64_t now) {
  IMTitledText out;
  out.title = BuildIMNotifyTitle(site_name, "客服提醒测试");
  // The heading must end with a blank line of its own, or the "> " would not begin a line and
  // would not be read as a quote.
  out.text = std::string(heading) + "> 您已成功配置 **客服** 提醒通道，新会话与新消息将推送到本群。\n\n---\n\n" +
             Line("账号", account_name) + TrustedLine("时间", FormatAlertTime(now)) + "[打开客服工作台](" +
             http::TrimBaseURL(site_url) + "/agent)";
  return out;
}

}  // namespace

std::string BuildIMNotifyTitle(std::string_view site_name, std::string_view subject) {
  std::string site(text::TrimSpace(site_name));
  std::string subj(text::TrimSpace(subject));
  // Tested after trimming, so a name of blanks alone also gets the fallback: " Shop " and "" give
  // "Shop - 通知".
  if (site.empty()) site = "站点";
  if (subj.empty()) subj = "通知";
  return site + " - " + subj;
}

std::string FormatAlertTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Fills the caller's own struct, unlike localtime with its shared one, so alerts may be
  // formatted on several threads at once.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One pass over the input, so the "&" of an added reference is not escaped again: "<b>&" becomes
// "&lt;b&gt;&amp;". Escaping the result a second time would show the references as text.
std::string EscapeTelegramHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeIMMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A "\r\n" pair counts as one break, so "a\r\nb" becomes "a b", while "\n\n" becomes two
      // blanks.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
      continue;
    }
    // The backslash is in the set too; otherwise a typed "\*" would become "\\*", an escaped
    // backslash followed by a live star.
    if (kMarkdownMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The snippet is quoted at whatever length it has; shortening it is up to the caller.
IMTitledText BuildNewSessionMarkdown(const AlertFacts& f) {
  IMTitledText out;
  out.title = BuildIMNotifyTitle(f.site_name, "客服新会话");
  out.text = "### 🔔 客服新会话\n\n" + Line("访客", f.visitor_label);
  if (!f.source_url.empty()) out.text += Line("来源", f.source_url);
  out.text += Line("首条消息", f.snippet) + TrustedLine("时间", FormatAlertTime(f.now)) + "[立即接管](" + f.accept_link +
              ")" + SnoozePiece(f);
  return out;
}

IMTitledText BuildNewMessageMarkdown(const AlertFacts& f) {
  IMTitledText out;
  out.title = BuildIMNotifyTitle(f.site_name, MessageSubject(f.message_count));
  // The heading shows the count even when it is 1, where the title leaves it out.
  out.text = "### 💬 客服会话新消息（" + std::to_string(f.message_count) + " 条）\n\n" + Line("访客", f.visitor_label);
  if (!f.agent_name.empty()) out.text += Line("负责坐席", f.agent_name);
  out.text += Line("最新摘要", f.snippet) + TrustedLine("时间", FormatAlertTime(f.now)) + "[打开会话](" + f.accept_link +
              ")" + SnoozePiece(f);
  return out;
}

std::string BuildTelegramSessionHTML(const AlertFacts& f) {
  std::string out = "<b>🔔 客服新会话</b>\n\n" + HtmlLine("访客", f.visitor_label);
  if (!f.source_url.empty()) out += HtmlLine("来源", f.source_url);
  // HtmlLine already ends its line, so the extra "\n" leaves a blank line before the closing
  // title.
  out += HtmlLine("首条消息", f.snippet) + HtmlLine("时间", FormatAlertTime(f.now)) + "\n" +
         EscapeTelegramHTML(BuildIMNotifyTitle(f.site_name, "客服新会话"));
  return out;
}

std::string BuildTelegramMessageHTML(const AlertFacts& f) {
  std::string out = "<b>💬 客服会话新消息（" + std::to_string(f.message_count) + " 条）</b>\n\n" +
                    HtmlLine("访客", f.visitor_label);
  if (!f.agent_name.empty()) out += HtmlLine("负责坐席", f.agent_name);
  out += HtmlLine("最新摘要", f.snippet) + HtmlLine("时间", FormatAlertTime(f.now)) + "\n" +
         EscapeTelegramHTML(BuildIMNotifyTitle(f.site_name, MessageSubject(f.message_count)));
  return out;
}

IMTitledText BuildDingTalkTestMarkdown(std::string_view account_name, std::string_view site_name,
                                       std::string_view site_url, int64_t now) {
  return TestMarkdown("#### ✅ 钉钉客服提醒已连接\n\n", account_name, site_name, site_url, now);
}

IMTitledText BuildFeishuTestMarkdown(std::string_view account_name, std::string_view site_name,
                                     std::string_view site_url, int64_t now) {
  return TestMarkdown("**✅ 飞书客服提醒已连接**\n\n", account_name, site_name, site_url, now);
}

std::string BuildTelegramTestHTML(std::string_view account_name, std::string_view site_name, int64_t now) {
  return "<b>✅ Telegram 客服提醒已连接</b>\n\n"
         "您已成功配置 <b>客服</b> 提醒通道，新会话与新消息将推送到本聊天。\n\n" +
         HtmlLine("账号", account_name) + HtmlLine("时间", FormatAlertTime(now)) + "\n" +
         EscapeTelegramHTML(BuildIMNotifyTitle(site_name, "客服提醒测试"));
}

}  // namespace quendal
