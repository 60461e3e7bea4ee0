/*
 * Turns the command line into an Options value, or into a message that says what is wrong. The
 * first argument picks the mode; the rest are taken in pairs, each name looked up in a table of
 * setters that parse, check and store the value. Requirements that depend on the mode are checked
 * last, so the options may come in any order.
 */
#include "options.h"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

namespace quendal::loadgen {
namespace {

// The whole text must be a number within min and max: "", "12x", "+5" and values too large for Int
// are refused, and out is then left as it was. min, max and out must agree on Int, which is why
// callers with other types than int name it.
template <class Int>
bool ParseInt(std::string_view text, Int min, Int max, Int& out) {
  Int v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

bool ParseSeconds(std::string_view text, double& out) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as !(v > 0) so that "nan", which from_chars accepts, is refused too; v <= 0 would let
  // it through. The upper bound also stops "inf".
  if (ec != std::errc() || end != text.data() + text.size() || !(v > 0) || v > 3600) return false;
  out = v;
  return true;
}

bool ParseHostPort(std::string_view text, HostPort& out) {
  // The last colon is the separator, so "::1:8080" gives host "::1" and port 8080. An empty host
  // is refused, which lets ParseOptions read an empty host as an option that was not given.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  HostPort hp;
  hp.host = std::string(text.substr(0, colon));
  if (!ParseInt<uint16_t>(text.substr(colon + 1), 1, 65535, hp.port)) return false;
  out = std::move(hp);
  return true;
}

bool ParseSteps(std::string_view text, std::vector<int>& out) {
  std::vector<int> steps;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    int step = 0;
    // Without a comma, substr takes all that is left. "25,50" gives 25 and 50 in the order
    // written; "25,,50" fails on its empty middle part, while a single comma at the end is
    // accepted.
    if (!ParseInt(text.substr(0, comma), 1, 100, step)) return false;
    steps.push_back(step);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (steps.empty()) return false;
  out = std::move(steps);
  return true;
}

Outcome<Mode> ParseMode(std::string_view name) {
  if (name == "idle") return Mode::kIdle;
  if (name == "message") return Mode::kMessage;
  if (name == "fanout") return Mode::kFanout;
  if (name == "relay-fanout") return Mode::kRelayFanout;
  if (name == "crash") return Mode::kCrash;
  return Failure{"unknown mode '" + std::string(name) + "'"};
}

}  // namespace

// Nothing ties this text to the table in ParseOptions, so a change to an option has to be made in
// both.
std::string Usage() {
  return "usage:\n"
         "  quendal-loadgen idle --count N COMMON\n"
         "  quendal-loadgen message --transport ws|http --visitors V --duration S [--rate-steps 25,50,90]\n"
         "      [--fixed-rate R [--label NAME] [--hand-off-offset N] [--watch-pid PID]] COMMON\n"
         "  quendal-loadgen fanout [--agents A] [--openers K] [--sessions M] COMMON\n"
         "  quendal-loadgen relay-fanout --relay HOST:PORT [--agents A] [--openers K] [--broadcasts M]"
         " [--label NAME]\n"
         "  quendal-loadgen crash --visitors V [--rate R] COMMON   (steps told on stdin: db-kill, db-up,"
         " server-kill, server-up, end)\n"
         "COMMON: --server HOST:PORT --sites FILE [--threads N] [--connect-concurrency C]\n"
         "        [--db-host H] [--db-port P] [--db-user U] [--db-password W] [--db-name D]\n";
}

Outcome<Options> ParseOptions(int argc, char** argv) {
  if (argc < 2) return Failure{"no mode given"};
  Options o;
  Outcome<Mode> mode = ParseMode(argv[1]);
  if (!mode.ok()) return Failure{mode.error()};
  o.mode = mode.value();

  using Setter = std::function<bool(std::string_view)>;
  // One table serves every mode, so an option that the chosen mode has no use for is still parsed
  // and checked. The setters write to o by reference and must not outlive this call.
  const std::map<std::string_view, Setter> setters = {
      {"--server", [&](std::string_view v) { return ParseHostPort(v, o.server); }},
      {"--sites", [&](std::string_view v) { o.sites_file = std::string(v); return !v.empty(); }},
      {"--threads", [&](std::string_view v) { return ParseInt(v, 1, 256, o.threads); }},
      {"--connect-concurrency", [&](std::string_view v) { return ParseInt(v, 1, 100000, o.connect_concurrency); }},
      {"--db-host", [&](std::string_view v) { o.db.host = std::string(v); return !v.empty(); }},
      {"--db-port", [&](std::string_view v) { return ParseInt<uint16_t>(v, 1, 65535, o.db.port); }},
      {"--db-user", [&](std::string_view v) { o.db.user = std::string(v); return true; }},
      {"--db-password", [&](std::string_view v) { o.db.password = std::string(v); return true; }},
      {"--db-name", [&](std::string_view v) { o.db.name = std::string(v); return !v.empty(); }},
      {"--count", [&](std::string_view v) { return ParseInt(v, 1, 1000000, o.count); }},
      {"--transport",
       [&](std::string_view v) {
         if (v == "ws") o.transport = Transport::kWs;
         else if (v == "http") o.transport = Transport::kHttp;
         else return false;
         return true;
       }},
      {"--visitors", [&](std::string_view v) { return ParseInt(v, 1, 1000000, o.visitors); }},
      {"--duration", [&](std::string_view v) { return ParseSeconds(v, o.duration_seconds); }},
      {"--rate-steps", [&](std::string_view v) { return ParseSteps(v, o.rate_steps); }},
      {"--agents", [&](std::string_view v) { return ParseInt(v, 1, 1000000, o.agents); }},
      {"--openers", [&](std::string_view v) { return ParseInt(v, 1, 10000, o.openers); }},
      {"--sessions", [&](std::string_view v) { return ParseInt(v, 1, 10000000, o.sessions); }},
      {"--relay", [&](std::string_view v) { return ParseHostPort(v, o.relay); }},
      {"--broadcasts", [&](std::string_view v) { return ParseInt(v, 1, 10000000, o.broadcasts); }},
      {"--label", [&](std::string_view v) { o.label = std::string(v); return true; }},
      {"--fixed-rate", [&](std::string_view v) {
         // ParseInt needs a plain integer while the field is an optional double, so the value goes
         // through a local. Only whole rates are accepted; "12.5" is refused.
         int rate = 0;
         if (!ParseInt(v, 1, 1000000, rate)) return false;
         o.fixed_rate = rate;
         return true;
       }},
      {"--hand-off-offset", [&](std::string_view v) { return ParseInt<int64_t>(v, 1, 1000000000, o.hand_off_offset); }},
      {"--watch-pid", [&](std::string_view v) { return ParseInt<int64_t>(v, 1, 1 << 30, o.watch_pid); }},
      {"--rate", [&](std::string_view v) {
         // Whole numbers only, as for --fixed-rate.
         int rate = 0;
         if (!ParseInt(v, 1, 1000000, rate)) return false;
         o.rate = rate;
         return true;
       }},
  };

  // The argument after a name is taken as its value even if it begins with dashes: "--label
  // --rate" sets the label to "--rate". When an option is repeated, the last value stands.
  for (int i = 2; i < argc; i += 2) {
    const std::string_view name = argv[i];
    const auto setter = setters.find(name);
    if (setter == setters.end()) return Failure{"unknown option '" + std::string(name) + "'"};
    // Checked before argv[i + 1] is read, as a name at the very end has no value behind it.
    if (i + 1 >= argc) return Failure{"option " + std::string(name) + " needs a value"};
    if (!setter->second(argv[i + 1])) {
      return Failure{"bad value '" + std::string(argv[i + 1]) + "' for " + std::string(name)};
    }
  }

  if (o.mode == Mode::kRelayFanout) {
    // This mode asks for neither --server nor --sites, which the other modes cannot do without.
    if (o.relay.host.empty()) return Failure{"relay-fanout needs --relay HOST:PORT"};
  } else {
    if (o.server.host.empty()) return Failure{"--server HOST:PORT is required"};
    if (o.sites_file.empty()) return Failure{"--sites FILE is required"};
  }
  // The --db-user setter accepts an empty value, so an empty name given on purpose is caught here
  // as well.
  if ((o.mode == Mode::kMessage || o.mode == Mode::kCrash) && o.db.user.empty()) {
    return Failure{"message and crash need --db-user (and the other --db-* options) for the stored check"};
  }
  return o;
}

}  // namespace quendal::loadgen
