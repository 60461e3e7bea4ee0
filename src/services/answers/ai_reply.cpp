/*
 * Turns a site's widget settings into an AI configuration and sends one visitor question to a
 * chat-completions endpoint. Settings are read key by key over the defaults of SiteAIConfig, so a
 * bad value costs only its own field. The call runs in a fixed order: gate, request, status check,
 * decoding, removal of markup; the first step that fails ends it with an Error. No state is kept
 * between calls.
 */
#include "services/answers/ai_reply.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/http_types.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/common/plaintext.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The answer fields read back; every other field is ignored.
struct AIChoiceMessage {
  std::string content;
};
struct AIChoice {
  AIChoiceMessage message;
};
struct AIAnswer {
  std::vector<AIChoice> choices;
};

// The three overloads follow the nesting of the answer, choices[].message.content, from the inside
// out.
void ReadJsonFields(json::ObjectReader& r, AIChoiceMessage& m) { r.Field("content", m.content); }
void ReadJsonFields(json::ObjectReader& r, AIChoice& c) { r.Field("message", c.message); }
void ReadJsonFields(json::ObjectReader& r, AIAnswer& a) { r.Field("choices", a.choices); }

// "401 Unauthorized": the code and its standard reason text.
std::string StatusLine(int status) {
  std::string line = std::to_string(status);
  const std::string reason = http::StatusText(status);
  // A code without a reason text gives the bare number, with no blank after it.
  if (!reason.empty()) line += " " + reason;
  return line;
}

// The text value of `key` when it is a string that is not blank, trimmed.
void ReadText(const nlohmann::json& settings, const char* key, std::string& out) {
  const auto it = settings.find(key);
  // Leaving `out` untouched is what preserves a default: the caller passes a field that already
  // holds it.
  if (it == settings.end() || !it->is_string()) return;
  std::string value = Trimmed(it->get_ref<const std::string&>());
  if (!value.empty()) out = std::move(value);
}

}  // namespace

SiteAIConfig SiteAIConfigFromJSON(std::string_view widget_config) {
  SiteAIConfig config;
  // The one parser of widget_config: anything but an object gives the
  // widget defaults, which hold no AI key.
  const nlohmann::json settings = WidgetConfigJSON(widget_config);
  // Only a JSON true or false counts; 1 or "true" leaves the answers switched off.
  if (const auto it = settings.find("ai_enabled"); it != settings.end() && it->is_boolean()) {
    config.enabled = it->get<bool>();
  }
  if (const auto it = settings.find("ai_base_url"); it != settings.end() && it->is_string()) {
    const std::string& value = it->get_ref<const std::string&>();
    if (!text::IsBlank(value)) config.base_url = http::TrimBaseURL(value);
  }
  if (const auto it = settings.find("ai_api_key"); it != settings.end() && it->is_string()) {
    // No blank test is needed here: the default key is empty too, and AIAnswersEnabled treats both
    // alike.
    config.api_key = Trimmed(it->get_ref<const std::string&>());
  }
  ReadText(settings, "ai_model", config.model);
  ReadText(settings, "ai_system", config.system_prompt);
  return config;
}

// GenerateAIReply repeats both conditions, so a caller that skips this check gets kErrAIDisabled
// rather than a request without a key.
bool AIAnswersEnabled(const SiteAIConfig& config) { return config.enabled && !text::IsBlank(config.api_key); }

Result<std::string> GenerateAIReply(std::string_view message, bool enabled, std::string_view base_url,
                                    std::string_view api_key, std::string_view model,
                                    std::chrono::milliseconds timeout, std::string_view system_prompt) {
  if (!enabled) return Error{std::string(kErrAIDisabled)};
  const std::string question = Trimmed(message);
  // Trimming keeps a line break pasted along with the key out of the Authorization header.
  const std::string key = Trimmed(api_key);
  if (question.empty() || key.empty()) return Error{std::string(kErrAIDisabled)};
  std::string base = http::TrimBaseURL(base_url);
  // SiteAIConfigFromJSON already fills in the default; this covers callers that pass their own
  // address.
  if (base.empty()) base = std::string(kDefaultAIBaseURL);

  // A brace list of pairs that start with a string becomes a JSON object, so each message is an
  // object with role and content, the system prompt first.
  const nlohmann::json body = {
      {"model", std::string(model)},
      {"messages",
       nlohmann::json::array({
           {{"role", "system"}, {"content", std::string(system_prompt)}},
           {{"role", "user"}, {"content", question}},
       })},
      {"temperature", 0.3},
      {"max_tokens", 512},
  };

  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + key);
  req.body = json::Dump(body);  // keys in sorted order
  req.timeout = timeout.count() > 0 ? timeout : kAIReplyTimeout;
  req.max_body_bytes = kAIMaxAnswerBytes;
  req.follow_redirects = false;  // the key must not reach another host

  Result<http::ClientResponse> res = http::Send(req);
  if (!res) return res.error();
  // Since redirects are not followed, a 302 ends here as an error as well; only a status below 300
  // goes on to decoding.
  if (res->status >= 300) return Error{"ai http " + StatusLine(res->status)};

  json::ObjectReader reader;
  if (Status st = json::ParseObject(res->body, kAIMaxAnswerBytes, reader); !st) return st.error();
  AIAnswer answer;
  ReadJsonFields(reader, answer);
  // ReadJsonFields returns nothing: a field that does not fit shows up only in the reader, so this
  // test must come before `answer` is used.
  if (!reader.ok()) return Error{reader.error()};
  if (answer.choices.empty()) return Error{std::string(kErrEmptyAIResponse)};
  // front() relies on the empty check above. Markup is removed before the next test, so content
  // made of markup alone counts as empty.
  std::string text = SanitizePlainText(answer.choices.front().message.content);
  if (text.empty()) return Error{std::string(kErrEmptyAIText)};
  return text;
}

Result<std::string> GenerateAIReply(std::string_view message, const SiteAIConfig& config) {
  return GenerateAIReply(message, config.enabled, config.base_url, config.api_key, config.model, config.timeout,
                         config.system_prompt);
}

}  // namespace quendal
