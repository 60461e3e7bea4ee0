// Request body parsers for HTML forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http_types.h"
#include "platform/result.h"

namespace quendal::http {

// application/x-www-form-urlencoded: pairs in order; malformed pairs skipped
// with an error reported after the rest were read.
Status ParseUrlEncodedBody(std::string_view body, Values& out);

// The boundary parameter of a multipart/form-data Content-Type, or "".
std::string MultipartBoundary(std::string_view content_type);

// One file part of a multipart body that refers to the body's bytes.
struct FormFileView {
  std::string field_name;
  std::string file_name;     // the last element of the name the part gives
  std::string content_type;  // as declared by the part; "" when it declares none
  std::string_view data;     // within the parsed body
};

// multipart/form-data without copying file contents: as ParseMultipartBody,
// but each file part is a view into `body`.
Status ParseMultipartViews(std::string_view body, std::string_view boundary, Values& values,
                           std::vector<FormFileView>& files);

// multipart/form-data: parts with a file name go to `files`, others to
// `values`. Fails on a malformed or truncated body; what was read stays.
Status ParseMultipartBody(std::string_view body, std::string_view boundary, Values& values,
                          std::vector<FormFile>& files);

// Media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type);

}  // namespace quendal::http
