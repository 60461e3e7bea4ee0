// A value, or the reason why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quendal::loadgen {

// The failure side of an Outcome: `return Failure{"why"};`.
struct Failure {
  std::string why;
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Outcome(Failure failure) : error_(std::move(failure.why)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

}  // namespace quendal::loadgen
