// FAQ answers: a site's stored question-and-answer entries (qd_faq_items)
// matched against a visitor's message.
//
// An entry offers its question and its keywords as candidates. In the
// "exact" mode (match_mode trimmed, any letter case) a candidate matches a
// message equal to it once both are lower-cased and their white space is
// collapsed; in every other mode, the empty one included, it matches a
// message that holds it anywhere, ignoring case. Entries are tried by
// sort_order, then id; within an entry the question comes before the
// keywords. An entry whose answer is blank never answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"

namespace quendal {

// The answer of the entry that matched, trimmed, and that entry's id.
struct FAQAnswer {
  std::string answer;
  int64_t faq_id = 0;
};

// One entry in use, as the matcher reads it.
struct FAQEntry {
  int64_t id = 0;
  std::string question;
  std::string keywords;
  std::string answer;
  std::string match_mode;
};

// Most entries of a site that one message is matched against.
inline constexpr int kMaxFAQEntries = 200;

// The answer for `message` from the enabled entries of site `site_id` (the
// first kMaxFAQEntries by sort_order, then id), and the matching entry's
// hit_count raised by 1. Nothing for a site id of 0 or below, a blank
// message, a failed query (logged at debug level: a visitor message is then
// simply not answered automatically) or no match; a failed hit-count update
// still gives the answer.
std::optional<FAQAnswer> MatchFAQAnswer(Database& db, int64_t site_id, std::string_view message);

// The first of `entries`, in their order, that answers `message`; no
// database is touched.
std::optional<FAQAnswer> FirstMatchingFAQ(const std::vector<FAQEntry>& entries, std::string_view message);

// The keywords of a keyword text: "，", ";" and "；" count as ",", the
// pieces between commas are trimmed, and empty pieces are dropped.
std::vector<std::string> SplitKeywords(std::string_view text);

// `text` with each run of Unicode white space replaced by one blank, and
// trimmed.
std::string CollapseSpaces(std::string_view text);

}  // namespace quendal
