// Request body parsers for HTML forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal::http {

// application/x-www-form-urlencoded: pairs in order; malformed pairs skipped
// with an error reported after the rest were read.
Status ParseUrlEncodedBody(std::string_view body, Values& out);

// The boundary parameter of a multipart/form-data Content-Type, or "".
std::string MultipartBoundary(std::string_view content_type);

// One file part of a multipart body, by where its bytes lie in the body.
struct FormFilePart {
  std::string field_name;
  std::string file_name;     // the last element of the name the part gives
  std::string content_type;  // as declared by the part; "" when it declares none
  uint64_t offset = 0;       // of its first byte in the body
  uint64_t size = 0;
};

// multipart/form-data without copying file contents: as ParseMultipartBody,
// but each file part is given by its place in `body`.
Status ParseMultipartParts(std::string_view body, std::string_view boundary, Values& values,
                           std::vector<FormFilePart>& files);

// The same for a body in the open file `fd` of `size` bytes, read in pieces
// so that only text values and a window of the body are ever in memory.
Status ParseMultipartFile(int fd, uint64_t size, std::string_view boundary, Values& values,
                          std::vector<FormFilePart>& files);

// multipart/form-data: parts with a file name go to `files`, others to
// `values`. Fails on a malformed or truncated body; what was read stays.
Status ParseMultipartBody(std::string_view body, std::string_view boundary, Values& values,
                          std::vector<FormFile>& files);

// Media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type);

}  // namespace quendal::http
