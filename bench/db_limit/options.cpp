/*
 * Turns the command line into an Options value or an error that main prints together with the
 * usage text. ParseOptions walks the arguments in pairs, sends numbers through PositiveInt or
 * PositiveSeconds and stops at the first bad one. Rules that involve defaults or several options
 * are checked after the loop, so the order of the flags does not matter.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quendal::dblimit {
namespace {

// The whole text must be digits that fit an int: "12x" stops before the end, "+5" and " 5" do not
// parse, and an overflowing number sets `ec`. All are refused, as are 0 and negative numbers.
Result<int> PositiveInt(const std::string& name, const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return Error{"--" + name + ": expected a whole number of at least 1, got \"" + text + "\""};
  }
  return value;
}

// Fractions and exponents are accepted, so "0.5" and "1e1" work. strtod also reads "inf" and
// "nan", hence the finite check, which catches overflow too.
Result<double> PositiveSeconds(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) {
    return Error{"--" + name + ": expected a number of seconds above 0, got \"" + text + "\""};
  }
  return value;
}

}  // namespace

std::string Usage() {
  // The defaults for connections, duration, visitors and path repeat the initializers in Options;
  // change both together.
  return "usage: quendal-dblimit --sites N --db-name NAME [options]\n"
         "  --db-host HOST       database host (127.0.0.1)\n"
         "  --db-port PORT       database port (3306)\n"
         "  --db-user USER\n"
         "  --db-password PASSWORD\n"
         "  --db-name NAME       schema with the server's tables\n"
         "  --connections C      pool size, one worker per connection (30)\n"
         "  --duration S         seconds of load (10)\n"
         "  --visitors V         visitors created, each with an accepted session (1000)\n"
         "  --sites N            active sites the visitors are spread over (first N by id)\n"
         "  --path message|init  the statements of a visitor's message (with an accepted\n"
         "                       session) or of a returning visitor's init (message)\n";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  // Whatever follows a flag is its value, even if it starts with dashes: "--sites --visitors"
  // fails as a bad number for --sites. A repeated flag keeps its last value.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag.size() < 3 || flag.compare(0, 2, "--") != 0) return Error{"unexpected argument \"" + flag + "\""};
    const std::string name = flag.substr(2);
    if (i + 1 >= args.size()) return Error{flag + ": missing value"};
    const std::string& value = args[i + 1];

    if (name == "db-host") {
      o.db.host = value;
    } else if (name == "db-port") {
      o.db.port = value;
    } else if (name == "db-user") {
      o.db.user = value;
    } else if (name == "db-password") {
      o.db.password = value;
    } else if (name == "db-name") {
      o.db.name = value;
    } else if (name == "path") {
      if (value == "message") {
        o.path = Path::kMessage;
      } else if (value == "init") {
        o.path = Path::kInit;
      } else {
        return Error{"--path: expected message or init, got \"" + value + "\""};
      }
    } else if (name == "duration") {
      auto v = PositiveSeconds(name, value);
      if (!v) return v.error();
      o.duration_seconds = *v;
    } else {
      // The remaining flags are all whole numbers, so one parse serves them through a pointer to
      // the field; a null pointer means the name is unknown.
      int* target = name == "connections" ? &o.connections
                    : name == "visitors"  ? &o.visitors
                    : name == "sites"     ? &o.sites
                                          : nullptr;
      if (!target) return Error{"unknown option " + flag};
      auto v = PositiveInt(name, value);
      if (!v) return v.error();
      *target = *v;
    }
  }
  if (o.db.name.empty()) return Error{"--db-name is required"};
  // Zero can only be the untouched default here, because PositiveInt never returns less than 1.
  if (o.sites < 1) return Error{"--sites is required"};
  // Defaults count as well: --connections 2000 alone is refused against the default 1000 visitors.
  // RunSteps relies on this to give each worker a share that is not empty.
  if (o.visitors < o.connections) {
    return Error{"--visitors (" + std::to_string(o.visitors) + ") must be at least --connections (" +
                 std::to_string(o.connections) + "): every worker needs a visitor of its own"};
  }
  return o;
}

}  // namespace quendal::dblimit
