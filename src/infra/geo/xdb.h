// The reader of xdb IP-geolocation files: one file maps the address ranges
// of one family (IPv4 or IPv6) to region texts.
//
// Layout (little-endian, offsets from the start of the file): a header of
// kHeaderInfoLength bytes; the vector index of kVectorIndexLength bytes,
// one slot of two 32-bit offsets (first and last segment record) for each
// value of an address's first two bytes; segment records of the family's
// SegmentIndexSize (start, end, region length, region offset) in ascending
// order; region texts. IPv4 addresses are stored as little-endian numbers,
// IPv6 addresses in network order.
//
// The file comes from a download: every offset is computed in 64 bits and
// checked against the file or buffer before it is read, so a truncated,
// corrupt or hostile file gives an error or an empty region, never a read
// outside what was loaded. The search's indices are signed, so a slot whose
// last record lies before its first, or an address below the first record,
// finds nothing.
//
// Thread safety: a searcher with a file is used by one thread at a time (its
// file position and I/O count belong to the search under way). Loaded
// buffers never change and are shared read-only; an in-memory searcher may
// be shared by any number of threads.
// Errors are values; their texts are the reader's fixed texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quendal::xdb {

inline constexpr int64_t kHeaderInfoLength = 256;
inline constexpr int64_t kVectorIndexRows = 256;
inline constexpr int64_t kVectorIndexCols = 256;
inline constexpr int64_t kVectorIndexSize = 8;  // two 32-bit offsets a slot
inline constexpr int64_t kVectorIndexLength = kVectorIndexRows * kVectorIndexCols * kVectorIndexSize;
// The header's fields; the rest of the header is reserved.
inline constexpr std::size_t kHeaderFieldBytes = 20;
inline constexpr int kStructure20 = 2;  // IPv4 only, 4-byte pointers
inline constexpr int kStructure30 = 3;  // family named by the header
inline constexpr int kStructure20PtrBytes = 4;

using IndexPolicy = int;

struct Header {
  uint16_t version = 0;
  IndexPolicy index_policy = 0;
  uint32_t created_at = 0;
  uint32_t start_index_ptr = 0;
  uint32_t end_index_ptr = 0;
  int ip_version = 0;
  int runtime_ptr_bytes = 0;
};

// One IP family. Only the two values IPv4 and IPv6 exist.
struct Version {
  int id = 0;
  std::string_view name{};
  int bytes = 0;               // width of an address
  int segment_index_size = 0;  // width of a segment record
  // Compares a searched address (network order) with a stored address:
  // negative, 0 or positive.
  int (*ip_compare)(std::span<const uint8_t> ip, std::span<const uint8_t> stored) = nullptr;
};

extern const Version IPv4;
extern const Version IPv6;

// An address in network order: 4 bytes for IPv4, 16 for IPv6.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  std::size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

// Dotted IPv4 text or IPv6 text. An IPv4-mapped IPv6 address gives its 4
// IPv4 bytes. Fails with "invalid ip address: <text>".
Result<IPAddress> ParseIP(std::string_view text);

// A buffer loaded from a file, shared read-only.
using Buffer = std::shared_ptr<const std::vector<uint8_t>>;

// An xdb file opened read-only; closed when destroyed. One thread at a time.
class File {
 public:
  // An open error is "open <path>: <reason>".
  static Result<File> Open(const std::string& path);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The header from its first kHeaderFieldBytes bytes ("invalid input buffer"
// when shorter).
Result<Header> NewHeader(std::span<const uint8_t> bytes);
Result<Header> LoadHeader(File& file);
Result<Buffer> LoadVectorIndex(File& file);
Result<Buffer> LoadContent(File& file);

// Checks the structure version and that the file's size fits its pointers.
Status Verify(File& file);

// The family that the header names.
Result<const Version*> VersionFromHeader(const Header& header);

class Searcher {
 public:
  ~Searcher();
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // The region text of an address in network order ("" when no record
  // holds it).
  Result<std::string> Search(std::span<const uint8_t> ip);
  // As above for an address text, parsed by ParseIP.
  Result<std::string> SearchText(std::string_view ip);

  // The file reads of the last search (always 0 in memory).
  int GetIOCount() const { return io_count_; }
  const Version& version() const { return *version_; }
  void Close();

 private:
  friend Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path,
                                                       Buffer vector_index, Buffer content);
  Searcher(const Version& version, Buffer vector_index, Buffer content)
      : version_(&version), vector_index_(std::move(vector_index)), content_(std::move(content)) {}

  // Reads `n` bytes at `offset` from the whole-file buffer or the file.
  Status Read(int64_t offset, std::span<uint8_t> out);

  const Version* version_;
  std::unique_ptr<File> handle_;
  int64_t file_size_ = 0;
  int io_count_ = 0;
  Buffer vector_index_;
  Buffer content_;
};

// With `content` an in-memory searcher that holds no file; otherwise it
// opens `path` read-only and keeps `vector_index`, which may be null (the
// slots are then read from the file).
Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path, Buffer vector_index,
                                              Buffer content);

}  // namespace quendal::xdb
