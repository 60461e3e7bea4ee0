// Reads back what the server stored: how many rows of qd_messages hold each
// content that starts with a phase's tag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "options.h"
#include "outcome.h"

struct st_mysql;

namespace quendal::loadgen {

class StoredCheck {
 public:
  static Outcome<StoredCheck> Connect(const DbOptions& db);

  // content -> number of rows, for every content "<tag> ...". The tag must
  // hold only letters and digits (no LIKE wildcards).
  Outcome<std::unordered_map<std::string, int64_t>> CountTagged(std::string_view tag);

  // Hands every session its site's owner accepted to the user whose id is
  // the owner's plus `offset`; gives how many sessions were handed.
  Outcome<int64_t> HandOffAccepted(int64_t offset);

 private:
  struct Close {
    void operator()(st_mysql* m) const;
  };
  explicit StoredCheck(std::unique_ptr<st_mysql, Close> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<st_mysql, Close> conn_;
};

}  // namespace quendal::loadgen
