// The chat core's automatic-answer hooks, served by the FAQ matcher and the
// AI endpoint of the site's widget settings.
#pragma once

#include "services/chat/chat_hooks.h"

namespace quendal {

// match_faq: MatchFAQAnswer's answer. ai_enabled: the site's AI settings
// (SiteAIConfigFromJSON) switch AI answers on and hold a key that is not
// blank. generate_ai_reply: GenerateAIReply with those settings; a failure
// is logged at debug level only (without the key) and returned.
ChatAutoAnswerHooks MakeAutoAnswerHooks();

}  // namespace quendal
