/*
 * Runs WriteFileAtomic against a real directory and checks that the target holds either the
 * complete new contents with the requested mode or, after a failure, exactly what it held before.
 * The fixture gives each test a fresh directory; a test prepares files with plain writes, makes
 * the call and reads back contents, mode and the directory listing. Some tests change process-wide
 * state (umask, file size limit, working directory), so they must not share a process with tests
 * running at the same time.
 */
#include "platform/atomic_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quendal {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in this buffer, so the string must be writable and
    // dir_ can only be set afterwards.
    std::string pattern = (fs::temp_directory_path() / "quendal-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Returns 0 when stat fails. The mask drops the file type bits, and stat follows links, so a
  // link reports its target's mode.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Entries of the directory (to see that no temporary file is left).
  std::vector<std::string> Entries() const {
    // Directory order is unspecified; sorting makes the lists comparable.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithTheExactMode) {
  // With this umask a plain create would turn 0644 into 0600 (0644 & ~077), so the check below
  // fails unless the mode is set explicitly.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(Path("state.json"), "{\"a\":1}\n", 0644).ok());
  ::umask(old_umask);
  EXPECT_EQ(Read(Path("state.json")), "{\"a\":1}\n");
  EXPECT_EQ(Mode(Path("state.json")), 0644u);  // not narrowed by the umask

  ::chmod(Path("state.json").c_str(), 0666);
  // The old file is 0666 here: the mode comes from the argument and is not inherited.
  ASSERT_TRUE(WriteFileAtomic(Path("state.json"), "new", 0600).ok());
  EXPECT_EQ(Read(Path("state.json")), "new");
  EXPECT_EQ(Mode(Path("state.json")), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(WriteFileAtomic(Path("empty"), "", 0600).ok());
  EXPECT_EQ(Read(Path("empty")), "");
}

TEST_F(AtomicFileTest, FullDiskLeavesTheOldFileIntact) {
  Write(Path("config.json"), "old contents");
  ::chmod(Path("config.json").c_str(), 0600);
  Status st;
  {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Exceeding the size limit raises SIGXFSZ, which kills the process by default. Ignored, it
    // lets the write fail with an error instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved;
    // Only the soft limit drops, so it can be raised again without privileges. 64 bytes against
    // 4096 makes the write fail partway.
    lim.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    st = WriteFileAtomic(Path("config.json"), std::string(4096, 'x'), 0600);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("write " + Path("config.json")), std::string::npos) << st.error().message;
  EXPECT_EQ(Read(Path("config.json")), "old contents");
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, DirectoryInTheWayIsAnErrorAndLeavesNoTemporaryFile) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  Status st = WriteFileAtomic(Path("target"), "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::is_directory(Path("target")));
  EXPECT_EQ(Entries(), std::vector<std::string>{"target"});
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  Status st = WriteFileAtomic(Path("no/such/file"), "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find(Path("no/such/file")), std::string::npos);
  EXPECT_FALSE(WriteFileAtomic("", "x", 0600).ok());
}

TEST_F(AtomicFileTest, UnwritableDirectoryKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  Write(Path("config.json"), "old");
  ::chmod(dir_.c_str(), 0555);
  // Mode 0555 allows listing but no new entries. It is lifted before the assertions, so that
  // TearDown can delete the contents even when one fails.
  Status st = WriteFileAtomic(Path("config.json"), "new", 0600);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(Read(Path("config.json")), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, SymbolicLinkIsKeptAndItsTargetReplaced) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  Write(Path("real/config.json"), "old");
  // The relative link text resolves against the link's own directory, not the working directory.
  ASSERT_EQ(::symlink("real/config.json", Path("config.json").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(Path("config.json"), "new", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(Path("config.json")));
  EXPECT_EQ(Read(Path("real/config.json")), "new");
  EXPECT_EQ(Mode(Path("real/config.json")), 0600u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"config.json", "real"}));
  EXPECT_EQ(fs::directory_iterator(Path("real"))->path().filename(), "config.json");
}

TEST_F(AtomicFileTest, RelativePathUsesTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Status st = WriteFileAtomic("plain.txt", "abc", 0600);
  // Going back comes before the check of st; otherwise a failure would leave later tests in a
  // directory that TearDown removes.
  ASSERT_EQ(::chdir(buf), 0);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(Read(Path("plain.txt")), "abc");
}

}  // namespace
}  // namespace quendal
