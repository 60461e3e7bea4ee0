// The multipart form of a request read without copying its file parts: the
// body is parsed in place, or in pieces from the file the server spooled it
// to, so a large upload never has to sit in memory as a whole.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/byte_reader.h"
#include "platform/http/form.h"
#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal::http {

class MultipartForm {
 public:
  // Reads the request's multipart/form-data body (from `body_file` when the
  // server spooled it, else from `body`). Fails when the body is not
  // multipart or is malformed. A form of an in-memory body views it, so the
  // request must outlive the form.
  static Result<MultipartForm> Read(const Request& req);

  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;
  ~MultipartForm();

  // The body's text values, in order.
  const Values& values() const { return values_; }
  // The first file part of that field, or null.
  const FormFilePart* File(std::string_view field_name) const;
  // A reader of the part's bytes; the form must outlive it.
  std::unique_ptr<ByteReader> Open(const FormFilePart& part) const;

 private:
  class BodyFile;
  MultipartForm() = default;

  std::string_view memory_body_;       // the body, when it was in memory
  std::unique_ptr<BodyFile> file_;     // the spooled body, when it was not
  Values values_;
  std::vector<FormFilePart> files_;
};

}  // namespace quendal::http
