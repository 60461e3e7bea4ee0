#include "infra/geo/xdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/xdb_writer.h"

namespace quendal::xdb {
namespace {

// The value of a result that must hold one (the test stops otherwise).
template <class T>
T Must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

using testing::BuildXdb;
using testing::PutLE32;
using testing::WriteBytes;
using testing::XdbRange;
using testing::XdbSlotOffset;
using testing::XdbSpec;

constexpr const char* kShenzhen = "中国|广东省|深圳市|电信|CN";

// Records that touch at their boundaries, a range cut at a prefix, a record
// of region length 0, a slot whose first record starts above the prefix's
// first address, and empty slots in between.
std::vector<XdbRange> V4Ranges() {
  return {{"1.0.0.10", "1.0.0.255", "A|0|0|0|AA"},
          {"1.0.1.0", "1.0.1.255", kShenzhen},
          {"1.0.2.0", "1.0.2.255", ""},
          {"1.1.255.0", "1.2.0.255", "Split|0|0|0|SP"},
          {"255.255.255.0", "255.255.255.255", "Top|0|0|0|TP"}};
}

std::vector<XdbRange> V6Ranges() {
  return {{"2001:db8::10", "2001:db8::ffff", "X|0|0|0|XX"},
          {"2001:db8::1:0", "2001:db8::1:ffff", kShenzhen},
          {"2001:db8::2:0", "2001:db8::2:ffff", ""},
          {"ffff:ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "Top|0|0|0|TP"}};
}

class XdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("xdb_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    WriteBytes(path, bytes);
    return path;
  }

  // The three kinds of searcher over one file: slots read from the file,
  // the vector index in memory, the whole file in memory.
  std::vector<std::unique_ptr<Searcher>> AllSearchers(const Version& v, const std::string& path) {
    Result<File> f = File::Open(path);
    EXPECT_TRUE(f.ok()) << f.error().message;
    Result<Buffer> index = LoadVectorIndex(*f);
    Result<Buffer> content = LoadContent(*f);
    EXPECT_TRUE(index.ok() && content.ok());
    std::vector<std::unique_ptr<Searcher>> out;
    for (auto [i, c] : {std::pair<Buffer, Buffer>{nullptr, nullptr}, {*index, nullptr}, {nullptr, *content}}) {
      Result<std::unique_ptr<Searcher>> s = NewSearcher(v, path, i, c);
      EXPECT_TRUE(s.ok()) << s.error().message;
      out.push_back(Must(std::move(s)));
    }
    return out;
  }

  std::filesystem::path dir_;
};

struct Case {
  std::string ip;
  std::string region;
};

TEST_F(XdbTest, FindsEveryBoundaryInAllThreeFilesWithEverySearcher) {
  const std::vector<Case> v4_cases = {
      {"1.0.0.10", "A|0|0|0|AA"},  // a record's start
      {"1.0.0.255", "A|0|0|0|AA"}, // its end, touching the next record
      {"1.0.1.0", kShenzhen},
      {"1.0.1.128", kShenzhen},
      {"1.0.1.255", kShenzhen},
      {"::ffff:1.0.1.7", kShenzhen},  // IPv4-mapped text
      {"1.0.0.9", ""},                // just below the slot's first record
      {"1.0.0.0", ""},
      {"1.0.2.0", ""},    // a record of region length 0
      {"1.0.3.0", ""},    // above the slot's last record
      {"1.1.255.0", "Split|0|0|0|SP"},
      {"1.2.0.0", "Split|0|0|0|SP"},  // the same range in the next slot
      {"1.2.1.0", ""},
      {"2.3.4.5", ""},  // an empty slot
      {"255.255.255.255", "Top|0|0|0|TP"},
  };
  const std::vector<Case> v6_cases = {
      {"2001:db8::10", "X|0|0|0|XX"},
      {"2001:db8::ffff", "X|0|0|0|XX"},
      {"2001:db8::1:0", kShenzhen},
      {"2001:db8::1:ffff", kShenzhen},
      {"2001:db8::f", ""},  // just below the slot's first record
      {"2001:db8::", ""},
      {"2001:db8::2:1", ""},
      {"2001:db8::3:0", ""},
      {"2400::1", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "Top|0|0|0|TP"},
  };
  struct Fixture {
    std::string name;
    XdbSpec spec;
    const Version& version;
    const std::vector<Case>& cases;
  };
  const std::vector<Fixture> files = {
      {"v2.xdb", {.structure = 2, .ranges = V4Ranges()}, IPv4, v4_cases},
      {"v3_4.xdb", {.structure = 3, .ip_version = 4, .ranges = V4Ranges()}, IPv4, v4_cases},
      {"v3_6.xdb", {.structure = 3, .ip_version = 6, .ranges = V6Ranges()}, IPv6, v6_cases},
  };
  for (const Fixture& f : files) {
    const std::string path = Write(f.name, BuildXdb(f.spec));
    for (auto& s : AllSearchers(f.version, path)) {
      for (const Case& c : f.cases) {
        Result<std::string> got = s->SearchText(c.ip);
        ASSERT_TRUE(got.ok()) << f.name << " " << c.ip << ": " << got.error().message;
        EXPECT_EQ(*got, c.region) << f.name << " " << c.ip;
      }
    }
  }
}

TEST_F(XdbTest, CountsFileReadsPerSearcherKind) {
  const std::string path = Write("v4.xdb", BuildXdb({.ranges = V4Ranges()}));
  auto searchers = AllSearchers(IPv4, path);
  std::vector<int> reads;
  for (auto& s : searchers) {
    ASSERT_EQ(*s->SearchText("1.0.1.5"), kShenzhen);
    reads.push_back(s->GetIOCount());
  }
  // Two records in slot 1.0 above: the search steps plus the region text,
  // and one more read for the slot when the index is not in memory.
  EXPECT_GT(reads[1], 1);
  EXPECT_EQ(reads[0], reads[1] + 1);
  EXPECT_EQ(reads[2], 0);
}

TEST_F(XdbTest, RefusesAddressesOfTheWrongWidthOrThatAreNoAddress) {
  const std::string path = Write("v4.xdb", BuildXdb({.ranges = V4Ranges()}));
  auto s = Must(NewSearcher(IPv4, path, nullptr, nullptr));
  Result<IPAddress> v6 = ParseIP("2001:db8::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(s->Search(v6->span()).error().message, "invalid ip address(IPv4 expected)");
  EXPECT_EQ(s->SearchText("1.2.3").error().message, "parse ip 1.2.3: invalid ip address: 1.2.3");

  Result<IPAddress> mapped = ParseIP("::ffff:1.2.3.4");
  Result<IPAddress> plain = ParseIP("1.2.3.4");
  ASSERT_TRUE(mapped.ok() && plain.ok());
  EXPECT_EQ(mapped->size, 4u);
  EXPECT_EQ(mapped->bytes, plain->bytes);
  for (const char* bad : {"", "1.2.3.4.5", "01.2.3.4", "fe80::1%eth0", "[::1]", "1.2.3.4:80", "::g"}) {
    EXPECT_FALSE(ParseIP(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseIP("ff02::1")->size, 16u);
}

TEST_F(XdbTest, HeaderChecksGiveTheReadersErrors) {
  EXPECT_EQ(NewHeader(std::vector<uint8_t>(19)).error().message, "invalid input buffer");

  auto verify = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    Result<File> f = File::Open(Write(name, bytes));
    return Verify(*f);
  };
  std::vector<uint8_t> v4 = BuildXdb({.ranges = V4Ranges()});
  EXPECT_TRUE(verify("ok.xdb", v4).ok());
  std::vector<uint8_t> bad_structure = v4;
  bad_structure[0] = 4;
  EXPECT_EQ(verify("s4.xdb", bad_structure).error().message, "invalid version: 4");
  EXPECT_EQ(verify("short.xdb", std::vector<uint8_t>(v4.begin(), v4.begin() + 100)).error().message,
            "loading header: incomplete read: readed bytes should be 256");
  std::vector<uint8_t> narrow = v4;  // 2-byte pointers cannot reach this file's end
  narrow[18] = 2;
  EXPECT_EQ(verify("p2.xdb", narrow).error().message, "xdb file exceeds the maximum supported bytes: 65535");

  Header h{.version = 3, .ip_version = 5};
  EXPECT_EQ(VersionFromHeader(h).error().message, "invalid version `5`");
  h.version = 7;
  EXPECT_EQ(VersionFromHeader(h).error().message, "invalid version `7`");
  h = Header{.version = 2, .ip_version = 6};  // structure 2 is IPv4 whatever the field says
  EXPECT_EQ((*VersionFromHeader(h))->id, 4);
  EXPECT_EQ((*VersionFromHeader(Header{.version = 3, .ip_version = 6}))->name, "IPv6");

  Result<File> f = File::Open(Write("index_short.xdb", std::vector<uint8_t>(v4.begin(), v4.begin() + 1000)));
  EXPECT_EQ(LoadVectorIndex(*f).error().message, "incomplete read: readed bytes should be 524288");
}

TEST_F(XdbTest, VerifyRefusesAStructure2FileOfFourGibibytes) {
  // Sparse files: only the header is written.
  std::vector<uint8_t> header = BuildXdb({.structure = 2, .ranges = V4Ranges()});
  header.resize(256);
  for (const auto& [size, ok] : {std::pair<off_t, bool>{4294967295LL, true}, {4294967296LL, false}}) {
    const std::string path = Write("big.xdb", header);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    Result<File> f = File::Open(path);
    const Status st = Verify(*f);
    EXPECT_EQ(st.ok(), ok) << size;
    if (!ok) {
      EXPECT_EQ(st.error().message, "xdb file exceeds the maximum supported bytes: 4294967295");
    }
  }
}

// A hostile file: offsets that point outside it, a slot whose end lies
// before its start. Every searcher answers with an error or "", never a read
// outside the file (AddressSanitizer watches the in-memory one).
TEST_F(XdbTest, CorruptOffsetsGiveErrorsNotReadsOutOfBounds) {
  const std::vector<uint8_t> good = BuildXdb({.ranges = V4Ranges()});
  const std::size_t slot = XdbSlotOffset(1, 0);
  const uint32_t first = testing::GetLE32(good, slot);
  const uint32_t size = static_cast<uint32_t>(good.size());
  struct Corruption {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> apply;
    std::string error;  // "" for an empty region without error
  };
  const std::vector<Corruption> cases = {
      {"slot beyond the end", [&](auto& b) { PutLE32(b, slot, size + 100); PutLE32(b, slot + 4, size + 100); },
       "read segment index at " + std::to_string(size + 100) + ": incomplete read: readed bytes should be 14"},
      {"slot end at the top", [&](auto& b) { PutLE32(b, slot + 4, 0xffffffff); }, "read segment index at"},
      {"slot end before start", [&](auto& b) { PutLE32(b, slot + 4, first - 14); }, ""},
      {"region far away", [&](auto& b) { PutLE32(b, first + 10, 0xfffffff0); },
       "read region at 4294967280: incomplete read: readed bytes should be 10"},
      {"region past the end", [&](auto& b) { b[first + 8] = 0xff; b[first + 9] = 0xff; }, "read region at"},
      {"record cut off", [&](auto& b) { b.resize(first + 7); }, "read segment index at"},
  };
  for (const Corruption& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.apply(bytes);
    const std::string path = Write("bad.xdb", bytes);
    Result<File> f = File::Open(path);
    Result<Buffer> index = LoadVectorIndex(*f);
    Result<Buffer> content = LoadContent(*f);
    ASSERT_TRUE(index.ok() && content.ok()) << c.name;
    for (auto [i, m] : {std::pair<Buffer, Buffer>{nullptr, nullptr}, {*index, nullptr}, {nullptr, *content}}) {
      auto s = Must(NewSearcher(IPv4, path, i, m));
      Result<std::string> got = s->SearchText("1.0.0.20");
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, "") << c.name;
      } else {
        ASSERT_FALSE(got.ok()) << c.name << " gave " << *got;
        EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.name << ": " << got.error().message;
      }
    }
  }
}

TEST_F(XdbTest, ShortContentFailsTheSlotRead) {
  auto tiny = std::make_shared<const std::vector<uint8_t>>(300);
  auto s = Must(NewSearcher(IPv4, "", nullptr, tiny));
  EXPECT_EQ(s->SearchText("1.0.0.1").error().message,
            "read vector index block at 2304: incomplete read: readed bytes should be 8");
  EXPECT_EQ(*s->SearchText("0.0.0.1"), "");  // slot 0.0 lies within the 300 bytes and is empty
  EXPECT_EQ(NewSearcher(IPv4, (dir_ / "missing.xdb").string(), nullptr, nullptr).error().message,
            "open " + (dir_ / "missing.xdb").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quendal::xdb
