/*
 * Answers a visitor's message from a site's stored FAQ entries. MatchFAQAnswer loads the rows,
 * FirstMatchingFAQ compares them in memory, and a hit then raises the entry's counter. Both sides
 * of a comparison are lower-cased first. The first match ends the search, so the order of the
 * entries is their priority.
 */
#include "services/answers/faq_answer.h"

#include <memory>

#include "infra/db/database.h"
#include "platform/text/ascii_text.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_types.h"
#include "services/common/utf8_lower.h"
#include "services/common/utf8_runes.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The question (when not blank) followed by the keywords: trimmed, never empty.
std::vector<std::string> Candidates(const FAQEntry& entry) {
  std::vector<std::string> out;
  std::string question = Trimmed(entry.question);
  // An empty candidate must not get through: find() locates an empty string in any text, so the
  // entry would answer every message.
  if (!question.empty()) out.push_back(std::move(question));
  for (std::string& keyword : SplitKeywords(entry.keywords)) out.push_back(std::move(keyword));
  return out;
}

}  // namespace

std::vector<std::string> SplitKeywords(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  // Ends the current piece and empties the buffer for the next one. "price, ;refund" gives "price"
  // and "refund": the piece between the two separators is blank and dropped.
  auto flush = [&] {
    std::string trimmed = Trimmed(piece);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
    piece.clear();
  };
  // Going byte by byte is fine in UTF-8, as no byte of a longer character equals "," or ";".
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ',' || text[i] == ';') {
      flush();
      ++i;
    } else if (text.substr(i, 3) == "，" || text.substr(i, 3) == "；") {
      flush();
      // Both full-width marks take three bytes in UTF-8.
      i += 3;
    } else {
      piece.push_back(text[i]);
      ++i;
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return out;
}

std::string CollapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedRune r = text::DecodeRuneAt(text, i);
    if (r.width > 0 && text::IsUnicodeSpace(r.rune)) {
      in_space = true;
      i += r.width;
      continue;
    }
    // The blank is written only once a further character follows, and not at the start, so " a \t
    // b " becomes "a b" with nothing to trim.
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    // A width of 0 still moves on by one byte, which is copied as it is; otherwise the loop would
    // never end.
    const std::size_t width = r.width > 0 ? r.width : 1;
    out.append(text.substr(i, width));
    i += width;
  }
  return out;
}

std::optional<FAQAnswer> FirstMatchingFAQ(const std::vector<FAQEntry>& entries, std::string_view message) {
  const std::string trimmed = Trimmed(message);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = text::Utf8Lower(trimmed);
  // Only the exact mode uses the collapsed form. A message "ship  cost" with two blanks equals the
  // candidate "ship cost" there, but does not contain it in the other modes.
  const std::string collapsed = CollapseSpaces(lowered);

  for (const FAQEntry& entry : entries) {
    const bool exact = text::EqualFoldAscii(text::TrimSpace(entry.match_mode), "exact");
    std::string answer = Trimmed(entry.answer);
    if (answer.empty()) continue;
    for (const std::string& candidate : Candidates(entry)) {
      const std::string lowered_candidate = text::Utf8Lower(candidate);
      const bool match = exact ? CollapseSpaces(lowered_candidate) == collapsed
                               : lowered.find(lowered_candidate) != std::string::npos;
      // Moving the answer out inside the loop is fine because the function returns at once.
      if (match) return FAQAnswer{std::move(answer), entry.id};
    }
  }
  return std::nullopt;
}

std::optional<FAQAnswer> MatchFAQAnswer(Database& db, int64_t site_id, std::string_view message) {
  if (site_id <= 0 || text::IsBlank(message)) return std::nullopt;

  // The enabled filter and the order exist only in this query; FirstMatchingFAQ takes the entries
  // as they come.
  auto rows = db.GetAllPrepared(
      "SELECT id, question, keywords, answer, match_mode FROM qd_faq_items"
      " WHERE site_id = ? AND enabled = 1 ORDER BY sort_order ASC, id ASC LIMIT " +
          std::to_string(kMaxFAQEntries),
      {site_id});
  if (!rows.ok()) {
    log::Debug("[faq] load entries of site " + std::to_string(site_id) + ": " + rows.error().message);
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;

  std::vector<FAQEntry> entries;
  entries.reserve(rows->size());
  for (const DbRow& row : *rows) {
    entries.push_back({RowInt(row, "id"), RowText(row, "question"), RowText(row, "keywords"),
                       RowText(row, "answer"), RowText(row, "match_mode")});
  }
  std::optional<FAQAnswer> found = FirstMatchingFAQ(entries, message);
  if (found) {
    // Counting the hit is best effort: the answer stands either way.
    (void)db.UpdatePrepared("UPDATE qd_faq_items SET hit_count = hit_count + 1 WHERE id = ?", {found->faq_id});
  }
  return found;
}

}  // namespace quendal
