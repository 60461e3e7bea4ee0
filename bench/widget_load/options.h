// The command line of quendal-widgetload: a mode, then --name value pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendal::widgetload {

enum class Mode { kGet, kInit };

struct Options {
  Mode mode = Mode::kGet;
  std::string host;
  uint16_t port = 0;
  int connections = 64;
  double duration_seconds = 5;

  // get: one script, every answer of `status` with `bytes` of body
  std::string path;
  std::string if_none_match;  // sent when set
  int status = 200;
  int64_t bytes = -1;  // required
  std::string label;   // who serves it ("server", "nginx")
  std::string file;    // which script ("loader", "core")

  // init: returning visitors of the bench sites
  std::string sites_file;
  int visitors = 1000;
};

// The options of `args` (after the program name), checked for the mode; the
// error says what is wrong.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

std::string Usage();

}  // namespace quendal::widgetload
