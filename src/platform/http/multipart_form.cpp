/*
 * Reads a multipart form from a request, either from the body in memory or from the file it was
 * spooled to, and hands out readers for its file parts. Parsing records each part's offset and
 * size rather than its bytes, and Open turns such a region into a reader over the same source. The
 * form owns the descriptor of a spooled file, while readers only borrow it.
 */
#include "platform/http/multipart_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quendal::http {

// The spooled body, open for reading; closed on destruction.
class MultipartForm::BodyFile {
 public:
  explicit BodyFile(int fd) : fd_(fd) {}
  ~BodyFile() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

// A region of an open file, read with pread so that readers of one file do
// not share a position.
class FileRegionReader final : public ByteReader {
 public:
  FileRegionReader(int fd, uint64_t offset, uint64_t size) : fd_(fd), at_(offset), left_(size) {}

  // Returns 0 at the end of the region or for an empty buffer. One call may give fewer bytes than
  // asked for, so callers repeat it until 0.
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
    if (left_ == 0 || capacity == 0) return std::size_t{0};
    const std::size_t want = capacity < left_ ? capacity : static_cast<std::size_t>(left_);
    while (true) {
      const ssize_t got = ::pread(fd_, buffer, want, static_cast<off_t>(at_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error{"read body: " + std::string(std::strerror(errno))};
      // Bytes of the region are still due here, so returning 0 would pass a truncated part off as
      // complete.
      if (got == 0) return Error{"read body: the file is shorter than its parts"};
      at_ += static_cast<uint64_t>(got);
      left_ -= static_cast<uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }

 private:
  int fd_;
  uint64_t at_;
  uint64_t left_;
};

}  // namespace

// Defaulted here, where BodyFile is a complete type, since unique_ptr needs that to delete it.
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
  if (req.body_file.empty()) {
    // A view, not a copy; the part offsets are later applied to it.
    form.memory_body_ = req.body;
    if (Status st = ParseMultipartParts(req.body, boundary, form.values_, form.files_); !st.ok()) return st.error();
    return form;
  }
  const int fd = ::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open body: " + std::string(std::strerror(errno))};
  // Taken over at once, so that each error return below closes the descriptor.
  form.file_ = std::make_unique<BodyFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{"stat body: " + std::string(std::strerror(errno))};
  if (Status parsed = ParseMultipartFile(fd, static_cast<uint64_t>(st.st_size), boundary, form.values_, form.files_);
      !parsed.ok()) {
    return parsed.error();
  }
  return form;
}

const FormFilePart* MultipartForm::File(std::string_view field_name) const {
  for (const FormFilePart& file : files_) {
    // The pointer is into files_, so it must not be used after the form is gone.
    if (file.field_name == field_name) return &file;
  }
  return nullptr;
}

std::unique_ptr<ByteReader> MultipartForm::Open(const FormFilePart& part) const {
  // file_ is set only for a spooled body, so it tells which source the offsets refer to. The part
  // must come from this form, as its offsets mean nothing in another body.
  if (file_) return std::make_unique<FileRegionReader>(file_->fd(), part.offset, part.size);
  return std::make_unique<StringViewReader>(memory_body_.substr(part.offset, part.size));
}

}  // namespace quendal::http
