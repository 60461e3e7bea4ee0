// The command line of quendal-loadgen: a mode, then --name value pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outcome.h"

namespace quendal::loadgen {

enum class Mode { kIdle, kMessage, kFanout, kRelayFanout, kCrash };
enum class Transport { kWs, kHttp };

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

struct DbOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string name = "quendal";
};

struct Options {
  Mode mode = Mode::kIdle;
  HostPort server;
  std::string sites_file;
  DbOptions db;
  int threads = 4;
  int connect_concurrency = 256;

  // idle
  int count = 20000;

  // message
  Transport transport = Transport::kWs;
  int visitors = 1000;
  double duration_seconds = 10;
  std::vector<int> rate_steps{25, 50, 90};  // percent of the highest rate
  // Set: one open-loop phase at this rate instead of the search; its lines
  // carry `label`.
  std::optional<double> fixed_rate;
  // Above 0: after the warm-up every session the owners accepted is handed
  // to the user whose id is the owner's plus this, who has no console open.
  int64_t hand_off_offset = 0;
  // Above 0: the resident memory of this process (the server, on this
  // machine) is read a third into the fixed-rate phase and at its end.
  int64_t watch_pid = 0;

  // crash (also --visitors)
  double rate = 500;  // messages per second over all visitors

  // fanout and relay-fanout
  int agents = 1000;
  int openers = 16;
  int sessions = 3000;  // fanout
  HostPort relay;       // relay-fanout
  int broadcasts = 5000;
  std::string label;
};

// The options of argv, checked for the mode; the failure says what is wrong.
Outcome<Options> ParseOptions(int argc, char** argv);

// One line per mode and option, for a bad command line.
std::string Usage();

}  // namespace quendal::loadgen
