/*
 * Adjusts a query to fetch one row and turns raw result sets into maps keyed by column name. The
 * LIMIT test is a plain byte scan, not SQL parsing.
 */
#include "infra/db/db_rows.h"

#include <algorithm>

#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Each match is checked on both sides: "LIMIT 5" counts, while "limit_x" fails on the underscore
// after it. Non-ASCII bytes are not word bytes, so they end a word.
bool ContainsLimitWord(std::string_view sql) {
  constexpr std::string_view kWord = "limit";
  if (sql.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= sql.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kWord.size(); ++k) {
      if (Lower(sql[i + k]) != kWord[k]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    bool starts = i == 0 || !IsWordByte(static_cast<unsigned char>(sql[i - 1]));
    size_t end = i + kWord.size();
    bool ends = end == sql.size() || !IsWordByte(static_cast<unsigned char>(sql[end]));
    if (starts && ends) return true;
  }
  return false;
}

std::string WithRowLimit(std::string_view sql) {
  std::string out(text::TrimSpace(sql));
  if (!ContainsLimitWord(out)) out += " LIMIT 1";
  return out;
}

std::vector<DbRow> ToRowMaps(DbResultSet&& result) {
  std::vector<DbRow> rows;
  rows.reserve(result.rows.size());
  for (auto& values : result.rows) {
    DbRow row;
    // Takes the shorter length, so a row and a column list of different sizes cannot be read out
    // of range.
    size_t n = std::min(values.size(), result.columns.size());
    // insert_or_assign, unlike insert, lets a later column of the same name replace the earlier
    // value.
    for (size_t i = 0; i < n; ++i) row.insert_or_assign(result.columns[i], std::move(values[i]));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quendal
