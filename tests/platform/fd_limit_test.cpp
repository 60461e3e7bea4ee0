// Raising the open-descriptor limit, in a child process so that the test
// program's own limit stays as it was.
#include "platform/fd_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quendal {
namespace {

// Runs `body` in a child; its exit status (0 for success).
template <class F>
int InChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOne) {
  EXPECT_EQ(InChild([] {
              rlimit lowered{};
              if (::getrlimit(RLIMIT_NOFILE, &lowered) != 0) return 1;
              if (lowered.rlim_max != RLIM_INFINITY && lowered.rlim_max < 512) return 0;  // nothing to show here
              lowered.rlim_cur = 256;
              if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 2;
              Result<OpenFileLimit> raised = RaiseOpenFileLimit();
              if (!raised.ok()) return 3;
              rlimit now{};
              ::getrlimit(RLIMIT_NOFILE, &now);
              if (raised->soft != now.rlim_cur || raised->soft <= 256) return 4;
              if (lowered.rlim_max != RLIM_INFINITY && raised->soft != lowered.rlim_max) return 5;
              return 0;
            }),
            0);
}

TEST(OpenFileLimit, AHardLimitAtTheSoftOneChangesNothing) {
  EXPECT_EQ(InChild([] {
              rlimit lim{};
              if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
              lim.rlim_max = lim.rlim_cur = 300;
              if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
              Result<OpenFileLimit> raised = RaiseOpenFileLimit();
              return raised.ok() && raised->soft == 300 && raised->hard == 300 ? 0 : 3;
            }),
            0);
}

}  // namespace
}  // namespace quendal
