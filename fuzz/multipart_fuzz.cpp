// Fuzzes the multipart/form-data parser. The first byte gives the length of
// the boundary, the next bytes are the boundary and the rest is the body.
// The boundary bytes are also read as a Content-Type value. The body is
// parsed both in memory and from a file read in pieces; both must agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/form.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal::http;
  if (size < 1) return 0;
  const size_t boundary_size = data[0];
  if (size - 1 < boundary_size) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view boundary = input.substr(1, boundary_size);
  const std::string_view body = input.substr(1 + boundary_size);

  const std::string from_header = MultipartBoundary(boundary);
  Check(from_header.size() <= 70);
  if (!from_header.empty()) Check(MediaType(boundary) == "multipart/form-data");
  (void)MediaType(body.substr(0, 256));

  Values values;
  std::vector<FormFile> files;
  const quendal::Status st = ParseMultipartBody(body, boundary, values, files);
  Check(st.ok() || !st.error().message.empty());
  Check(values.All().size() + files.size() <= 1000);
  size_t total = 0;
  for (const auto& [name, value] : values.All()) {
    Check(!name.empty());
    total += value.size();
  }
  for (const auto& file : files) {
    Check(!file.field_name.empty() && !file.file_name.empty());
    Check(file.file_name == "/" || file.file_name.find('/') == std::string::npos);
    total += file.data.size();
  }
  Check(total <= body.size());

  // Lines longer than the file reader's window are the one known difference.
  if (body.size() < 64 * 1024) {
    const int fd = ::memfd_create("multipart-fuzz", MFD_CLOEXEC);
    Check(fd >= 0);
    Check(::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
    Values memory_values, file_values;
    std::vector<FormFilePart> memory_parts, file_parts;
    const quendal::Status in_memory = ParseMultipartParts(body, boundary, memory_values, memory_parts);
    const quendal::Status in_file = ParseMultipartFile(fd, body.size(), boundary, file_values, file_parts);
    ::close(fd);
    Check(in_memory.ok() == in_file.ok() && in_memory.ok() == st.ok());
    Check(memory_values.All() == file_values.All());
    Check(memory_parts.size() == file_parts.size());
    for (size_t i = 0; i < memory_parts.size(); ++i) {
      Check(memory_parts[i].offset == file_parts[i].offset && memory_parts[i].size == file_parts[i].size);
      Check(memory_parts[i].file_name == file_parts[i].file_name);
    }
  }
  return 0;
}
