// A database whose every statement fails and which has no pool: what the
// services and pages see while the server cannot be reached.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"

namespace quendal::testing {

class FailingDatabase : public Database {
 public:
  static constexpr std::string_view kMessage = "server has gone away";
  Status Close() override { return Status::Ok(); }
  Result<int64_t> DeletePrepared(std::string_view, const DbArgs&) override { return Fail(); }
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view, const DbArgs&) override { return Fail(); }
  std::shared_ptr<DbPool> Pool() override { return nullptr; }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view, const DbArgs&) override { return Fail(); }
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view, const DbArgs&) override { return Fail(); }
  Result<int64_t> InsertPrepared(std::string_view, const DbArgs&) override { return Fail(); }
  Result<int64_t> UpdatePrepared(std::string_view, const DbArgs&) override { return Fail(); }

 private:
  static Error Fail() { return Error{std::string(kMessage)}; }
};

}  // namespace quendal::testing
