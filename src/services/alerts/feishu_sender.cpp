// The Feishu/Lark custom bot: an interactive card, signed in the body.
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/http/url.h"
#include "platform/json.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/alert_texts.h"
#include "services/alerts/im_senders.h"
#include "services/alerts/im_transport.h"
#include "services/alerts/site_notify_config.h"

namespace quendal {
namespace {

using Json = nlohmann::json;

// Both the validation and HookId search for this marker at any position, so a path may have
// something before it.
constexpr std::string_view kFeishuHookPath = "/open-apis/bot/v2/hook/";
constexpr int64_t kDefaultFeishuRate = 18;

// The hook id of a webhook (after the marker, up to "/", "?" or "#").
std::string HookId(std::string_view webhook) {
  // Used only to mask the id in error texts. An address ending in "/hook/abc?x=1" gives "abc";
  // with no "/", "?" or "#" after the marker, the id runs to the end, and without the marker the
  // result is "".
  const std::size_t at = webhook.find(kFeishuHookPath);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + kFeishuHookPath.size();
  const std::size_t end = webhook.find_first_of("/?#", start);
  return std::string(webhook.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Title and text are taken by value because EnsureIMKeywords may extend the text in place.
Json BuildCard(std::string title, std::string text, std::string_view url, std::string_view button_title,
               bool with_button) {
  EnsureIMKeywords(title, text);
  Json elements = Json::array();
  elements.push_back({{"tag", "div"}, {"text", {{"tag", "lark_md"}, {"content", text}}}});
  // Without a button the card holds the text element alone and the address is not sent at all.
  if (with_button && !text::IsBlank(url)) {
    const std::string_view button = text::TrimSpace(button_title);
    // Json::array is spelled out for the one-button list because nlohmann's brace lists are
    // ambiguous around a single value, which may be taken as that value itself instead of an array
    // of one.
    elements.push_back(
        {{"tag", "action"},
         {"actions", Json::array({{{"tag", "button"},
                                   {"text", {{"tag", "plain_text"},
                                             {"content", std::string(button.empty() ? kDefaultIMButtonTitle : button)}}},
                                   {"type", "primary"},
                                   {"url", std::string(url)}}})}});
  }
  return {{"header", {{"title", {{"tag", "plain_text"}, {"content", title}}}, {"template", "blue"}}},
          {"elements", std::move(elements)}};
}

}  // namespace

// `path` is filled by WebhookPasses, so the marker test has to come after it. The marker is sought
// in the path alone; one that appears only in the query does not pass.
Status ValidateFeishuWebhook(std::string_view webhook, const FeishuSiteConfig& policy) {
  const FeishuSiteConfig p = policy.Effective();
  std::string path;
  if (!im_detail::WebhookPasses(webhook, p.webhook_host_allowlist.value_or(std::vector<std::string>{}),
                                p.allow_insecure_webhook, path) ||
      path.find(kFeishuHookPath) == std::string::npos) {
    return Error{std::string(kErrFeishuWebhook)};
  }
  return Status::Ok();
}

// No prefix is required here, unlike a DingTalk secret. A blank one trims to 0 bytes and passes,
// and SendFeishuMessage then leaves the message unsigned.
Status ValidateFeishuSecret(std::string_view secret) {
  if (text::TrimSpace(secret).size() > kMaxSigningSecretBytes) return Error{std::string(kErrFeishuSecret)};
  return Status::Ok();
}

// The roles differ from DingTalk's: timestamp and secret together form the key, and the signed
// text is empty. For 1700000000 and "abc" the key is "1700000000\nabc". The secret is used exactly
// as given, so the caller has to trim it first.
std::string SignFeishu(int64_t timestamp_seconds, std::string_view secret) {
  return im_detail::HmacSha256Base64(std::to_string(timestamp_seconds) + "\n" + std::string(secret), "");
}

// Checks run from cheap to costly: address, secret, budget, then the post. A refusal by one of the
// first three returns a fixed text and never reaches the network.
Status SendFeishuMessage(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                         const FeishuSiteConfig& policy, const IMMessage& message) {
  const FeishuSiteConfig p = policy.Effective();
  if (Status st = ValidateFeishuWebhook(webhook, p); !st) return st;
  if (Status st = ValidateFeishuSecret(secret); !st) return st;
  // This only asks whether there is room; the send is entered by Count after the service accepts
  // it, so a failed post leaves the budget as it was.
  if (!im_detail::FeishuBudget().Allows(env.now, p.rate_limit_per_minute, kDefaultFeishuRate)) {
    return Error{std::string(kErrFeishuRateLimit)};
  }
  // The format decides only about the button. The message type stays "interactive" for every
  // format, so another value still sends a card, just without a button.
  const bool with_button =
      text::EqualFoldAscii(p.message_format, "interactive") || text::EqualFoldAscii(p.message_format, "actionCard");
  Json body = {{"msg_type", "interactive"},
               {"card", BuildCard(message.title, message.text, message.url, message.button_title, with_button)}};
  const std::string key(text::TrimSpace(secret));
  if (!key.empty()) {
    // Whole seconds here, where DingTalk signs milliseconds. The body must carry the very number
    // that was signed, because the service computes the signature again from it; reading the clock
    // twice could make the two differ.
    const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(env.now.time_since_epoch()).count();
    body["timestamp"] = std::to_string(ts);
    body["sign"] = SignFeishu(ts, key);
  }

  const std::string address(text::TrimSpace(webhook));
  // Whatever the transport or the service says passes the masks.
  const std::string hook = HookId(address);
  // The signature travels in the body, so the address posted is the plain one and a single entry
  // covers it. The hook id and the secret have their own entries for texts that name them without
  // the address.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {address, MaskFeishuWebhook(address)}, {hook, MaskCredentialValue(hook)}, {key, "***"}};
  auto fail = [&secrets](const std::string& text) { return Error{im_detail::Scrub(text, secrets)}; };

  Result<std::string> reply = im_detail::PostJSON(env, address, json::Dump(body), p.timeout_sec, "");
  if (!reply.ok()) return fail(reply.error().message);
  Result<nlohmann::ordered_json> parsed = json::Parse(*reply);
  // The object check must come before the lookups below, since reading a key from an array or a
  // number would throw.
  if (!parsed.ok() || !parsed->is_object()) {
    return fail("feishu response parse: " + (parsed.ok() ? std::string("not an object") : parsed.error().message));
  }
  const nlohmann::ordered_json& obj = *parsed;
  int64_t code = 0;
  std::string msg;
  // A missing code stays 0 and is taken as success, while one of another type, such as the string
  // "0", is a parse failure.
  if (obj.contains("code")) {
    if (!obj["code"].is_number_integer()) return fail("feishu response parse: code is not an integer");
    code = obj["code"].get<int64_t>();
  }
  // The text only explains a failure, so a missing or non-string msg is left empty instead of
  // failing the send.
  if (obj.contains("msg") && obj["msg"].is_string()) msg = obj["msg"].get<std::string>();
  if (code != 0) return fail("feishu code=" + std::to_string(code) + " msg=" + msg);
  // Reached only with code 0, and counted in the minute of env.now, the same one that Allows
  // looked at.
  im_detail::FeishuBudget().Count(env.now);
  return Status::Ok();
}

// Goes through SendFeishuMessage like a real alert, so the test obeys the same checks and takes
// one send from the shared budget when accepted. The button is shown only for the formats
// "interactive" and "actionCard".
Status SendFeishuTest(const IMSendEnv& env, std::string_view webhook, std::string_view secret,
                      std::string_view account_name, std::string_view site_name, std::string_view site_url,
                      const FeishuSiteConfig& policy) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.now.time_since_epoch()).count();
  const IMTitledText t = BuildFeishuTestMarkdown(account_name, site_name, site_url, now);
  return SendFeishuMessage(env, webhook, secret, policy,
                           {.title = t.title,
                            .text = t.text,
                            .url = http::TrimBaseURL(site_url) + "/agent",
                            .button_title = "打开工作台"});
}

}  // namespace quendal
