// quendal-loadgen: the chat-path benchmark's load generator. See Usage() for
// the command line; results go to stdout as one JSON object per line.
#include <signal.h>

#include <iostream>

#include "options.h"
#include "report.h"
#include "scenarios.h"

int main(int argc, char** argv) {
  using namespace quendal::loadgen;
  Outcome<Options> options = ParseOptions(argc, argv);
  if (!options.ok()) {
    std::cerr << "quendal-loadgen: " << options.error() << "\n" << Usage();
    return 2;
  }
  // A socket closed under a write must give an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    switch (options->mode) {
      case Mode::kIdle: return RunIdle(options.value());
      case Mode::kMessage: return RunMessage(options.value());
      case Mode::kFanout: return RunFanout(options.value());
      case Mode::kRelayFanout: return RunRelayFanout(options.value());
      case Mode::kCrash: return RunCrash(options.value());
    }
  } catch (const std::exception& e) {
    Note(std::string("failed: ") + e.what());
    return 1;
  }
  return 1;
}
