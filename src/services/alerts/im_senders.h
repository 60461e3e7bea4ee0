// The IM senders: one message to a DingTalk group robot, a Feishu/Lark
// custom bot or a Telegram chat, over the one outbound HTTP client (TLS
// always verified, redirects never followed).
//
// Each service has one process-wide budget of accepted sends per local
// minute, shared by every site; a send is refused once the accepted sends of
// the current minute reach the policy's rate_limit_per_minute. Only a send
// that the service accepted counts. The check and the count are separate
// steps, so sends in flight at the same time can pass the limit by their
// number.
//
// Errors: validation and budget refusals are the fixed texts below, which
// callers compare by text; every other failure carries a text that never
// holds a credential (webhook tokens, bot tokens and proxy passwords are
// masked wherever an underlying error names them). Nothing here retries,
// logs or stores; the caller records the outcome (notify_events.h).
//
// Thread-safety: every function may run on any number of threads at once;
// a budget's lock is held only to read or change its count.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_model.h"
#include "platform/result.h"

namespace quendal {

inline constexpr std::string_view kErrDingTalkWebhook = "invalid dingtalk webhook url";
inline constexpr std::string_view kErrDingTalkSecret = "invalid dingtalk secret";
inline constexpr std::string_view kErrDingTalkRateLimit = "dingtalk rate limit reached";
inline constexpr std::string_view kErrFeishuWebhook = "invalid feishu webhook url";
inline constexpr std::string_view kErrFeishuSecret = "invalid feishu secret";
inline constexpr std::string_view kErrFeishuRateLimit = "feishu rate limit reached";
inline constexpr std::string_view kErrTelegramBotToken = "invalid telegram bot token";
inline constexpr std::string_view kErrTelegramChatID = "invalid telegram chat id";
inline constexpr std::string_view kErrTelegramRateLimit = "telegram rate limit reached";
inline constexpr std::string_view kErrTelegramEmpty = "telegram message empty";

// The Telegram Bot API host; the DingTalk and Feishu/Lark hosts are in
// config/config_model.h.
inline constexpr std::string_view kTelegramAPIHost = "api.telegram.org";

// Longest webhook address and signing secret, in bytes.
inline constexpr std::size_t kMaxWebhookBytes = 512;
inline constexpr std::size_t kMaxSigningSecretBytes = 128;
// Most bytes of a service's answer that are read.
inline constexpr uint64_t kMaxIMReplyBytes = 4096;
// Longest Telegram text in code points; a longer one is cut and ends in "…".
inline constexpr std::size_t kTelegramMaxTextRunes = 3900;
// The button of an alert when the message names none.
inline constexpr std::string_view kDefaultIMButtonTitle = "打开会话";

// One DingTalk or Feishu message.
struct IMMessage {
  std::string title{};
  std::string text{};          // Markdown
  std::string url{};           // the button's target; blank: no button
  std::string button_title{};  // blank: kDefaultIMButtonTitle
};

// One Telegram message: links travel as inline-keyboard buttons.
struct TelegramMessage {
  std::string title{};  // sent only when the text is blank
  std::string text{};   // HTML
  std::string url{};
  std::string button_title{};
  std::string url2{};  // a second button, when it and its title are not blank
  std::string button_title2{};
  bool force_keyboard = false;  // buttons whatever the message format
};

// Where the senders connect. By default every service is reached at its
// public host with the system's certificate authorities; a test run may
// send chosen hosts to local stand-ins on loopback and trust its own
// authority instead. The certificate must still be valid for the public
// host name.
struct IMServiceRoute {
  struct Redirect {
    std::string host;  // e.g. kTelegramAPIHost
    std::string address;  // a loopback literal
    uint16_t port = 0;
  };
  std::vector<Redirect> redirects{};
  std::string ca_file{};  // PEM; "" for the system's
};

// Reads a route from its text form "host=address:port,host=address:port"
// (IPv6 addresses in brackets). Only loopback addresses are accepted; any
// fault refuses the whole text.
Result<IMServiceRoute> ParseIMServiceRoute(std::string_view redirects, std::string_view ca_file);

// The route in force for the process (the public hosts until set).
void SetIMServiceRoute(IMServiceRoute route);
IMServiceRoute CurrentIMServiceRoute();

// What a send takes from outside the message.
struct IMSendEnv {
  // Signing time and the budget's minute (its local minute).
  std::chrono::system_clock::time_point now{};
  // The installation's Telegram proxy (http, https or socks5 address), ""
  // for none. Telegram only.
  std::string telegram_proxy{};
  IMServiceRoute route{};
};

// The environment of a send made now: the live configuration's effective
// Telegram proxy and the process's route. Read it anew for every send.
IMSendEnv CurrentIMSendEnv();

// ---- DingTalk ----

// Effective() of `policy` first. The address, trimmed, has 1 to
// kMaxWebhookBytes bytes, is https (http too with allow_insecure_webhook),
// names a host that is not an IP literal and equals one of the allowed
// hosts (letter case aside), and its path begins with "/robot/send".
Status ValidateDingTalkWebhook(std::string_view webhook, const DingTalkSiteConfig& policy);
// Blank (no signing), or "SEC" followed by more, kMaxSigningSecretBytes at
// most.
Status ValidateDingTalkSecret(std::string_view secret);

// Validates, checks the budget, signs the address (timestamp in ms and
// sign), adds the keyword line when title and text lack one of "客服",
// "Support", "Quendal", and posts a markdown message, or an action card for
// the format "actionCard" (any letter case). Errors besides the fixed ones:
// a transport error with the address masked, "dingtalk response parse: ..."
// and "dingtalk errcode=%d errmsg=%s".
Status SendDingTalkMessage(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                           const DingTalkSiteConfig& policy, const IMMessage& message);

// The test message of the settings page, with a button to `site_url` +
// "/agent".
Status SendDingTalkTest(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                        std::string_view account_name, std::string_view site_name, std::string_view site_url,
                        const DingTalkSiteConfig& policy);

// ---- Feishu / Lark ----

// As for DingTalk, with the Feishu and Lark hosts and a path that holds
// "/open-apis/bot/v2/hook/".
Status ValidateFeishuWebhook(std::string_view webhook, const FeishuSiteConfig& policy);
// Blank, or at most kMaxSigningSecretBytes bytes.
Status ValidateFeishuSecret(std::string_view secret);

// Posts an interactive card (blue header, the text as lark_md and, for the
// formats "interactive" and "actionCard", one button), signed in the body
// when a secret is set. Errors besides the fixed ones: a transport error
// with the address masked, "feishu response parse: ..." and
// "feishu code=%d msg=%s".
Status SendFeishuMessage(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                         const FeishuSiteConfig& policy, const IMMessage& message);

Status SendFeishuTest(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                      std::string_view account_name, std::string_view site_name, std::string_view site_url,
                      const FeishuSiteConfig& policy);

// ---- Telegram ----

// 1 to 256 bytes trimmed, digits ":" and 20 to 128 of [A-Za-z0-9_-].
Status ValidateTelegramBotToken(std::string_view token);
// 1 to 32 bytes trimmed, an optional "-" and 1 to 20 digits.
Status ValidateTelegramChatID(std::string_view chat_id);

// Posts sendMessage (parse mode HTML, or Markdown for the format
// "markdown", whose text is then the HTML's rendering in Telegram's
// Markdown) with the inline keyboard when ForceKeyboard is set or the
// format is "html". A text longer than kTelegramMaxTextRunes is cut at a
// point outside any tag or character reference, its open tags closed.
// Errors besides the fixed ones: the transport error without the token (a
// hint when Telegram cannot be reached), "telegram response parse: ..." and
// "telegram send failed: ...".
Status SendTelegramMessage(const IMSendEnv& env, std::string_view bot_token, std::string_view chat_id,
                           const TelegramSiteConfig& policy, const TelegramMessage& message);

Status SendTelegramTest(const IMSendEnv& env, std::string_view bot_token, std::string_view chat_id,
                        std::string_view account_name, std::string_view site_name, std::string_view site_url,
                        const TelegramSiteConfig& policy);

// ---- Pieces with their own rules, for the senders' tests ----

// The address with timestamp (ms) and sign set in its query, re-encoded
// with sorted keys; the address unchanged for a blank secret.
Result<std::string> SignDingTalkWebhook(std::string_view webhook, std::string_view secret, int64_t timestamp_ms);
// Base64 of HMAC-SHA256 keyed by "<timestamp>\n<secret>" over nothing.
std::string SignFeishu(int64_t timestamp_seconds, std::string_view secret);
// Title and text with the keyword line added to the text when needed.
void EnsureIMKeywords(std::string& title, std::string& text);
// A Telegram HTML text cut to at most `max_runes` code points (plus "…" and
// the closing tags of the tags left open), never inside a tag or an entity.
std::string CutTelegramHTML(std::string_view html, std::size_t max_runes);
// `text` with every occurrence of the trimmed token masked, and "[bot_token]"
// for a text that is a bot token as a whole.
std::string SanitizeTelegramErrorMessage(std::string_view text, std::string_view bot_token);
// The accepted-send count of the current minute, per service (tests).
int64_t IMBudgetCountForTesting(std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace quendal
