// A source of bytes read in pieces, so that large bodies can be copied
// without being held whole.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/result.h"

namespace quendal {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Copies up to `capacity` bytes into `buffer` and gives how many; 0 means
  // the end. An error means the source failed.
  virtual Result<std::size_t> Read(char* buffer, std::size_t capacity) = 0;
};

// Reads the bytes of a view, which must outlive the reader.
class StringViewReader final : public ByteReader {
 public:
  explicit StringViewReader(std::string_view bytes) : rest_(bytes) {}

  Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
    const std::size_t n = capacity < rest_.size() ? capacity : rest_.size();
    if (n > 0) std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

}  // namespace quendal
