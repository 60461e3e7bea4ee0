// The multipart form of a request read without copying its file parts: the
// body is viewed in place, or mapped from the file the server spooled it to,
// so a large upload never has to sit in memory as a whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/form.h"
#include "platform/http_types.h"
#include "platform/result.h"

namespace quendal::http {

class MultipartForm {
 public:
  // Reads the request's multipart/form-data body (from `body_file` when the
  // server spooled it, else from `body`). Fails when the body is not
  // multipart or is malformed. The form views the request's body, so the
  // request must outlive it.
  static Result<MultipartForm> Read(const Request& req);

  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;
  ~MultipartForm();

  // The body's text values, in order.
  const Values& values() const { return values_; }
  // The first file part of that field, or null.
  const FormFileView* File(std::string_view field_name) const;

 private:
  struct Mapping;
  MultipartForm() = default;

  std::unique_ptr<Mapping> mapping_;  // the spooled body, mapped read-only
  Values values_;
  std::vector<FormFileView> files_;
};

}  // namespace quendal::http
