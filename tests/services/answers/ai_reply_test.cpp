/*
 * Follows an AI reply from the site's widget settings to the HTTP request and back to plain text.
 * The settings tests parse JSON only; the others call GenerateAIReply, directly or through the
 * hook, against a local fake endpoint that records requests and answers according to its mode.
 * GoogleTest builds a new fixture for each test, so a mode, key or model set on the fake does not
 * carry over. The mode has to be set before the question is asked.
 */
#include "services/answers/ai_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "services/answers/auto_answer_hooks.h"
#include "support/fake_openai.h"

namespace quendal {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAI;

TEST(AIReplyConfig, ReadsTheWidgetSettings) {
  struct Case {
    const char* name;
    std::string widget_config;
    bool enabled;
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string system_prompt;
  };
  // The expected defaults come from the constants themselves, so these cases check when a default
  // applies and not what it says.
  const std::string base(kDefaultAIBaseURL);
  const std::string model(kDefaultAIModel);
  const std::string prompt(kDefaultAISystemPrompt);
  const std::vector<Case> cases = {
      {"empty text", "", false, base, "", model, prompt},
      {"not JSON", "{ai_enabled: true", false, base, "", model, prompt},
      {"not an object", R"([{"ai_enabled":true}])", false, base, "", model, prompt},
      {"JSON null", "null", false, base, "", model, prompt},
      {"every key set, trimmed",
       R"({"ai_enabled":true,"ai_base_url":"  https://llm.example/v1/  ","ai_api_key":"  sk-1  ",)"
       R"("ai_model":" m-2 ","ai_system":"\u3000Be brief.\n"})",
       true, "https://llm.example/v1", "sk-1", "m-2", "Be brief."},
      {"every trailing slash removed", R"({"ai_base_url":"http://h/api///"})", false, "http://h/api", "", model,
       prompt},
      {"enabled given as the text true", R"({"ai_enabled":"true","ai_api_key":"k"})", false, base, "k", model,
       prompt},
      {"enabled given as 1", R"({"ai_enabled":1})", false, base, "", model, prompt},
      {"enabled false", R"({"ai_enabled":false,"ai_api_key":"k"})", false, base, "k", model, prompt},
      {"blank texts keep the defaults", R"({"ai_base_url":"  ","ai_model":"","ai_system":"\t"})", false, base, "",
       model, prompt},
      {"blank key is empty", R"({"ai_enabled":true,"ai_api_key":"   "})", true, base, "", model, prompt},
      {"keys of the wrong type are ignored, the others still read",
       R"({"ai_enabled":true,"ai_base_url":5,"ai_api_key":["k"],"ai_model":{"m":1},"ai_system":null})", true, base,
       "", model, prompt},
      {"the widget's own settings beside", R"({"primary_color":"#000","ai_enabled":true,"ai_api_key":"k"})", true,
       base, "k", model, prompt},
  };
  for (const auto& c : cases) {
    const SiteAIConfig got = SiteAIConfigFromJSON(c.widget_config);
    EXPECT_EQ(got.enabled, c.enabled) << c.name;
    EXPECT_EQ(got.base_url, c.base_url) << c.name;
    EXPECT_EQ(got.api_key, c.api_key) << c.name;
    EXPECT_EQ(got.model, c.model) << c.name;
    EXPECT_EQ(got.system_prompt, c.system_prompt) << c.name;
    // None of the settings above change the timeout, which is 20 seconds even for unreadable text.
    EXPECT_EQ(got.timeout, 20s) << c.name;
  }
}

// The hook is stricter than the parsed settings: those report enabled as true even with a blank
// key, while the hook also asks for a key that is not blank after trimming.
TEST(AIReplyConfig, HookSwitchesOnOnlyWithABooleanAndAKey) {
  const ChatAutoAnswerHooks hooks = MakeAutoAnswerHooks();
  EXPECT_TRUE(hooks.ai_enabled(R"({"ai_enabled":true,"ai_api_key":"sk-1"})"));
  EXPECT_FALSE(hooks.ai_enabled(R"({"ai_enabled":true,"ai_api_key":" \u3000 "})"));
  EXPECT_FALSE(hooks.ai_enabled(R"({"ai_enabled":true})"));
  EXPECT_FALSE(hooks.ai_enabled(R"({"ai_enabled":"true","ai_api_key":"sk-1"})"));
  EXPECT_FALSE(hooks.ai_enabled(""));
}

class AIReplyTest : public ::testing::Test {
 protected:
  // Asks with fixed credentials and settings that fit the fake, so a test varies only the message,
  // the timeout or the fake's mode.
  Result<std::string> Ask(const std::string& message, std::chrono::milliseconds timeout = 5s) {
    return GenerateAIReply(message, true, fake_.BaseURL(), "sk-fake-key", "gpt-test", timeout, "Be brief.");
  }
  // A success is turned into a text of its own, so a comparison with an expected error fails and
  // shows the answer that came instead.
  static std::string ErrorOf(const Result<std::string>& r) {
    return r.ok() ? "(answer: " + *r + ")" : r.error().message;
  }

  FakeOpenAI fake_;
};

TEST_F(AIReplyTest, PostsTheQuestionAndGivesThePlainAnswer) {
  fake_.SetExpectedModel("gpt-test");
  // The answer has markup, leading blanks and a final newline, and the caller must get only the
  // bare text.
  fake_.SetAnswerText("  <b>We open</b> at 9.\n");
  Result<std::string> got = Ask("  What are your hours?  ");
  ASSERT_TRUE(got.ok()) << got.error().message << " " << ::testing::PrintToString(fake_.Problems());
  EXPECT_EQ(*got, "We open at 9.");

  const std::vector<FakeOpenAI::Seen> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer sk-fake-key");
  // The body is compared as text, so the alphabetical key order, the number formats and the system
  // message before the user message are all pinned. The question is sent trimmed.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":512,"messages":[{"content":"Be brief.","role":"system"},)"
            R"({"content":"What are your hours?","role":"user"}],"model":"gpt-test","temperature":0.3})");
}

TEST_F(AIReplyTest, TrailingSlashesOfTheBaseGiveNoDoubleSlash) {
  // The last suffix ends in blanks after the slash, so trimming must come before the slashes are
  // removed; the other way round, the slash would stay.
  for (const std::string suffix : {"/", "///", "/ \n"}) {
    Result<std::string> got =
        GenerateAIReply("hi", true, " " + fake_.BaseURL() + suffix, "sk-fake-key", "m", 5s, "p");
    EXPECT_TRUE(got.ok()) << "suffix \"" << suffix << "\": " << ErrorOf(got);
  }
  for (const FakeOpenAI::Seen& s : fake_.Requests()) EXPECT_EQ(s.path, "/v1/chat/completions");
  // Without this count the loop above would also pass if no request had arrived.
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

// Runs the whole path: the hook parses the widget settings and passes them on. The base address
// ends in a slash and the key has blanks around it, so the request is right only if the cleaned
// values are used.
TEST_F(AIReplyTest, SiteSettingsReachTheEndpointThroughTheHook) {
  fake_.SetExpectedModel("site-model");
  fake_.SetApiKey("sk-site");
  const std::string widget_config = R"({"ai_enabled":true,"ai_base_url":")" + fake_.BaseURL() +
                                    R"(/","ai_api_key":" sk-site ","ai_model":"site-model","ai_system":"Site prompt"})";
  Result<std::string> got = MakeAutoAnswerHooks().generate_ai_reply("Any discounts?", widget_config);
  ASSERT_TRUE(got.ok()) << got.error().message;
  // No answer text was set, so this is the one the fake gives by default.
  EXPECT_EQ(*got, "Hello from the fake AI");
  const std::vector<FakeOpenAI::Seen> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer sk-site");
  EXPECT_NE(seen[0].body.find(R"({"content":"Site prompt","role":"system"})"), std::string::npos) << seen[0].body;
}

TEST_F(AIReplyTest, EveryFailureIsAnError) {
  struct Case {
    const char* name;
    // The status and body that follow are used by kRaw; the other modes leave them at 0 and empty.
    FakeOpenAI::Mode mode;
    int raw_status;
    std::string raw_body;
    std::string want;  // the error, or its start when ending in "*"
  };
  using M = FakeOpenAI::Mode;
  // Two errors tell empty answers apart. "empty ai response" means there was no choice to read:
  // the list is empty, null or missing. "empty ai text" means a choice was there but gave no text,
  // for example because only markup was left to strip.
  const std::vector<Case> cases = {
      {"401 gives its status line", M::kUnauthorized, 0, "", "ai http 401 Unauthorized"},
      {"server error", M::kRaw, 500, R"({"error":"boom"})", "ai http 500 Internal Server Error"},
      {"empty choices", M::kEmptyChoices, 0, "", "empty ai response"},
      {"null choices", M::kRaw, 200, R"({"choices":null})", "empty ai response"},
      {"no choices key", M::kRaw, 200, R"({"id":"x"})", "empty ai response"},
      {"markup only", M::kMarkupOnly, 0, "", "empty ai text"},
      {"null content", M::kRaw, 200, R"({"choices":[{"message":{"content":null}}]})", "empty ai text"},
      {"choice without message", M::kRaw, 200, R"({"choices":[{}]})", "empty ai text"},
      {"answer over 1 MiB", M::kOversized, 0, "", std::string(http::kErrBodyTooLarge)},
  };
  for (const auto& c : cases) {
    fake_.SetMode(c.mode);
    fake_.SetRaw(c.raw_status, c.raw_body);
    EXPECT_EQ(ErrorOf(Ask("hello")), c.want) << c.name;
  }
  // Bodies that do not decode: the decoder's error, whatever its words.
  for (const std::string body : {"not json", R"(["choices"])", R"({"choices":"many"})",
                                 R"({"choices":[{"message":{"content":42}}]})", ""}) {
    // Each body comes with status 200, so the failure must come from decoding. That includes an
    // empty body and a content that is a number.
    fake_.SetMode(M::kRaw);
    fake_.SetRaw(200, body);
    Result<std::string> got = Ask("hello");
    EXPECT_FALSE(got.ok()) << body;
  }
  // The fake noted nothing wrong with the requests, so the errors above come from its answers and
  // not from a malformed question.
  EXPECT_TRUE(fake_.Problems().empty()) << ::testing::PrintToString(fake_.Problems());
}

TEST_F(AIReplyTest, DisabledOrBlankSendsNothing) {
  struct Case {
    const char* name;
    bool enabled;
    std::string message;
    std::string key;
  };
  // Each case breaks one condition and keeps the other two valid, so each check is tested alone.
  // All three give the same error.
  const std::vector<Case> cases = {
      {"not enabled", false, "hello", "sk-fake-key"},
      {"blank message", true, " \u3000\n", "sk-fake-key"},
      {"blank key", true, "hello", "  "},
  };
  for (const auto& c : cases) {
    Result<std::string> got = GenerateAIReply(c.message, c.enabled, fake_.BaseURL(), c.key, "m", 5s, "p");
    EXPECT_EQ(ErrorOf(got), "ai disabled") << c.name;
  }
  // The error text alone would not prove this: the check must happen before anything is sent.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(AIReplyTest, ASlowEndpointIsCutOffAtTheTimeout) {
  fake_.SetMode(FakeOpenAI::Mode::kDelay);
  // The fake waits ten times as long as the 300 ms the caller allows, which leaves a wide margin
  // on a slow machine.
  fake_.SetDelay(3s);
  const std::string error = ErrorOf(Ask("hello", 300ms));
  // A match at position 0 means the text starts with this prefix; what follows it is not pinned.
  EXPECT_EQ(error.rfind("timeout: ", 0), 0u) << error;
}

TEST_F(AIReplyTest, TransportFailureIsTheError) {
  // Port 1 on loopback has no listener.
  Result<std::string> got = GenerateAIReply("hello", true, "http://127.0.0.1:1/v1", "sk-fake-key", "m", 5s, "p");
  const std::string error = ErrorOf(got);
  EXPECT_EQ(error.rfind("connection refused: ", 0), 0u) << error;
}

TEST_F(AIReplyTest, ARedirectIsNotFollowedAndTheKeyStaysHome) {
  fake_.SetMode(FakeOpenAI::Mode::kRedirect);
  // A redirect counts as a failure like any other status that is not a success, and its status
  // line becomes the error.
  EXPECT_EQ(ErrorOf(Ask("hello")), "ai http 302 Found");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  // Runs before the check for an empty list so that, if a redirect is ever followed, the output
  // also says whether the key went along.
  for (const FakeOpenAI::Seen& s : fake_.RedirectTargetRequests()) {
    EXPECT_FALSE(s.headers.Has("Authorization")) << "the API key reached another host";
  }
  EXPECT_TRUE(fake_.RedirectTargetRequests().empty()) << "the redirect was followed";
}

}  // namespace
}  // namespace quendal
