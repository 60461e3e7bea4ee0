/*
 * Splits the path at each "/", resolves "." and ".." on a stack of views into the input, then
 * joins what is left.
 */
#include "platform/http/path_clean.h"

#include <vector>

namespace quendal::http {

std::string CleanPath(std::string_view path) {
  // Keep the kept segments as views into `path`; ".." drops the last one.
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    pos = end + 1;
  }

  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return "/";
  // Reads the input's last character: non-empty output implies a non-empty path. "/a/b/" keeps its
  // slash, "/a/b/.." gives "/a".
  if (path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace quendal::http
