// Fuzzes the xdb reader with whole files: the header checks, and searches
// through a searcher that reads the file (with the vector index in memory
// when it loads) and through an in-memory searcher over the same bytes.
//
// No search reads outside the bytes given (AddressSanitizer), a found region
// is never longer than a record can say, and the two searchers agree on
// every answer and every error. The addresses searched are fixed edge
// addresses and the last bytes of the input, so a seed can name the
// addresses of its own records.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "infra/geo/xdb.h"

namespace {

using namespace quendal::xdb;
using quendal::Result;

constexpr std::size_t kTailAddresses = 8;
constexpr std::size_t kMaxRegion = 65535;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The input as a file that the reader opens by path.
class MemFile {
 public:
  MemFile(const uint8_t* data, std::size_t size) {
    fd_ = ::memfd_create("xdb_fuzz", MFD_CLOEXEC);
    Check(fd_ >= 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      Check(n > 0);
      done += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

std::vector<std::vector<uint8_t>> Addresses(const uint8_t* data, std::size_t size, int width) {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(std::vector<uint8_t>(width, 0x00));
  out.push_back(std::vector<uint8_t>(width, 0xff));
  std::vector<uint8_t> low(width, 0x00);
  low[0] = 1;
  out.push_back(low);
  for (std::size_t i = 0; i < kTailAddresses; ++i) {
    const std::size_t need = (i + 1) * static_cast<std::size_t>(width);
    if (size < need) break;
    out.emplace_back(data + size - need, data + size - need + width);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)NewHeader({data, size});
  const MemFile mem(data, size);
  Result<File> file = File::Open(mem.path());
  Check(file.ok());
  (void)Verify(*file);
  Result<Header> header = LoadHeader(*file);
  const Version* version = &IPv4;
  if (header.ok()) {
    if (Result<const Version*> v = VersionFromHeader(*header); v.ok()) version = *v;
  }
  Result<Buffer> index = LoadVectorIndex(*file);
  Buffer content = std::make_shared<const std::vector<uint8_t>>(data, data + size);

  for (const Version* v : {version, version == &IPv4 ? &IPv6 : &IPv4}) {
    Result<std::unique_ptr<Searcher>> from_file = NewSearcher(*v, mem.path(), index.ok() ? *index : nullptr, nullptr);
    Result<std::unique_ptr<Searcher>> in_memory = NewSearcher(*v, "", nullptr, content);
    Check(from_file.ok() && in_memory.ok());
    for (const std::vector<uint8_t>& ip : Addresses(data, size, v->bytes)) {
      Result<std::string> a = (*from_file)->Search(ip);
      Result<std::string> b = (*in_memory)->Search(ip);
      Check(a.ok() == b.ok());
      if (a.ok()) {
        Check(*a == *b);
        Check(a->size() <= kMaxRegion);
      } else {
        Check(a.error().message == b.error().message);
      }
      Check((*in_memory)->GetIOCount() == 0);
    }
  }
  return 0;
}
