/*
 * Takes the request's multipart bytes from memory or from a mapped spool file, and lets
 * ParseMultipartViews fill the values and the file views. File parts are views into those bytes,
 * so the form keeps the mapping alive for as long as it needs them.
 */
#include "platform/multipart_form.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quendal::http {

// A read-only private mapping of a whole file; unmapped on destruction.
struct MultipartForm::Mapping {
  void* data = nullptr;
  std::size_t size = 0;

  ~Mapping() {
    if (data != nullptr) ::munmap(data, size);
  }
  std::string_view View() const { return data ? std::string_view(static_cast<const char*>(data), size) : ""; }

  static Result<std::unique_ptr<Mapping>> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{"open body: " + std::string(std::strerror(errno))};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Error{"stat body: " + std::string(std::strerror(err))};
    }
    auto mapping = std::make_unique<Mapping>();
    // mmap refuses a length of zero, so an empty file keeps a null data pointer and View() gives
    // an empty text.
    if (st.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      // Saved for the message below, since close may change errno; the mapping itself stays valid
      // after the descriptor is closed.
      const int err = errno;
      ::close(fd);
      if (data == MAP_FAILED) return Error{"map body: " + std::string(std::strerror(err))};
      mapping->data = data;
      mapping->size = static_cast<std::size_t>(st.st_size);
    } else {
      ::close(fd);
    }
    return mapping;
  }
};

// Defaulted here rather than in the header, because unique_ptr needs the complete Mapping to
// delete it.
MultipartForm::MultipartForm(MultipartForm&&) noexcept = default;
MultipartForm& MultipartForm::operator=(MultipartForm&&) noexcept = default;
MultipartForm::~MultipartForm() = default;

Result<MultipartForm> MultipartForm::Read(const Request& req) {
  const std::string content_type = req.headers.Get("Content-Type");
  if (MediaType(content_type) != "multipart/form-data") {
    return Error{"request Content-Type isn't multipart/form-data"};
  }
  const std::string boundary = MultipartBoundary(content_type);
  if (boundary.empty()) return Error{"no multipart boundary param in Content-Type"};

  MultipartForm form;
  std::string_view body = req.body;
  if (!req.body_file.empty()) {
    auto mapping = Mapping::Open(req.body_file);
    if (!mapping.ok()) return mapping.error();
    // Stored in the form before parsing. Moving the form later passes on only the pointer, so the
    // mapped bytes and the views into them stay put.
    form.mapping_ = std::move(*mapping);
    body = form.mapping_->View();
  }
  if (Status st = ParseMultipartViews(body, boundary, form.values_, form.files_); !st.ok()) return st.error();
  return form;
}

const FormFileView* MultipartForm::File(std::string_view field_name) const {
  for (const FormFileView& file : files_) {
    if (file.field_name == field_name) return &file;
  }
  return nullptr;
}

}  // namespace quendal::http
