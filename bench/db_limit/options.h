// The command line of quendal-dblimit.
#pragma once

#include <string>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal::dblimit {

// Which of the server's paths the workers run: a visitor's message over its
// socket, or the widget's init call of a returning visitor.
enum class Path { kMessage, kInit };

struct Options {
  DbSettings db;         // host, port, user, password, name
  int connections = 30;  // the server's default max_open_conns
  double duration_seconds = 10;
  int visitors = 1000;
  int sites = 0;  // required
  Path path = Path::kMessage;
};

// Reads "--name value" pairs (arguments after the program name). Errors name
// the option at fault.
Result<Options> ParseOptions(const std::vector<std::string>& args);

// One line per option, for --help and errors.
std::string Usage();

}  // namespace quendal::dblimit
