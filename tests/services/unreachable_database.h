// A database whose every statement fails: what the services and pages see
// while the server cannot be reached (no login, no announcements, the widget
// cache answering alone).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "infra/db/database.h"

namespace quendal::testing {

class UnreachableDatabase : public Database {
 public:
  Status Close() override { return Status::Ok(); }
  Result<int64_t> DeletePrepared(std::string_view, const DbArgs&) override { return Unreachable(); }
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view, const DbArgs&) override { return Unreachable(); }
  std::shared_ptr<DbPool> Pool() override { return nullptr; }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view, const DbArgs&) override { return Unreachable(); }
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view, const DbArgs&) override { return Unreachable(); }
  Result<int64_t> InsertPrepared(std::string_view, const DbArgs&) override { return Unreachable(); }
  Result<int64_t> UpdatePrepared(std::string_view, const DbArgs&) override { return Unreachable(); }

 private:
  static Error Unreachable() { return Error{"database unreachable"}; }
};

}  // namespace quendal::testing
