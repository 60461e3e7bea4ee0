/*
 * These tests drive the update-package helpers from a bare name up to files on disk: name
 * filtering and joining, version comparison, folder listing and digest checking. The name, join
 * and compare tests are pure calls, while the listing and digest tests create their own entries
 * under the system temp folder, with the process id in the path so that parallel runs don't
 * collide. No state is shared between tests, so they can run in any order.
 */
#include "services/maintenance/ota_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "platform/json.h"
#include "support/fake_hub.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

TEST(OTAFilesTest, OnlyThisProductsPackageNamesAreAccepted) {
  // The three answers are independent: a refused name can still yield a version, as
  // "quendal-3.55.zip" gives "3.55", so a non-empty version doesn't prove that the name is
  // accepted. A refused name is not reported as partial either.
  const struct {
    const char* name;
    bool allowed;
    bool partial;
    const char* version;
  } cases[] = {
      {"quendal-3.55.0.zip", true, false, "3.55.0"},
      {"quendal-10.0.12.zip.part", true, true, "10.0.12"},
      {"../quendal-3.55.0.zip", true, false, "3.55.0"},  // only the last segment is judged
      {"a\\quendal-3.55.0.zip", true, false, "3.55.0"},
      {"quendal-3.55.zip", false, false, "3.55"},
      {"quendal-3.55.0.ZIP", false, false, "3.55.0.ZIP"},
      {"Quendal-3.55.0.zip", false, false, ""},
      {"quendal-3.55.0.zip.tmp", false, false, "3.55.0.zip.tmp"},
      {"quendal-v3.55.0.zip", false, false, "v3.55.0"},
      {"another-3.55.0.zip", false, false, ""},
      {"quendalx3.55.0.zip", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OTAAllowedBasename(c.name), c.allowed) << c.name;
    EXPECT_EQ(OTAIsPartialName(c.name), c.partial) << c.name;
    EXPECT_EQ(ParseOTAVersionFromName(c.name), c.version) << c.name;
  }
}

TEST(OTAFilesTest, NamesJoinTheRootWithoutLeavingIt) {
  auto joined = OTASafeJoin("/srv/app/", "../../quendal-3.55.0.zip");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "/srv/app/quendal-3.55.0.zip");
  // A bad name gives no path at all rather than a corrected one. "quendal-3.55.0.zip/.." fails
  // because its last segment is "..", even though a valid name comes before it.
  for (const char* bad : {"", "config.json", "..", "quendal-3.55.0.zip/..", "/etc/passwd"}) {
    EXPECT_FALSE(OTASafeJoin("/srv/app", bad)) << bad;
  }
}

TEST(OTAFilesTest, VersionsCompareNumberByNumber) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},   {"1.2.3-beta", "1.2.3", 0}, {"v1.2.3", "1.2.3", 0}, {"1.10", "1.9", 1},
      {"3.9.9", "3.10.0", -1}, {"", "0", 0},           {"1.x", "1.0", 0},      {"1.99999999999999999999", "1.0", 0},
      {"V2", "1.9.9", 1},
  };
  // For "3.9.9" and "3.10.0" the first parts tie and 9 is below 10, giving -1, where a text
  // comparison would say the opposite. Missing, non-numeric and overflowing parts count as 0, so
  // "1.x" equals "1.0".
  for (const auto& c : cases) EXPECT_EQ(OTASemVerCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(OTASemVerParts(" v3.55.0+build "), (std::vector<int64_t>{3, 55, 0}));
}

TEST(OTAFilesTest, TheListingIsOrderedAndSkipsWhatIsNoPackage) {
  const fs::path root = fs::temp_directory_path() / ("ota_files_test_" + std::to_string(::getpid()));
  // If folders were listed, this one would come first, since 9.9.9 is the highest version here.
  fs::create_directories(root / "quendal-9.9.9.zip");  // a folder with a package's name
  auto write = [&](const std::string& name, int64_t mtime) {
    std::ofstream(root / name) << name;
    // Both the access and modification times are set, because the listing reports the latter and
    // the JSON check below needs a fixed value.
    const struct utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ::utime((root / name).c_str(), &times);
  };
  write("quendal-3.9.9.zip", 100);
  write("quendal-3.10.0.zip.part", 300);
  write("quendal-3.10.0.zip", 200);
  write("quendal-3.8.0.zip", 50);
  write("quendal-3.8.0.zip.part", 60);  // not a duplicate kind: the complete one goes first
  write("notes.txt", 10);
  write("quendal-3.55.0.ZIP", 10);
  auto listed = ScanOTAFiles(root.string());
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"quendal-3.10.0.zip", "quendal-3.10.0.zip.part", "quendal-3.9.9.zip",
                                             "quendal-3.8.0.zip", "quendal-3.8.0.zip.part"}));
  // Each file holds its own name as content, so the size is the name's length:
  // "quendal-3.10.0.zip.part" has 23 characters.
  EXPECT_EQ(json::DumpOrdered(OTAFileEntryJSON((*listed)[1])),
            R"({"filename":"quendal-3.10.0.zip.part","version":"3.10.0","size_bytes":23,"modified_at":300,)"
            R"("is_partial":true,"verify_state":"unknown"})");
  // A missing folder is an error, unlike the empty folder below, which succeeds with no entries.
  EXPECT_FALSE(ScanOTAFiles((root / "missing").string()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto empty = ScanOTAFiles(root.string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  fs::remove_all(root);
}

TEST(OTAFilesTest, DigestsAreComparedIgnoringCase) {
  const fs::path path = fs::temp_directory_path() / ("ota_sha_" + std::to_string(::getpid()) + ".zip");
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
  // digest is taken.
  std::ofstream(path) << "package bytes";
  const std::string digest = testing::FileSha256(path.string());
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifyOTAFileSHA256(path.string(), upper).ok);
  EXPECT_EQ(VerifyOTAFileSHA256(path.string(), upper).digest, digest);
  // With no expected digest there is nothing to compare, so a readable file passes and its digest
  // is still returned.
  const OTAShaCheck none = VerifyOTAFileSHA256(path.string(), "");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.digest, digest);
  EXPECT_FALSE(VerifyOTAFileSHA256(path.string(), std::string(64, '0')).ok);
  fs::remove(path);
  // The same call fails once the file is gone: leaving out the expected digest skips the
  // comparison, not the reading.
  const OTAShaCheck missing = VerifyOTAFileSHA256(path.string(), "");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.digest, "");
}

}  // namespace
}  // namespace quendal
