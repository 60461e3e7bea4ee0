/*
 * Turns a user, an optional site and a number of days into the JSON of a statistics page. The day
 * window comes first, because its bounds limit the windowed queries and its day keys give the
 * slots of all daily values. The series are read into those slots, the summary and daily rows are
 * derived from them, and status, top lists and per-site rows follow. A failed series read ends the
 * whole answer with an error, while a failed later read only leaves its own part null. A separate
 * parser reduces a day count given as text to one of two spans.
 */
#include "services/sites/user_stats.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "infra/i18n/translate.h"
#include "infra/db/row_reader.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_types.h"
#include "services/common/utf8_runes.h"
#include "services/sites/stats_store.h"

namespace quendal {
namespace {

constexpr std::string_view kDirectKey = "handlers.stats.direct";
constexpr std::string_view kUnknownKey = "handlers.stats.unknown";

// The six daily series, in the order of the answer's keys.
constexpr std::string_view kSeriesKeys[] = {"sessions", "messages", "visitors", "visitor_msgs", "agent_msgs", "closed"};
// The three read on their own; the message series come from one read.
struct SeriesKey {
  std::string_view key;
  StatsSeries series;
};
// Every key here must also stand in kSeriesKeys, from which the value vectors are sized.
constexpr SeriesKey kCountedSeries[] = {
    {"sessions", StatsSeries::kSessions}, {"visitors", StatsSeries::kVisitors}, {"closed", StatsSeries::kClosed}};

struct TopKey {
  std::string_view key;
  StatsTopList list;
  int64_t limit;
};
// BuildUserStatsData runs one query per entry and stores the result under the entry's key, so a
// further visitor list needs only an entry here once CountStatsTopList handles its enumerator.
constexpr TopKey kVisitorTopLists[] = {
    {"browsers", StatsTopList::kBrowsers, kStatsTopVisitorNames},
    {"os", StatsTopList::kOs, kStatsTopVisitorNames},
    {"devices", StatsTopList::kDevices, kStatsTopVisitorNames},
    {"countries", StatsTopList::kCountries, kStatsTopVisitorNames},
    {"regions", StatsTopList::kRegions, kStatsTopRegions},
};

std::string FormatDay(const std::tm& day, const char* format) {
  // Ample for the ten characters of a full date and the terminator. strftime leaves the buffer
  // unspecified when the text does not fit, so a longer format needs more room.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &day);
  return buf;
}

nlohmann::json NameCounts(const std::vector<StatsNameCount>& rows, bool referrers, const std::string& empty_label) {
  nlohmann::json out = nlohmann::json::array();
  for (const StatsNameCount& row : rows) {
    // Referrers are shortened here, after the database has grouped them by full text, so two long
    // ones may show the same name in separate entries.
    std::string name = referrers ? StatsReferrerName(row.name) : row.name;
    if (!referrers && name.empty()) name = empty_label;
    out.push_back({{"name", std::move(name)}, {"count", row.count}});
  }
  return out;
}

}  // namespace

int ParseUserStatsDays(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  int64_t value = 0;
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  // from_chars rejects a leading plus sign, so "+30" is read from its second character.
  if (!t.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The number must fill the whole trimmed text, so "7x" and "abc" give the short span. Overflow
  // is let through here because its sign decides the answer below.
  if (t.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return kUserStatsShortDays;
  }
  // from_chars leaves `value` untouched on overflow, so the direction is taken from the text
  // itself.
  if (ec == std::errc::result_out_of_range) return t.front() == '-' ? kUserStatsShortDays : kUserStatsLongDays;
  if (value < 1) return kUserStatsShortDays;
  if (value >= kUserStatsLongDays) return kUserStatsLongDays;
  // Numbers from 1 up to just below the long span are not kept as given; they become the short
  // span.
  return kUserStatsShortDays;
}

// Returns empty keys when days is below 1 or the local time cannot be read, which
// BuildUserStatsData reports as a range error. Otherwise there is one key and one label per day,
// oldest first, ending with today.
UserStatsWindow UserStatsDayWindow(int days, int64_t now) {
  UserStatsWindow w;
  if (days < 1) return w;
  const std::time_t at = static_cast<std::time_t>(now);
  std::tm today{};
  if (::localtime_r(&at, &today) == nullptr) return w;
  std::tm last = today;
  last.tm_hour = 23;
  last.tm_min = 59;
  last.tm_sec = 59;
  // A negative flag makes mktime work out whether daylight saving applies at that moment, rather
  // than reuse the state at `now`.
  last.tm_isdst = -1;
  w.end = static_cast<int64_t>(std::mktime(&last));
  // Steps by calendar day instead of subtracting 86400 seconds, because days on which the clock
  // changes are shorter or longer. On 2 March of a non-leap year, three days back gives day -1,
  // which mktime turns into 27 February. For 7 days, `back` runs from 6 down to 0.
  for (int back = days - 1; back >= 0; --back) {
    std::tm day = today;
    day.tm_mday -= back;
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&day);  // normalises the date
    if (back == days - 1) w.start = static_cast<int64_t>(midnight);
    // Must come after mktime, which rewrites `day` with the normalised date.
    w.keys.push_back(FormatDay(day, "%Y-%m-%d"));
    w.labels.push_back(FormatDay(day, "%m-%d"));
  }
  return w;
}

std::string StatsReferrerName(std::string_view referrer) {
  if (referrer.size() <= kStatsReferrerMaxBytes) return std::string(referrer);
  std::size_t cut = 0;
  while (cut < referrer.size()) {
    // Advances by whole characters so that the cut never splits one: a three-byte character
    // starting two bytes before the limit is left out entirely. The ellipsis is added on top of
    // the cut length.
    const std::size_t width = text::RuneWidthAt(referrer, cut);
    if (cut + width > kStatsReferrerCutBytes) break;
    cut += width;
  }
  return std::string(referrer.substr(0, cut)) + std::string(kStatsReferrerEllipsis);
}

Result<nlohmann::json> BuildUserStatsData(Database& db, int64_t user_id, int64_t site_id, int days, int64_t now) {
  const UserStatsWindow window = UserStatsDayWindow(days, now);
  if (window.keys.empty()) return Error{std::string(kUserStatsErrRange)};
  const StatsScope scope{.user_id = user_id, .site_id = site_id};

  // Maps a day key to its slot, the same in every series vector, in the labels and in the daily
  // rows.
  std::map<std::string, std::size_t> day_index;
  for (std::size_t i = 0; i < window.keys.size(); ++i) day_index[window.keys[i]] = i;

  // Each series' count per day key (days without a row stay 0), and the
  // window's sessions, messages and new visitors per site.
  std::map<std::string_view, std::vector<int64_t>> values;
  for (std::string_view key : kSeriesKeys) values[key].assign(window.keys.size(), 0);
  struct SiteTotals {
    int64_t sessions = 0, messages = 0, visitors = 0;
  };
  std::map<int64_t, SiteTotals> per_site;
  // Adds instead of assigning, because a scope of several sites returns one row per site for the
  // same day: 3 and 5 sessions on two sites make 8. Days outside the window are skipped. The key
  // must be one of kSeriesKeys, or values[key] would create an empty vector and index past its
  // end.
  const auto put = [&](std::string_view key, const std::string& day, int64_t count) {
    if (auto it = day_index.find(day); it != day_index.end()) values[key][it->second] += count;
  };
  for (const SeriesKey& s : kCountedSeries) {
    Result<std::vector<StatsDayCount>> counts = CountStatsSeries(db, scope, s.series, window.start, window.end);
    if (!counts.ok()) return Error{std::string(kUserStatsErrQuery)};
    for (const StatsDayCount& c : *counts) {
      put(s.key, c.day, c.count);
      // Closed sessions have no per-site total, so only these two series feed it.
      if (s.series == StatsSeries::kSessions) per_site[c.site_id].sessions += c.count;
      if (s.series == StatsSeries::kVisitors) per_site[c.site_id].visitors += c.count;
    }
  }
  Result<std::vector<StatsDayMessages>> messages = CountStatsMessageSeries(db, scope, window.start, window.end);
  if (!messages.ok()) return Error{std::string(kUserStatsErrQuery)};
  for (const StatsDayMessages& m : *messages) {
    put("messages", m.day, m.all);
    put("visitor_msgs", m.day, m.visitor);
    put("agent_msgs", m.day, m.agent);
    per_site[m.site_id].messages += m.all;
  }

  nlohmann::json series = nlohmann::json::object();
  nlohmann::json summary = nlohmann::json::object();
  for (std::string_view key : kSeriesKeys) {
    int64_t total = 0;
    for (int64_t v : values[key]) total += v;
    series[std::string(key)] = values[key];
    summary[std::string(key)] = total;
  }
  // Guards the division and leaves the key out when there were no sessions. The division drops the
  // fraction: 7 messages over 2 sessions give 3. Messages count by their own time, so some may
  // belong to sessions begun before the window.
  if (const int64_t sessions = summary["sessions"].get<int64_t>(); sessions > 0) {
    summary["avg_msgs_per_session"] = summary["messages"].get<int64_t>() / sessions;
  }

  nlohmann::json daily_rows = nlohmann::json::array();
  for (std::size_t i = 0; i < window.keys.size(); ++i) {
    nlohmann::json row = {{"date", window.keys[i]}};
    for (std::string_view key : kSeriesKeys) row[std::string(key)] = values[key][i];
    daily_rows.push_back(std::move(row));
  }

  nlohmann::json data = {
      {"days", days},
      {"site_id", site_id},
      {"labels", window.labels},
      {"series", series},
      {"summary", summary},
      {"daily_rows", std::move(daily_rows)},
  };

  if (Result<std::map<int64_t, int64_t>> status = CountStatsSessionStatus(db, scope, window.start, window.end);
      status.ok()) {
    // The map holds only statuses that occurred, so a missing one reads as 0.
    auto count = [&](int64_t s) { return status->contains(s) ? status->at(s) : int64_t{0}; };
    data["session_status"] = {{"waiting", count(SessionStatusQueued)},
                              {"active", count(SessionStatusActive)},
                              {"closed", count(SessionStatusClosed)}};
  } else {
    data["session_status"] = nullptr;
  }

  const std::string direct = T(kDirectKey);
  Result<std::vector<StatsNameCount>> referrers =
      CountStatsTopList(db, scope, StatsTopList::kReferrers, window.start, window.end, direct, kStatsTopReferrers);
  // A default-constructed json value is null, which keeps a failed read apart from an empty list.
  data["top_referrers"] = referrers.ok() ? NameCounts(*referrers, true, direct) : nlohmann::json();

  const std::string unknown = T(kUnknownKey);
  for (const TopKey& top : kVisitorTopLists) {
    Result<std::vector<StatsNameCount>> rows =
        CountStatsTopList(db, scope, top.list, window.start, window.end, unknown, top.limit);
    data[std::string(top.key)] = rows.ok() ? NameCounts(*rows, false, unknown) : nlohmann::json();
  }

  // One row per active site, the most sessions first; the site list is
  // newest first, which a stable sort keeps among equal counts.
  if (site_id > 0) {
    data["by_site"] = nullptr;
  } else if (Result<std::vector<DbRow>> sites = ListUserStatsSites(db, user_id); sites.ok()) {
    std::vector<std::pair<std::string, SiteTotals>> rows;
    for (const DbRow& site : *sites) {
      // A site without rows in the window still gets a line of zeros. Only active sites are
      // listed, so counts of a deleted site show in the summary but not here.
      const auto it = per_site.find(RowInt(site, "id"));
      rows.emplace_back(RowText(site, "name"), it == per_site.end() ? SiteTotals{} : it->second);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.sessions > b.second.sessions; });
    nlohmann::json by_site = nlohmann::json::array();
    for (const auto& [name, t] : rows) {
      by_site.push_back({{"site_name", name}, {"sessions", t.sessions}, {"messages", t.messages}, {"visitors", t.visitors}});
    }
    data["by_site"] = std::move(by_site);
  } else {
    data["by_site"] = nullptr;
  }
  return data;
}

}  // namespace quendal
