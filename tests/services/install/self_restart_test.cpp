/*
 * Launches a small shell script through StartDelayedSelf and reads back, from files the script
 * writes, which arguments and which working directory it received. The start is asynchronous, so
 * the test polls for the result.
 */
#include "services/install/self_restart.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/install_test_env.h"

namespace quendal {
namespace {

// The restart shell hands the program its path and arguments as they are:
// texts that a shell would expand or run never reach a shell's parser.
TEST(SelfRestart, TheProgramGetsItsArgumentsUnchanged) {
  testing::InstallRoot root;
  // The working directory is written first, so once args exists cwd is complete.
  root.Write("bin/prog with space", "#!/bin/sh\npwd > \"$(dirname \"$0\")/../cwd\"\n"
                                    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/../args\"\n");
  std::filesystem::permissions(root.dir() + "/bin/prog with space", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(root.dir() + "/work dir");
  // The last argument is empty and must still arrive, as [].
  const std::vector<std::string> args = {"/srv/config.json", "$(touch pwned)", "a\"b; touch pwned2", "`id`", ""};
  ASSERT_TRUE(StartDelayedSelf(root.dir() + "/bin/prog with space", args, root.dir() + "/work dir").ok());
  // Waits at most 100 times 50 ms, five seconds in all.
  for (int i = 0; i < 100 && !root.Exists("args"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(root.Exists("args"));
  // The shell creates args before the loop prints into it, so its existence does not yet mean it
  // is full.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(root.Read("args"), "[/srv/config.json]\n[$(touch pwned)]\n[a\"b; touch pwned2]\n[`id`]\n[]\n");
  EXPECT_EQ(root.Read("cwd"), root.dir() + "/work dir\n");
  // An expanded touch would have left its file in the working directory.
  EXPECT_FALSE(root.Exists("work dir/pwned"));
  EXPECT_FALSE(root.Exists("work dir/pwned2"));
}

TEST(SelfRestart, AMissingShellDirectoryIsAnError) {
  // The bad directory must be reported by the call itself, not lost in the delayed process.
  EXPECT_FALSE(StartDelayedSelf("/bin/true", {}, "/nonexistent/dir").ok());
  EXPECT_TRUE(CanInstallSelfRestart());
}

}  // namespace
}  // namespace quendal
