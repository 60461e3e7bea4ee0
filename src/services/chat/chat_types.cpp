#include "services/chat/chat_types.h"

#include <ctime>
#include <variant>

#include "services/common/int_value.h"

namespace quendal {

bool IsEmptyPlainTextErr(const Status& status) { return !status.ok() && status.error().message == kErrEmptyPlainText; }

bool IsVisitorNotFoundErr(const Status& status) {
  return !status.ok() && status.error().message == kErrVisitorNotFound;
}

std::string RowText(const DbRow& row, std::string_view key) {
  const auto it = row.find(std::string(key));
  if (it == row.end()) return "";
  const DbValue& v = it->second;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<DbBytes>(&v)) return b->data;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  if (const auto* f = std::get_if<bool>(&v)) return *f ? "1" : "0";
  if (const auto* t = std::get_if<DbTime>(&v)) return std::to_string(t->unix_seconds);
  return "";
}

int64_t RowInt(const DbRow& row, std::string_view key) {
  const auto it = row.find(std::string(key));
  if (it == row.end()) return 0;
  if (const auto* f = std::get_if<bool>(&it->second)) return *f ? 1 : 0;
  return ToInt64v(it->second);
}

int64_t ChatNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace quendal
