// The command line of quendal-eventsbench.
#pragma once

#include <string>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal::eventsbench {

struct Options {
  DbSettings db;               // host, port, user, password, name
  std::string server;          // host:port of the running server
  int events = 2'000'000;      // page events spread over the tables
  int months = 12;             // monthly tables before the current month
  int sites = 50;              // sites of the one owner
  int visitors_per_site = 2000;
  int repeats = 30;            // timed calls of each measurement
};

// Reads "--name value" pairs (arguments after the program name). Errors name
// the option at fault.
Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace quendal::eventsbench
