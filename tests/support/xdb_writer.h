// Writes xdb geolocation files for tests, fuzzing and benchmarks: a header,
// the full vector index, the region texts and the segment records, from a
// list of address ranges. A range that spans several two-byte prefixes is
// split at each prefix, as the index needs. No downloaded data is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quendal::testing {

struct XdbRange {
  std::string start{};   // address text of the family
  std::string end{};     // inclusive
  std::string region{};  // "" gives a record of region length 0
};

struct XdbSpec {
  int structure = 3;       // 2 (IPv4 only) or 3
  int ip_version = 4;      // 4 or 6 (structure 3)
  int runtime_ptr_bytes = 4;
  std::vector<XdbRange> ranges{};  // ascending, not overlapping
};

// The file's bytes. Aborts the test program on a malformed spec.
std::vector<uint8_t> BuildXdb(const XdbSpec& spec);

// Writes `bytes` to `path` (aborts on failure).
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Byte offsets into a built file, for tests that corrupt one on purpose.
inline constexpr std::size_t kXdbHeaderBytes = 256;
// The offset of the vector-index slot of the prefix a.b.
inline std::size_t XdbSlotOffset(int a, int b) { return kXdbHeaderBytes + static_cast<std::size_t>(a) * 2048 + b * 8; }

// Little-endian 32-bit store and load at `at`.
void PutLE32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t v);
uint32_t GetLE32(const std::vector<uint8_t>& bytes, std::size_t at);

}  // namespace quendal::testing
