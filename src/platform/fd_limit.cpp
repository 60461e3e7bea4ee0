/*
 * Lifts the process's soft descriptor limit as far as the hard limit allows, with procfs supplying
 * the target when the hard limit is unlimited, and reports the limits that hold afterwards.
 */
#include "platform/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace quendal {
namespace {

constexpr const char* kNrOpenPath = "/proc/sys/fs/nr_open";

uint64_t AsLimit(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }

// The kernel's ceiling for one process, or 0 when it cannot be read.
rlim_t KernelCeiling() {
  std::ifstream in(kNrOpenPath);
  unsigned long long n = 0;
  if (!(in >> n)) return 0;
  return static_cast<rlim_t>(n);
}

}  // namespace

Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error{std::string("getrlimit: ") + std::strerror(errno)};
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    const rlim_t ceiling = KernelCeiling();
    // An unreadable ceiling makes the target equal to the current soft limit, so the raise below
    // is skipped.
    target = ceiling > 0 ? ceiling : lim.rlim_cur;
  }
  if (target > lim.rlim_cur) {
    rlimit raised = lim;
    raised.rlim_cur = target;
    // lim changes only on success, so a refused raise still reports the old limits.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return OpenFileLimit{.soft = AsLimit(lim.rlim_cur), .hard = AsLimit(lim.rlim_max)};
}

}  // namespace quendal
