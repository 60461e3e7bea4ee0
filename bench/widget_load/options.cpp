/*
 * Turns the command line into an Options record for one of two modes. The first argument picks the
 * mode, the rest is read as flag and value pairs, and each value is checked for form as it is
 * read. Rules that span several flags wait until the loop is done, because flags may come in any
 * order. Failure is reported as an empty result plus a message in the caller's string.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "http_conn.h"

namespace quendal::widgetload {
namespace {

// The whole text must be the number: from_chars skips no blanks and takes no plus sign, and "64x"
// fails because parsing stops before the x. A value below the minimum still lands in `out`, so
// callers use it only after a true result.
bool WholeNumber(const std::string& text, int64_t min, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= min;
}

// Labels and file names go into the JSON output as they are.
bool PlainWord(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string Usage() {
  return "usage:\n"
         "  quendal-widgetload get --target HOST:PORT --path PATH --bytes N --label WHO --file NAME\n"
         "                     [--status 200] [--if-none-match ETAG] [--connections 64] [--duration 5]\n"
         "  quendal-widgetload init --target HOST:PORT --sites FILE [--visitors 1000]\n"
         "                     [--connections 64] [--duration 5]\n";
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  if (args.empty()) {
    error = "no mode";
    return std::nullopt;
  }
  if (args[0] == "get") {
    o.mode = Mode::kGet;
  } else if (args[0] == "init") {
    o.mode = Mode::kInit;
  } else {
    error = "unknown mode \"" + args[0] + "\"";
    return std::nullopt;
  }
  // Steps by two, so the argument after a flag is its value even when it starts with "--". A
  // repeated flag overwrites the earlier one.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      error = flag + ": missing value";
      return std::nullopt;
    }
    const std::string& value = args[i + 1];
    int64_t n = 0;
    // Parses into the 64-bit `n` first, so the option keeps its former value when the text is
    // refused.
    auto number = [&](int64_t min, auto& target) {
      if (!WholeNumber(value, min, n)) {
        error = flag + ": expected a whole number of at least " + std::to_string(min) + ", got \"" + value + "\"";
        return false;
      }
      target = static_cast<std::remove_reference_t<decltype(target)>>(n);
      return true;
    };
    if (flag == "--target") {
      const auto hp = ParseHostPort(value);
      if (!hp) {
        error = "--target: expected HOST:PORT, got \"" + value + "\"";
        return std::nullopt;
      }
      o.host = hp->first;
      o.port = hp->second;
    } else if (flag == "--duration") {
      char* end = nullptr;
      o.duration_seconds = std::strtod(value.c_str(), &end);
      // strtod accepts a prefix and also "inf" and "nan", hence the end and finiteness tests.
      // Empty text needs its own test, since there the end pointer already equals the end of the
      // text.
      if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(o.duration_seconds) ||
          o.duration_seconds <= 0) {
        error = "--duration: expected seconds above 0, got \"" + value + "\"";
        return std::nullopt;
      }
    } else if (flag == "--connections") {
      if (!number(1, o.connections)) return std::nullopt;
    } else if (flag == "--visitors") {
      if (!number(1, o.visitors)) return std::nullopt;
    } else if (flag == "--status") {
      if (!number(100, o.status)) return std::nullopt;
    } else if (flag == "--bytes") {
      if (!number(0, o.bytes)) return std::nullopt;
    } else if (flag == "--path") {
      o.path = value;
    } else if (flag == "--if-none-match") {
      o.if_none_match = value;
    } else if (flag == "--sites") {
      o.sites_file = value;
    } else if (flag == "--label" || flag == "--file") {
      if (!PlainWord(value)) {
        error = flag + ": expected lower-case letters, digits, '-' or '_', got \"" + value + "\"";
        return std::nullopt;
      }
      (flag == "--label" ? o.label : o.file) = value;
    } else {
      error = "unknown option " + flag;
      return std::nullopt;
    }
  }
  // These checks don't stop at the first failure: a later one replaces the message, so the last
  // broken rule is the one reported.
  if (o.port == 0) error = "--target is required";
  if (o.mode == Mode::kGet) {
    if (o.path.empty() || o.path[0] != '/') error = "--path is required and starts with /";
    // The default of -1 marks a flag never given; `--bytes 0` is valid.
    if (o.bytes < 0) error = "--bytes is required";
    if (o.label.empty() || o.file.empty()) error = "--label and --file are required";
    // Header values go into the request as they are.
    if (o.if_none_match.find_first_of("\r\n") != std::string::npos) error = "--if-none-match: no line breaks";
    if (o.path.find_first_of(" \r\n") != std::string::npos) error = "--path: no spaces or line breaks";
  } else {
    if (o.sites_file.empty()) error = "--sites is required";
    // With the default of 1000 visitors, `--connections 2000` alone is refused.
    if (o.visitors < o.connections) error = "--visitors must be at least --connections";
  }
  // The string doubles as the failure flag, so it must be empty on entry.
  if (!error.empty()) return std::nullopt;
  return o;
}

}  // namespace quendal::widgetload
