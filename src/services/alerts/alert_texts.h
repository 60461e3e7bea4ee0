// The fixed Chinese texts of IM alerts and test messages: a title and a
// Markdown text for DingTalk and Feishu, one HTML text for Telegram (whose
// links travel as buttons, so its builders take no links). The texts are the
// same in every language of the installation.
//
// Every value inserted into a Markdown text has Markdown's metacharacters
// escaped and its line breaks turned into blanks, so a visitor's name, a
// message or a page address cannot plant links, images or headings in the
// agents' group; the fixed text and the links the system makes stay as they
// are. Every value inserted into a Telegram text is HTML-escaped.
//
// Time stamps are the local time of `now` (Unix seconds) as
// "2026-11-18 09:05:07". All functions are pure and never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendal {

// Characters of a visitor's message that an alert quotes.
inline constexpr int kAlertSnippetRunes = 80;

struct IMTitledText {
  std::string title{};
  std::string text{};
};

// What the new-session and new-messages alerts show.
struct AlertFacts {
  std::string site_name{};
  std::string visitor_label{};
  std::string source_url{};  // new session only; "" leaves its line out
  std::string agent_name{};  // new messages only; "" leaves its line out
  int64_t message_count = 1;  // new messages only
  std::string snippet{};
  int64_t snooze_minutes = 0;  // 0 or less, or no snooze link: no snooze piece
  std::string accept_link{};
  std::string snooze_link{};
  int64_t now = 0;
};

// "%s - %s" of the trimmed site name ("站点" when blank) and subject ("通知"
// when blank).
std::string BuildIMNotifyTitle(std::string_view site_name, std::string_view subject);

// "2026-11-18 09:05:07" in local time.
std::string FormatAlertTime(int64_t unix_seconds);

// Replaces "&", "<" and ">" by their character references; nothing else.
std::string EscapeTelegramHTML(std::string_view text);

// Markdown's metacharacters backslash-escaped and line breaks made blanks.
std::string EscapeIMMarkdown(std::string_view text);

IMTitledText BuildNewSessionMarkdown(const AlertFacts& facts);
IMTitledText BuildNewMessageMarkdown(const AlertFacts& facts);
std::string BuildTelegramSessionHTML(const AlertFacts& facts);
std::string BuildTelegramMessageHTML(const AlertFacts& facts);

// The test messages. `site_url` is the installation's public address
// (trailing "/" removed here).
IMTitledText BuildDingTalkTestMarkdown(std::string_view account_name, std::string_view site_name,
                                       std::string_view site_url, int64_t now);
IMTitledText BuildFeishuTestMarkdown(std::string_view account_name, std::string_view site_name,
                                     std::string_view site_url, int64_t now);
std::string BuildTelegramTestHTML(std::string_view account_name, std::string_view site_name, int64_t now);

}  // namespace quendal
