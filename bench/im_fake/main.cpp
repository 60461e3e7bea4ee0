// quendal-imfake: one slow stand-in for the three IM services (DingTalk
// robot, Feishu/Lark bot, Telegram Bot API) for scripts/bench. It listens on
// a loopback port over TLS with a certificate of its own run's authority
// and answers every request with the service's success after a fixed delay,
// as an IM service that has become slow would.
//
//   quendal-imfake --delay-ms D
//
// Prints "listening PORT CAFILE" once ready: the server reaches it with
// QUENDAL_TEST_IM_ROUTE sending the services' hosts to PORT and
// QUENDAL_TEST_IM_CA_FILE=CAFILE. On SIGTERM or SIGINT it prints
// "served N" (requests answered) and exits, removing the CA file.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "support/fake_im.h"

namespace {

using quendal::testing::IMSeen;
using quendal::testing::TestIMAuthority;
using quendal::testing::TlsFakeServer;

constexpr int kDefaultDelayMs = 2000;
constexpr int kMaxDelayMs = 60000;
constexpr auto kStopPoll = std::chrono::milliseconds(100);

volatile sig_atomic_t stop_requested = 0;
void RequestStop(int) { stop_requested = 1; }

// The success each service answers, told apart by the request's path.
TlsFakeServer::Answer Success(const IMSeen& seen) {
  if (seen.path.starts_with("/robot/send")) return {.body = R"({"errcode":0,"errmsg":"ok"})"};
  if (seen.path.starts_with("/open-apis/bot/")) return {.body = R"({"code":0,"msg":"success","data":{}})"};
  if (seen.path.starts_with("/bot") && seen.path.ends_with("/sendMessage")) {
    return {.body = R"({"ok":true,"result":{"message_id":1}})"};
  }
  return {.status = 404, .body = R"({"error":"not found"})"};
}

}  // namespace

int main(int argc, char** argv) {
  int delay_ms = kDefaultDelayMs;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name != "--delay-ms" || i + 1 >= argc) {
      std::fprintf(stderr, "usage: quendal-imfake [--delay-ms D]\n");
      return 2;
    }
    const std::string_view v = argv[i + 1];
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), delay_ms);
    if (ec != std::errc() || end != v.data() + v.size() || delay_ms < 0 || delay_ms > kMaxDelayMs) {
      std::fprintf(stderr, "bad value '%s' for --delay-ms\n", argv[i + 1]);
      return 2;
    }
  }

  // A handler that only sets a flag, so that the destructors run and the CA
  // file goes with them.
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  std::atomic<long> served{0};
  {
    TestIMAuthority ca;
    TlsFakeServer server(ca, [&](const IMSeen& seen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      served.fetch_add(1, std::memory_order_relaxed);
      return Success(seen);
    });
    std::printf("listening %u %s\n", static_cast<unsigned>(server.Port()), ca.CAFile().c_str());
    std::fflush(stdout);
    while (!stop_requested) std::this_thread::sleep_for(kStopPoll);
  }
  std::printf("served %ld\n", served.load());
  std::fflush(stdout);
  return 0;
}
