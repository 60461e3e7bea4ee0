/*
 * Turns a list of address ranges into the bytes of an xdb file, and writes bytes to disk. BuildXdb
 * parses and checks the ranges, cuts them into pieces that stay within one two-byte prefix, then
 * lays out header, vector index, region texts and records in that order. Header fields and index
 * slots start as zeros and are patched in place once the offsets they hold are known. A bad
 * address, a wrong order or a failed write ends the process through Fail.
 */
#include "support/xdb_writer.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace quendal::testing {
namespace {

constexpr std::size_t kVectorIndexBytes = 256 * 256 * 8;

using Addr = std::array<uint8_t, 16>;  // network order; IPv4 in the first 4

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "xdb writer: %s\n", why.c_str());
  std::abort();
}

Addr Parse(const std::string& text, int width) {
  Addr a{};
  const int family = width == 4 ? AF_INET : AF_INET6;
  if (::inet_pton(family, text.c_str(), a.data()) != 1) Fail("bad address " + text);
  return a;
}

int Compare(const Addr& a, const Addr& b, int width) { return std::memcmp(a.data(), b.data(), width); }

// a + 1 within `width` bytes; false when it wrapped.
bool Increment(Addr& a, int width) {
  for (int i = width - 1; i >= 0; --i) {
    if (++a[i] != 0) return true;
  }
  return false;
}

void PutLE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendAddr(std::vector<uint8_t>& out, const Addr& a, int width) {
  if (width == 4) {
    for (int i = 3; i >= 0; --i) out.push_back(a[i]);  // little-endian number
  } else {
    out.insert(out.end(), a.begin(), a.begin() + width);
  }
}

struct Piece {
  Addr start, end;
  std::string region;
};

}  // namespace

// The bytes must already exist: at() throws beyond the end, and the vector never grows here.
void PutLE32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE32(const std::vector<uint8_t>& bytes, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes.at(at + i)) << (8 * i);
  return v;
}

std::vector<uint8_t> BuildXdb(const XdbSpec& spec) {
  // Structure 2 forces four-byte addresses whatever ip_version says.
  const int width = spec.structure == 2 || spec.ip_version == 4 ? 4 : 16;
  // Two addresses, a two-byte region length and a four-byte region offset: 14 bytes for IPv4, 38
  // for 16-byte addresses.
  const std::size_t record_size = 2 * width + 6;

  // Each range cut at its two-byte prefixes.
  std::vector<Piece> pieces;
  Addr last_end{};
  bool first = true;
  for (const XdbRange& r : spec.ranges) {
    Addr cur = Parse(r.start, width);
    const Addr end = Parse(r.end, width);
    if (Compare(cur, end, width) > 0) Fail("range ends before it starts: " + r.start);
    // Without the first flag, the zeroed last_end would reject a list that starts at 0.0.0.0.
    if (!first && Compare(cur, last_end, width) <= 0) Fail("ranges overlap or are out of order at " + r.start);
    first = false;
    last_end = end;
    for (;;) {
      Addr prefix_end = cur;
      for (int i = 2; i < width; ++i) prefix_end[i] = 0xff;
      const bool last = Compare(end, prefix_end, width) <= 0;
      pieces.push_back({cur, last ? end : prefix_end, r.region});
      if (last) break;
      cur = prefix_end;
      if (!Increment(cur, width)) break;
    }
  }

  std::vector<uint8_t> out(256 + kVectorIndexBytes, 0);
  out[0] = static_cast<uint8_t>(spec.structure);
  out[2] = 1;  // index policy of the maker, unused
  if (spec.structure != 2) {  // structure 2 leaves the family fields blank
    out[16] = static_cast<uint8_t>(spec.ip_version);
    out[18] = static_cast<uint8_t>(spec.runtime_ptr_bytes);
  }

  // Region texts, each written once.
  std::map<std::string, uint32_t> region_at;
  for (const Piece& p : pieces) {
    if (p.region.empty() || region_at.count(p.region)) continue;
    region_at[p.region] = static_cast<uint32_t>(out.size());
    out.insert(out.end(), p.region.begin(), p.region.end());
  }
  const uint32_t records_at = static_cast<uint32_t>(out.size());
  PutLE32(out, 8, records_at);
  for (const Piece& p : pieces) {
    AppendAddr(out, p.start, width);
    AppendAddr(out, p.end, width);
    PutLE16(out, static_cast<uint16_t>(p.region.size()));
    AppendLE32(out, p.region.empty() ? 0 : region_at[p.region]);
  }
  PutLE32(out, 12, static_cast<uint32_t>(out.size() - record_size));

  // The slots: first and last record of each prefix.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t slot = XdbSlotOffset(pieces[i].start[0], pieces[i].start[1]);
    const uint32_t at = records_at + static_cast<uint32_t>(i * record_size);
    // Records lie past the header and index, so 0 can only mean an unset slot. The pieces are
    // ascending: the first one of a prefix sets the start, and later ones just move the
    // last-record field.
    if (GetLE32(out, slot) == 0) PutLE32(out, slot, at);
    PutLE32(out, slot + 4, at);
  }
  return out;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("cannot write " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The file is closed even after a short write, and the result of fclose counts too, because
  // buffered bytes may fail only when they are flushed.
  if (std::fclose(f) != 0 || !ok) Fail("cannot write " + path);
}

}  // namespace quendal::testing
