// Fuzzes the multipart/form-data parser. The first byte gives the length of
// the boundary, the next bytes are the boundary and the rest is the body.
// The boundary bytes are also read as a Content-Type value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/form.h"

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
  return 0;
}
