/*
 * Adapts the FAQ matcher and the AI call to the chat core's hook signatures with lambdas that
 * capture nothing. Both AI hooks parse the widget_config text they are handed on each call, so no
 * settings are cached here.
 */
#include "services/answers/auto_answer_hooks.h"

#include "platform/log.h"
#include "services/answers/ai_reply.h"
#include "services/answers/faq_answer.h"

namespace quendal {

ChatAutoAnswerHooks MakeAutoAnswerHooks() {
  ChatAutoAnswerHooks hooks;
  hooks.match_faq = [](Database& db, int64_t site_id, const std::string& text) -> std::optional<std::string> {
    std::optional<FAQAnswer> found = MatchFAQAnswer(db, site_id, text);
    if (!found) return std::nullopt;
    // Only the text goes on; the entry's id is dropped.
    return std::move(found->answer);
  };
  hooks.ai_enabled = [](const std::string& widget_config) {
    return AIAnswersEnabled(SiteAIConfigFromJSON(widget_config));
  };
  hooks.generate_ai_reply = [](const std::string& text, const std::string& widget_config) -> Result<std::string> {
    Result<std::string> answer = GenerateAIReply(text, SiteAIConfigFromJSON(widget_config));
    if (!answer.ok()) log::Debug("[ai] reply failed: " + answer.error().message);
    return answer;
  };
  return hooks;
}

}  // namespace quendal
