/*
 * Reads whole files and creates directory chains with POSIX calls. Failures become an Error built
 * from errno, the step and the path. ReadFileIfPresent drops that detail, and MakeDirs works
 * upwards to an existing ancestor before creating downwards.
 */
#include "config/file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendal {
namespace {

Error SysError(const char* step, const std::string& path, int err) {
  return Error{std::string(step) + " " + path + ": " + std::strerror(err)};
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ReadFileIfPresent(const std::string& path) {
  Result<std::string> r = ReadWholeFile(path);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are passed over before the parent is cut off: "a/b/" gives "a", not "a/b".
  const size_t slash = path.find_last_not_of('/') == std::string::npos ? std::string::npos
                                                                        : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = MakeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  // EEXIST is accepted because another process may have created the directory after the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  return Status::Ok();
}

}  // namespace quendal
