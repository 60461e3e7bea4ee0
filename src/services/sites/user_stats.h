// The owner's statistics dashboard: the day window of the last 7 or 30
// calendar days (server time zone) and the figures of one site or of all
// the owner's sites over it, as the page's script reads them.
//
// Thread-safety: stateless; safe from any thread. Errors: BuildUserStatsData
// fails with kUserStatsErrRange or kUserStatsErrQuery (see there); every
// other failed read leaves its key null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

inline constexpr int kUserStatsShortDays = 7;
inline constexpr int kUserStatsLongDays = 30;
inline constexpr int64_t kStatsTopReferrers = 10;
inline constexpr int64_t kStatsTopVisitorNames = 8;
inline constexpr int64_t kStatsTopRegions = 10;
// A referrer longer than kStatsReferrerMaxBytes is cut to at most
// kStatsReferrerCutBytes followed by kStatsReferrerEllipsis.
inline constexpr std::size_t kStatsReferrerMaxBytes = 80;
inline constexpr std::size_t kStatsReferrerCutBytes = 77;
inline constexpr std::string_view kStatsReferrerEllipsis = "...";

// The `error` of a failed answer: a window without days, a daily series
// whose read failed.
inline constexpr std::string_view kUserStatsErrRange = "range";
inline constexpr std::string_view kUserStatsErrQuery = "query";

// The trimmed text as a decimal day count: kUserStatsShortDays when it does
// not read or is below 1, kUserStatsLongDays when above it; the two day
// counts stay, every other value gives kUserStatsShortDays.
int ParseUserStatsDays(std::string_view text);

// The calendar days ending today in local time, oldest first.
struct UserStatsWindow {
  int64_t start = 0;  // 00:00:00 of the first day
  int64_t end = 0;    // 23:59:59 of today
  std::vector<std::string> keys = {};    // YYYY-MM-DD
  std::vector<std::string> labels = {};  // MM-DD
};
UserStatsWindow UserStatsDayWindow(int days, int64_t now);

// A referrer as a top-list name: cut at the last whole UTF-8 character
// within kStatsReferrerCutBytes, then kStatsReferrerEllipsis, when longer
// than kStatsReferrerMaxBytes; otherwise unchanged.
std::string StatsReferrerName(std::string_view referrer);

// The data of the statistics route for `user_id`: one site when `site_id` is
// above 0 (the caller has checked that it is the user's active site), else
// every site of the user. Keys: days, site_id, labels, series, summary,
// daily_rows, session_status, top_referrers, browsers, os, devices,
// countries, regions, by_site (null in the one-site view). Fails with
// kUserStatsErrRange for a window without days and kUserStatsErrQuery when a
// daily series cannot be read. Labels of empty names are in the current
// language.
Result<nlohmann::json> BuildUserStatsData(Database& db, int64_t user_id, int64_t site_id, int days, int64_t now);

}  // namespace quendal
