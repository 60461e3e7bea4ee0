#include "platform/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quendal {
namespace {

Error SysError(std::string_view step, const std::string& path, int err) {
  std::string message(step);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message)};
}

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and gives the close error (0 on success).
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes every byte; 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int FsyncRetry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Splits "dir/name" into its directory ("." when none) and name.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
  } else if (slash == 0) {
    *dir = "/";
    *name = path.substr(1);
  } else {
    *dir = path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Flushes a directory entry change to disk. Some file systems refuse fsync on
// a directory; the rename has happened by then, so that is not an error.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Fd guard(fd);
  (void)FsyncRetry(fd);
}

Status WriteInPlace(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  Fd file(fd);
  if (const int err = WriteAll(fd, bytes)) return SysError("write", path, err);
  (void)::fchmod(fd, mode);  // a bind-mounted file may refuse; its contents are what matter
  if (const int err = FsyncRetry(fd)) return SysError("sync", path, err);
  if (const int err = file.Close()) return SysError("close", path, err);
  return Status::Ok();
}

// The file that a rename must replace: the target of a symbolic link, so the
// link itself survives. Empty when `path` is a dangling link.
std::string ReplaceTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty()) return Error{"write file: empty path"};
  const std::string target = ReplaceTarget(path);
  if (target.empty()) return WriteInPlace(path, bytes, mode);

  std::string dir;
  std::string name;
  SplitPath(target, &dir, &name);
  if (name.empty()) return SysError("write", path, EISDIR);

  // ".<name>.XXXXXX.tmp" beside the target.
  const std::string suffix = ".tmp";
  std::string pattern = (dir == "/" ? std::string("/") : dir + "/") + "." + name + ".XXXXXX" + suffix;
  std::vector<char> tmp_buf(pattern.begin(), pattern.end());
  tmp_buf.push_back('\0');
  const int fd = ::mkostemps(tmp_buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file for", path, errno);
  const std::string tmp(tmp_buf.data());
  Fd file(fd);

  auto fail = [&](std::string_view step, int err) -> Status {
    if (file.get() >= 0) (void)file.Close();
    ::unlink(tmp.c_str());
    return SysError(step, path, err);
  };

  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (const int err = WriteAll(fd, bytes)) return fail("write", err);
  if (const int err = FsyncRetry(fd)) return fail("sync", err);
  if (const int err = file.Close()) return fail("close", err);

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EBUSY || err == EXDEV || err == EPERM) return WriteInPlace(target, bytes, mode);
    return SysError("rename", path, err);
  }
  SyncDirectory(dir);
  return Status::Ok();
}

}  // namespace quendal
