/*
 * Turns the command line into an Options value and holds the usage text. ParseOptions walks the
 * arguments in pairs, copies the database and server texts as they are, and passes counts through
 * PositiveInt. The first problem ends the parse with an error, and the required settings are
 * checked once all pairs are read.
 */
#include "options.h"

#include <charconv>

namespace quendal::eventsbench {
namespace {

// The number must use up the whole text: "12x" stops at the x, "+5" and "" hold no number for
// from_chars, and 3000000000 overflows a 32-bit int, so each gives the error, as do 0 and
// negatives.
Result<int> PositiveInt(const std::string& name, const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return Error{"--" + name + ": expected a whole number of at least 1, got \"" + text + "\""};
  }
  return value;
}

}  // namespace

// The defaults in brackets are typed by hand, so keep them equal to the initialisers in Options.
std::string Usage() {
  return "usage: quendal-eventsbench --server HOST:PORT --db-name NAME [options]\n"
         "  --db-host HOST --db-port PORT --db-user USER --db-password PASSWORD\n"
         "  --events N             page events spread over the tables (2000000)\n"
         "  --months M             monthly tables before the current month (12)\n"
         "  --sites S              sites of the benchmark's owner (50)\n"
         "  --visitors-per-site V  visitors of each site, each with one chat (2000)\n"
         "  --repeats R            timed calls of each measurement (30)\n";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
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
    } else if (name == "server") {
      o.server = value;
    } else {
      // The remaining options are all counts; a null target means the name is unknown.
      int* target = name == "events"              ? &o.events
                    : name == "months"            ? &o.months
                    : name == "sites"             ? &o.sites
                    : name == "visitors-per-site" ? &o.visitors_per_site
                    : name == "repeats"           ? &o.repeats
                                                  : nullptr;
      if (!target) return Error{"unknown option " + flag};
      auto v = PositiveInt(name, value);
      if (!v) return v.error();
      *target = *v;
    }
  }
  if (o.db.name.empty()) return Error{"--db-name is required"};
  // An absent --server leaves the text empty and fails here too.
  if (o.server.find(':') == std::string::npos) return Error{"--server HOST:PORT is required"};
  return o;
}

}  // namespace quendal::eventsbench
