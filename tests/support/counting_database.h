// A database that passes every statement on to another and counts them: a
// test compares the counts of a page built over few and over many rows to
// show that its queries do not grow with the rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "infra/db/database.h"

namespace quendal::testing {

class CountingDatabase : public Database {
 public:
  explicit CountingDatabase(Database& inner) : inner_(inner) {}

  // Statements run since construction or the last Reset.
  int64_t statements() const { return statements_.load(); }
  void Reset() { statements_ = 0; }

  Status Close() override { return Status::Ok(); }
  std::shared_ptr<DbPool> Pool() override { return inner_.Pool(); }
  Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& args) override {
    ++statements_;
    return inner_.DeletePrepared(sql, args);
  }
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& args) override {
    ++statements_;
    return inner_.GetAllPrepared(sql, args);
  }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& args) override {
    ++statements_;
    return inner_.GetOnePrepared(sql, args);
  }
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& args) override {
    ++statements_;
    return inner_.GetRowPrepared(sql, args);
  }
  Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& args) override {
    ++statements_;
    return inner_.InsertPrepared(sql, args);
  }
  Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& args) override {
    ++statements_;
    return inner_.UpdatePrepared(sql, args);
  }

 private:
  Database& inner_;
  std::atomic<int64_t> statements_{0};
};

}  // namespace quendal::testing
