/*
 * Reads the tab-separated sites file into Site records and builds the cookie text an agent's login
 * is sent with. The first bad line ends the whole load with a Failure naming path and line number,
 * so a caller gets either a complete, non-empty list or no list. AgentCookie does no escaping of
 * its own and relies on the character check made while loading.
 */
#include "sites.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace quendal::loadgen {
namespace {

// The fields are views into the caller's text, which must outlive them. Empty fields are kept:
// "a\t\tb" gives "a", "" and "b", so the count of fields is one more than the count of tabs.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

}  // namespace

std::string Site::AgentCookie() const {
  return "qd_token=" + token + "; qd_uid=" + std::to_string(owner_uid) + "; qd_uname=" + owner_name;
}

Outcome<std::vector<Site>> LoadSites(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failure{"cannot read the sites file " + path};
  std::vector<Site> sites;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline removes only the '\n'. With CRLF line ends the '\r' would stay on the token and fail
    // the character check below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string_view> f = SplitTabs(line);
    const std::string where = path + ":" + std::to_string(number);
    if (f.size() != 4) return Failure{where + ": expected 4 tab-separated fields"};
    Site s;
    s.key = std::string(f[0]);
    const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), s.owner_uid);
    // The parse must also stop at the field's end: from "12x" from_chars reads 12 without an
    // error, and only the end pointer shows the rest.
    if (ec != std::errc() || end != f[1].data() + f[1].size() || s.owner_uid < 1) {
      return Failure{where + ": bad owner uid"};
    }
    s.owner_name = std::string(f[2]);
    s.token = std::string(f[3]);
    if (s.key.empty() || s.owner_name.empty() || s.token.empty()) return Failure{where + ": empty field"};
    // Cookie values end at ';' and the key travels in a query string: keep
    // both to plain characters.
    for (std::string_view v : {f[0], f[2], f[3]}) {
      for (char c : v) {
        if (c <= ' ' || c == ';' || c == ',' || c == '"' || c == '&' || c == '#' || c == '%' || c == '\\') {
          return Failure{where + ": unsupported character in '" + std::string(v) + "'"};
        }
      }
    }
    sites.push_back(std::move(s));
  }
  if (sites.empty()) return Failure{"the sites file " + path + " lists no site"};
  return sites;
}

}  // namespace quendal::loadgen
