// Reading the values of database rows: the one set of rules by which every
// layer turns a column into an integer, a text or a flag.
//
// Integers (ValueInt, RowInt):
//   integers    as they are; an unsigned one beyond the int64 range gives the
//               int64 maximum;
//   floats      truncated toward zero; NaN gives 0, values beyond the range
//               the nearest limit;
//   text, bytes the decimal integer they begin with (see LeadingInt): an
//               optional sign and the digits up to the first other
//               character, so a DECIMAL "12.50" reads as 12; no digit gives
//               0, more digits than fit the nearest limit;
//   booleans    1 and 0;
//   times       their Unix seconds;
//   NULL        0, as does a missing key.
// Texts (ValueText, RowText):
//   text, bytes as they are; integers in decimal; floats in their shortest
//   form ("0.5", "1e+06"); booleans "1" and "0"; times their Unix seconds
//   in decimal; NULL and a missing key "".
// Flags (RowBool): the integer reading is not 0.
// The optional readers tell NULL and a missing key apart from a zero or an
// empty text.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/db_value.h"

namespace quendal {

int64_t ValueInt(const DbValue& value);
// No value reads as NULL.
int64_t ValueInt(const std::optional<DbValue>& value);
std::string ValueText(const DbValue& value);

int64_t RowInt(const DbRow& row, std::string_view key);
std::string RowText(const DbRow& row, std::string_view key);
bool RowBool(const DbRow& row, std::string_view key);
// Empty when the key is missing or the value is NULL.
std::optional<int64_t> RowOptionalInt(const DbRow& row, std::string_view key);
std::optional<std::string> RowOptionalText(const DbRow& row, std::string_view key);

// The column's value, or NULL when the row has no such key.
const DbValue& RowValue(const DbRow& row, std::string_view key);

}  // namespace quendal
