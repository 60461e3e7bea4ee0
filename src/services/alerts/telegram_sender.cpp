// The Telegram Bot API's sendMessage, optionally through the installation's
// proxy.
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/http/url.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/alert_texts.h"
#include "services/alerts/im_senders.h"
#include "services/alerts/im_transport.h"
#include "services/alerts/site_notify_config.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxBotTokenBytes = 256;
constexpr std::size_t kMaxChatIDBytes = 32;
constexpr int64_t kDefaultTelegramRate = 30;
constexpr std::string_view kBotTokenMaskWhole = "[bot_token]";
constexpr std::string_view kExampleProxy = "http://127.0.0.1:7890";

// Compiled once, on the first call. SendTelegramMessage puts the token into the URL path
// unescaped, which works because the pattern admits just digits, a colon, letters, "_" and "-".
const RE2& BotTokenPattern() {
  static const RE2 pattern(R"(^\d+:[A-Za-z0-9_-]{20,128}$)");
  return pattern;
}

// The leading minus is there because Telegram gives group chats negative ids.
const RE2& ChatIDPattern() {
  static const RE2 pattern(R"(^-?\d{1,20}$)");
  return pattern;
}

// The inline keyboard, or null when it would have no row.
Json InlineKeyboard(const TelegramMessage& m) {
  // Each button gets a row of its own. The first falls back on a default title, while the second
  // needs both its address and its title to appear.
  Json rows = Json::array();
  if (!text::IsBlank(m.url)) {
    const std::string_view title = text::TrimSpace(m.button_title);
    rows.push_back(Json::array(
        {{{"text", std::string(title.empty() ? kDefaultIMButtonTitle : title)}, {"url", m.url}}}));
  }
  if (!text::IsBlank(m.url2) && !text::IsBlank(m.button_title2)) {
    rows.push_back(Json::array({{{"text", m.button_title2}, {"url", m.url2}}}));
  }
  if (rows.empty()) return nullptr;
  return {{"inline_keyboard", std::move(rows)}};
}

// The HTML that the system builds (bold tags and the three character
// references) in Telegram's Markdown: bold as "*", the characters that
// Markdown would read as markup escaped.
std::string HtmlToTelegramMarkdown(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const std::size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;
      // The tag is compared whole, so one with attributes, like any other tag, is dropped while
      // the text around it stays. "<b>a_b</b> &lt;" becomes "*a\_b* <".
      const std::string tag = text::AsciiLower(html.substr(i + 1, close - i - 1));
      if (tag == "b" || tag == "/b" || tag == "strong" || tag == "/strong") out += '*';
      i = close + 1;
      continue;
    }
    if (html[i] == '&') {
      const std::size_t semi = html.find(';', i);
      const std::string_view ref = semi == std::string_view::npos ? "" : html.substr(i, semi - i + 1);
      char plain = 0;
      if (ref == "&amp;") plain = '&';
      if (ref == "&lt;") plain = '<';
      if (ref == "&gt;") plain = '>';
      if (ref == "&quot;") plain = '"';
      if (plain != 0) {
        // A decoded character skips the escaping below, as none of the four is markup in
        // Telegram's Markdown. Decoding happens once: "&amp;lt;" gives "&lt;". An unknown
        // reference does not get here and is copied as text.
        out += plain;
        i = semi + 1;
        continue;
      }
    }
    const char c = html[i++];
    if (c == '_' || c == '*' || c == '`' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

std::string UnreachableHint(bool proxied) {
  std::string hint = "请确认 Quendal 服务器能访问 " + std::string(kTelegramAPIHost);
  if (proxied) return hint + "；已配置代理但仍失败，请检查 proxy_url 是否可用";
  return hint + "；国内网络通常需在 cache/im_notify.json（telegram.proxy_url）配置 HTTP/SOCKS5 代理（如 " +
         std::string(kExampleProxy) + "）";
}

}  // namespace

Status ValidateTelegramBotToken(std::string_view token) {
  const std::string_view t = text::TrimSpace(token);
  // The byte limit is needed beside the pattern, whose leading digits have no upper bound.
  if (t.empty() || t.size() > kMaxBotTokenBytes || !RE2::FullMatch(t, BotTokenPattern())) {
    return Error{std::string(kErrTelegramBotToken)};
  }
  return Status::Ok();
}

Status ValidateTelegramChatID(std::string_view chat_id) {
  const std::string_view c = text::TrimSpace(chat_id);
  if (c.empty() || c.size() > kMaxChatIDBytes || !RE2::FullMatch(c, ChatIDPattern())) {
    return Error{std::string(kErrTelegramChatID)};
  }
  return Status::Ok();
}

std::string CutTelegramHTML(std::string_view html, std::size_t max_runes) {
  if (text::RuneCount(html) <= max_runes) return std::string(html);
  // Walk the characters, remembering the last place outside a tag and a
  // character reference, and the tags open there.
  std::vector<std::string> open, open_at_safe;
  // max_runes counts the characters of the source, tags and references included; the ellipsis and
  // the closing tags come on top. With a limit of 5, "<b>hello</b>" is cut to "<b>he" and comes
  // back as "<b>he…</b>"; with a limit of 2 the cut falls inside the first tag and just "…" is
  // left.
  std::size_t safe = 0, runes = 0, i = 0;
  bool in_tag = false, in_ref = false;
  std::size_t tag_start = 0;
  while (i < html.size() && runes < max_runes) {
    const char c = html[i];
    if (!in_tag && !in_ref) {
      // Noted before the character is read, so when this character opens a tag or a reference, a
      // cut inside it goes back to just in front of it.
      safe = i;
      open_at_safe = open;
    }
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        std::string_view tag = html.substr(tag_start + 1, i - tag_start - 1);
        const bool closing = !tag.empty() && tag.front() == '/';
        if (closing) tag.remove_prefix(1);
        // The name ends at a blank or a slash, so "a href=..." is remembered as "a" and can be
        // closed as "</a>".
        const std::string name = text::AsciiLower(tag.substr(0, tag.find_first_of(" \t\n/")));
        if (closing) {
          // A closing tag that does not match the innermost open one is ignored and leaves the
          // stack as it is.
          if (!open.empty() && open.back() == name) open.pop_back();
        } else if (!name.empty() && html.substr(i - 1, 1) != "/") {
          open.push_back(name);
        }
      }
    } else if (in_ref) {
      if (c == ';') in_ref = false;
    } else if (c == '<') {
      in_tag = true;
      tag_start = i;
    } else if (c == '&') {
      in_ref = true;
    }
    i += text::RuneWidthAt(html, i);
    ++runes;
  }
  // The loop notes a place before each character, so the spot after the last one is taken here.
  // Without this step "<b>hello</b>" cut at 5 would lose its "e".
  if (!in_tag && !in_ref) {
    safe = i;
    open_at_safe = open;
  }
  std::string out(html.substr(0, safe));
  out += "…";
  for (auto it = open_at_safe.rbegin(); it != open_at_safe.rend(); ++it) out += "</" + *it + ">";
  return out;
}

std::string SanitizeTelegramErrorMessage(std::string_view message, std::string_view bot_token) {
  std::string out(text::TrimSpace(message));
  if (out.empty()) return out;
  const std::string token(text::TrimSpace(bot_token));
  out = im_detail::Scrub(out, {{token, MaskTelegramBotToken(token)}});
  // A message that is nothing but a token is replaced whole, which also catches a token other than
  // the one passed in.
  if (RE2::FullMatch(out, BotTokenPattern())) return std::string(kBotTokenMaskWhole);
  return out;
}

Status SendTelegramMessage(const IMSendEnv& env, std::string_view bot_token, std::string_view chat_id,
                           const TelegramSiteConfig& policy, const TelegramMessage& message) {
  const TelegramSiteConfig p = policy.Effective();
  if (Status st = ValidateTelegramBotToken(bot_token); !st) return st;
  if (Status st = ValidateTelegramChatID(chat_id); !st) return st;
  // The input checks come first, so a malformed token or chat id is reported as such even when the
  // rate is used up.
  if (!im_detail::TelegramBudget().Allows(env.now, p.rate_limit_per_minute, kDefaultTelegramRate)) {
    return Error{std::string(kErrTelegramRateLimit)};
  }
  std::string body_text(text::TrimSpace(message.text));
  if (body_text.empty()) body_text = std::string(text::TrimSpace(message.title));
  if (body_text.empty()) return Error{std::string(kErrTelegramEmpty)};
  // The cut has to come before the Markdown conversion, because it finds its way by the HTML tags
  // that the conversion removes.
  body_text = CutTelegramHTML(body_text, kTelegramMaxTextRunes);

  const bool markdown = text::EqualFoldAscii(p.message_format, "markdown");
  if (markdown) body_text = HtmlToTelegramMarkdown(body_text);
  Json body = {{"chat_id", std::string(text::TrimSpace(chat_id))},
               {"disable_web_page_preview", false},
               {"parse_mode", markdown ? "Markdown" : "HTML"},
               {"text", body_text}};
  // A format other than html gets buttons just when the message forces them.
  if (message.force_keyboard || text::EqualFoldAscii(p.message_format, "html")) {
    Json keyboard = InlineKeyboard(message);
    if (!keyboard.is_null()) body["reply_markup"] = std::move(keyboard);
  }

  const std::string token(text::TrimSpace(bot_token));
  const std::string url = "https://" + std::string(kTelegramAPIHost) + "/bot" + token + "/sendMessage";
  // The proxy as normalised by the configuration: a broken one is none.
  TelegramSiteConfig proxied;
  proxied.proxy_url = env.telegram_proxy;
  const std::string proxy = proxied.Effective().proxy_url;
  Result<std::string> reply = im_detail::PostJSON(env, url, json::Dump(body), p.timeout_sec, proxy);
  if (!reply.ok()) {
    // The request URL contains the token and a proxy address can contain a password, so the error
    // text is scrubbed of both before it is returned.
    const std::string scrubbed =
        SanitizeTelegramErrorMessage(im_detail::Scrub(reply.error().message, im_detail::ProxySecrets(proxy)), token);
    const std::string lower = text::AsciiLower(scrubbed);
    for (std::string_view mark : {"timeout", "deadline exceeded", "connection refused", "no such host"}) {
      if (lower.find(mark) != std::string::npos) return Error{"无法连接 Telegram API：" + UnreachableHint(!proxy.empty())};
    }
    return Error{scrubbed};
  }
  Result<nlohmann::ordered_json> parsed = json::Parse(*reply);
  if (!parsed.ok() || !parsed->is_object()) {
    return Error{SanitizeTelegramErrorMessage(
        im_detail::Scrub("telegram response parse: " +
                             (parsed.ok() ? std::string("not an object") : parsed.error().message),
                         im_detail::ProxySecrets(proxy)),
        token)};
  }
  const nlohmann::ordered_json& obj = *parsed;
  // value() below throws when "ok" holds another type, so that is ruled out first. A missing "ok"
  // passes here and counts as a failure there.
  if (obj.contains("ok") && !obj["ok"].is_boolean()) {
    return Error{"telegram response parse: ok is not a boolean"};
  }
  if (obj.value("ok", false)) {
    // Counted just after Telegram has accepted the message, so a refused or failed send does not
    // get this far.
    im_detail::TelegramBudget().Count(env.now);
    return Status::Ok();
  }
  std::string description;
  if (obj.contains("description") && obj["description"].is_string()) {
    description = std::string(text::TrimSpace(obj["description"].get<std::string>()));
  }
  if (description.empty()) description = *reply;
  return Error{SanitizeTelegramErrorMessage(
      im_detail::Scrub("telegram send failed: " + description, im_detail::ProxySecrets(proxy)), token)};
}

Status SendTelegramTest(const IMSendEnv& env, std::string_view bot_token, std::string_view chat_id,
                        std::string_view account_name, std::string_view site_name, std::string_view site_url,
                        const TelegramSiteConfig& policy) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.now.time_since_epoch()).count();
  // The text is built as HTML whatever the policy says, since SendTelegramMessage converts it for
  // Markdown. The forced keyboard makes the button appear there too.
  return SendTelegramMessage(env, bot_token, chat_id, policy,
                             {.title = "",
                              .text = BuildTelegramTestHTML(account_name, site_name, now),
                              .url = http::TrimBaseURL(site_url) + "/agent",
                              .button_title = "打开工作台",
                              .force_keyboard = true});
}

}  // namespace quendal
