/*
 * Reads an xdb file and finds the region text of an address in it. Verify checks structure and
 * size, VersionFromHeader picks the family, and LoadVectorIndex or LoadContent fills a buffer that
 * searchers can share. Search goes from the address's first two bytes to a slot, from the slot to
 * a run of segment records, by binary search to one record, and from there to the text.
 * Searcher::Read fetches these pieces from the whole-file buffer or the file and checks their
 * range; a slot in a loaded vector index is copied directly.
 */
#include "infra/geo/xdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace quendal::xdb {
namespace {

// "incomplete read" as the reader words it.
Error IncompleteRead(int64_t want) {
  return Error{"incomplete read: readed bytes should be " + std::to_string(want)};
}

Error Wrap(std::string_view context, const Error& inner) {
  return Error{std::string(context) + ": " + inner.message};
}

Error OsError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

// Built from single bytes, so neither the host's byte order nor the alignment of `p` matters: the
// bytes 34 12 give 0x1234.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would run
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int CompareV4(std::span<const uint8_t> ip, std::span<const uint8_t> stored) {
  for (std::size_t i = 0; i < 4; ++i) {
    const uint8_t s = stored[3 - i];
    if (ip[i] != s) return ip[i] < s ? -1 : 1;
  }
  return 0;
}

int CompareV6(std::span<const uint8_t> ip, std::span<const uint8_t> stored) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (ip[i] != stored[i]) return ip[i] < stored[i] ? -1 : 1;
  }
  return 0;
}

// Seeks to `offset` and reads exactly out.size() bytes (fewer only at the
// end of the file). `seek_context` names the seek in its error; a read error
// is passed on as the operating system words it.
Result<std::size_t> SeekRead(File& file, int64_t offset, std::span<uint8_t> out, std::string_view seek_context) {
  if (::lseek(file.fd(), offset, SEEK_SET) < 0) {
    return Wrap(seek_context, OsError("seek", file.path(), errno));
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(file.fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", file.path(), errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<int64_t> FileSize(File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return OsError("stat", file.path(), errno);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// A record is two addresses, a 2-byte length and a 4-byte offset: 4 + 4 + 2 + 4 = 14 and 16 + 16 +
// 2 + 4 = 38. Search relies on these widths.
const Version IPv4{.id = 4, .name = "IPv4", .bytes = 4, .segment_index_size = 14, .ip_compare = CompareV4};
const Version IPv6{.id = 6, .name = "IPv6", .bytes = 16, .segment_index_size = 38, .ip_compare = CompareV6};

Result<IPAddress> ParseIP(std::string_view text) {
  IPAddress out;
  const std::string s(text);
  // inet_pton takes a C string and would stop at the first NUL, accepting a text for its beginning
  // alone; such a text is refused instead.
  if (s.find('\0') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
      out.size = 4;
      return out;
    }
    if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
      static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(out.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
        std::memset(out.bytes.data() + 4, 0, 12);
        out.size = 4;
      } else {
        out.size = 16;
      }
      return out;
    }
  }
  return Error{"invalid ip address: " + s};
}

// ---- File ----

Result<File> File::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  return File(fd, path);
}

// The source gives up the descriptor; otherwise both destructors would close the same number,
// which might by then belong to another open file.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second Close harmless and tells Searcher::Read that the file is closed.
  fd_ = -1;
}

// ---- Loading ----

Result<Header> NewHeader(std::span<const uint8_t> b) {
  if (b.size() < kHeaderFieldBytes) return Error{"invalid input buffer"};
  Header h;
  h.version = LE16(b.data());
  h.index_policy = LE16(b.data() + 2);
  h.created_at = LE32(b.data() + 4);
  h.start_index_ptr = LE32(b.data() + 8);
  h.end_index_ptr = LE32(b.data() + 12);
  h.ip_version = LE16(b.data() + 16);
  h.runtime_ptr_bytes = LE16(b.data() + 18);
  return h;
}

Result<Header> LoadHeader(File& file) {
  std::array<uint8_t, kHeaderInfoLength> buf{};
  Result<std::size_t> got = SeekRead(file, 0, buf, "seek to the header");
  if (!got.ok()) return got.error();
  if (*got != buf.size()) return IncompleteRead(kHeaderInfoLength);
  return NewHeader(buf);
}

Result<Buffer> LoadVectorIndex(File& file) {
  auto buf = std::make_shared<std::vector<uint8_t>>(kVectorIndexLength);
  Result<std::size_t> got = SeekRead(file, kHeaderInfoLength, *buf, "seek to vector index");
  if (!got.ok()) return got.error();
  if (*got != buf->size()) return IncompleteRead(kVectorIndexLength);
  return Buffer(std::move(buf));
}

Result<Buffer> LoadContent(File& file) {
  Result<int64_t> size = FileSize(file);
  if (!size.ok()) return Wrap("stat", size.error());
  // The size is taken before the read: a file cut short in between gives an incomplete read, and
  // bytes appended later are left out.
  auto buf = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(*size));
  Result<std::size_t> got = SeekRead(file, 0, *buf, "seek to get xdb file length");
  if (!got.ok()) return got.error();
  if (static_cast<int64_t>(*got) != *size) return IncompleteRead(*size);
  return Buffer(std::move(buf));
}

Status Verify(File& file) {
  Result<Header> header = LoadHeader(file);
  if (!header.ok()) return Wrap("loading header", header.error());
  int ptr_bytes = 0;
  if (header->version == kStructure20) {
    ptr_bytes = kStructure20PtrBytes;
  } else if (header->version == kStructure30) {
    ptr_bytes = header->runtime_ptr_bytes;
  } else {
    return Error{"invalid version: " + std::to_string(header->version)};
  }
  Result<int64_t> size = FileSize(file);
  if (!size.ok()) return Wrap("file stat", size.error());
  // 2^(8p) - 1; pointers of 8 bytes or more reach beyond any file.
  const int64_t max_bytes =
      ptr_bytes >= 8 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>((uint64_t{1} << (8 * ptr_bytes)) - 1);
  // With 4-byte pointers the limit is 4294967295 bytes. A pointer width of 0 gives a limit of 0,
  // so such a file is refused. Widths from 8 up are handled apart because a shift by 64 bits is
  // undefined.
  if (*size > max_bytes) {
    return Error{"xdb file exceeds the maximum supported bytes: " + std::to_string(max_bytes)};
  }
  return Status::Ok();
}

Result<const Version*> VersionFromHeader(const Header& header) {
  if (header.version == kStructure20) return &IPv4;
  if (header.version != kStructure30) return Error{"invalid version `" + std::to_string(header.version) + "`"};
  if (header.ip_version == IPv4.id) return &IPv4;
  if (header.ip_version == IPv6.id) return &IPv6;
  return Error{"invalid version `" + std::to_string(header.ip_version) + "`"};
}

// ---- Searcher ----

Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path, Buffer vector_index,
                                              Buffer content) {
  if (content) return std::unique_ptr<Searcher>(new Searcher(version, nullptr, std::move(content)));
  Result<File> file = File::Open(path);
  if (!file.ok()) return file.error();
  Result<int64_t> size = FileSize(*file);
  if (!size.ok()) return size.error();
  std::unique_ptr<Searcher> s(new Searcher(version, std::move(vector_index), nullptr));
  s->handle_ = std::make_unique<File>(std::move(*file));
  s->file_size_ = *size;
  return s;
}

Searcher::~Searcher() { Close(); }

void Searcher::Close() {
  // The File object stays, with its descriptor at -1, so a later Read reports the closed file;
  // calling this again does nothing.
  if (handle_) handle_->Close();
}

Status Searcher::Read(int64_t offset, std::span<uint8_t> out) {
  const auto n = static_cast<int64_t>(out.size());
  if (content_) {
    const auto size = static_cast<int64_t>(content_->size());
    // Comparing with size - offset avoids a sum that could overflow: size 100, offset 90 and 14
    // bytes fail because 14 > 10.
    if (offset < 0 || offset > size || n > size - offset) return IncompleteRead(n);
    std::memcpy(out.data(), content_->data() + offset, out.size());
    return Status::Ok();
  }
  if (!handle_ || handle_->fd() < 0) return Error{"handle read: file already closed"};
  if (::lseek(handle_->fd(), offset, SEEK_SET) < 0) {
    return Error{"seek to " + std::to_string(offset) + ": " + OsError("seek", handle_->path(), errno).message};
  }
  // Counts requests, not system calls, and includes a request that the range check below refuses.
  ++io_count_;
  // Bytes beyond the size the file had when it was opened are not read.
  if (offset > file_size_ || n > file_size_ - offset) return IncompleteRead(n);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(handle_->fd(), out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wrap("handle read", OsError("read", handle_->path(), errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != out.size()) return IncompleteRead(n);
  return Status::Ok();
}

Result<std::string> Searcher::SearchText(std::string_view ip) {
  Result<IPAddress> parsed = ParseIP(ip);
  if (!parsed.ok()) return Error{"parse ip " + std::string(ip) + ": " + parsed.error().message};
  return Search(parsed->span());
}

Result<std::string> Searcher::Search(std::span<const uint8_t> ip) {
  if (!content_) io_count_ = 0;  // an in-memory searcher is shared and changes nothing
  const Version& v = *version_;
  // Must come before ip[0] and ip[1] are read and before the comparisons, which index a full
  // address.
  if (ip.size() != static_cast<std::size_t>(v.bytes)) {
    return Error{"invalid ip address(" + std::string(v.name) + " expected)"};
  }

  // The slot of the first two bytes.
  const int64_t o = int64_t{ip[0]} * kVectorIndexCols * kVectorIndexSize + int64_t{ip[1]} * kVectorIndexSize;
  std::array<uint8_t, kVectorIndexSize> slot{};
  if (vector_index_) {
    if (o + kVectorIndexSize > static_cast<int64_t>(vector_index_->size())) {
      return Error{"read vector index block at " + std::to_string(kHeaderInfoLength + o) + ": " +
                   IncompleteRead(kVectorIndexSize).message};
    }
    std::memcpy(slot.data(), vector_index_->data() + o, slot.size());
  } else if (Status st = Read(kHeaderInfoLength + o, slot); !st) {
    return Error{"read vector index block at " + std::to_string(kHeaderInfoLength + o) + ": " + st.error().message};
  }
  const int64_t s_ptr = LE32(slot.data());
  const int64_t e_ptr = LE32(slot.data() + 4);
  // Offset 0 lies in the header, where no record can start, so it marks an empty slot.
  if (s_ptr == 0 || e_ptr == 0) return std::string();

  // Binary search over the records s, s + size, ..., e. Signed indices: a
  // miss below record 0 ends with hi = -1, and a slot whose end lies before
  // its start holds nothing.
  const int64_t size = v.segment_index_size;
  std::array<uint8_t, 38> record{};
  const std::span<uint8_t> rec(record.data(), static_cast<std::size_t>(size));
  int64_t lo = 0;
  // e_ptr is where the last record starts, not where it ends: with s_ptr 1000, e_ptr 1028 and
  // 14-byte records, hi is 2 and the records lie at 1000, 1014 and 1028.
  int64_t hi = (e_ptr - s_ptr) / size;
  // The division truncates toward zero, so a difference of -5 would give 0 and one record would
  // still be read; hence the explicit -1.
  if (e_ptr < s_ptr) hi = -1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int64_t at = s_ptr + mid * size;
    if (Status st = Read(at, rec); !st) {
      return Error{"read segment index at " + std::to_string(at) + ": " + st.error().message};
    }
    const std::span<const uint8_t> start(record.data(), static_cast<std::size_t>(v.bytes));
    const std::span<const uint8_t> end(record.data() + v.bytes, static_cast<std::size_t>(v.bytes));
    // Both ends belong to the range, so an address equal to either one is a hit.
    if (v.ip_compare(ip, start) < 0) {
      hi = mid - 1;
    } else if (v.ip_compare(ip, end) > 0) {
      lo = mid + 1;
    } else {
      // The length follows the two addresses and the region offset follows the length: bytes 8 and
      // 10 for IPv4, 32 and 34 for IPv6.
      const uint16_t length = LE16(record.data() + 2 * v.bytes);
      const int64_t region_at = LE32(record.data() + 2 * v.bytes + 2);
      if (length == 0) return std::string();
      std::string region(length, '\0');
      if (Status st = Read(region_at, {reinterpret_cast<uint8_t*>(region.data()), region.size()}); !st) {
        return Error{"read region at " + std::to_string(region_at) + ": " + st.error().message};
      }
      return region;
    }
  }
  // lo has passed hi: the address falls into a gap between records or outside the slot's run.
  return std::string();
}

}  // namespace quendal::xdb
