// quendal-relay: the WebSocket layer alone, with no database behind it.
// Every text frame a publisher (/pub) sends goes to every subscriber (/sub).
//
//   quendal-relay [--port P] [--threads T]
//
// Listens on 127.0.0.1:P (0: a free port), prints "listening PORT" once
// ready and runs until SIGINT or SIGTERM.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include "beast.h"
#include "io_pool.h"
#include "listener.h"
#include "subscriber_set.h"

namespace {

using namespace quendal::relay;

struct Options {
  unsigned short port = 0;
  unsigned threads = 0;  // 0: one per hardware thread
};

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// Gives false, with the reason printed, on a bad command line.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag != "--port" && flag != "--threads") {
      std::fprintf(stderr, "quendal-relay: unknown argument %s\n", flag.c_str());
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "quendal-relay: %s: missing value\n", flag.c_str());
      return false;
    }
    unsigned long value = 0;
    if (flag == "--port") {
      if (!ParseNumber(argv[i + 1], 65535, value)) {
        std::fprintf(stderr, "quendal-relay: --port: expected 0..65535, got \"%s\"\n", argv[i + 1]);
        return false;
      }
      o.port = static_cast<unsigned short>(value);
    } else {
      if (!ParseNumber(argv[i + 1], 1024, value) || value < 1) {
        std::fprintf(stderr, "quendal-relay: --threads: expected 1..1024, got \"%s\"\n", argv[i + 1]);
        return false;
      }
      o.threads = static_cast<unsigned>(value);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: quendal-relay [--port P] [--threads T]\n");
    return 2;
  }
  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());

  IoPool pool(threads);
  // Declared after the pool, so the sessions it holds go first.
  SubscriberSet subscribers;

  auto listener = std::make_shared<Listener>(pool, subscribers);
  if (auto failed = listener->Listen(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), options.port))) {
    std::fprintf(stderr, "quendal-relay: %s\n", failed->c_str());
    return 1;
  }
  listener->Run();

  net::signal_set signals(pool.first(), SIGINT, SIGTERM);
  signals.async_wait([&pool](beast::error_code, int) { pool.Stop(); });

  std::printf("listening %u\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);

  pool.Run();
  return 0;
}
