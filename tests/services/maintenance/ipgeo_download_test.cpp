/*
 * Runs IP database downloads end to end against a fake hub and checks the status record, the
 * installed file and the lookups that follow. A test builds a zip, offers it as the hub's package
 * with its digest, starts the download and polls the status until it leaves "running". The module
 * keeps its status and hub address in process-wide state, so the fixture resets both around each
 * test. Refusals made before the task starts come back from the start call, while later failures
 * appear in the status record.
 */
#include "services/maintenance/ipgeo_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "config/config_testing.h"
#include "platform/json.h"
#include "infra/official_hub_testing.h"
#include "services/maintenance/ipgeo_download_testing.h"
#include "services/visitors/ip_geo.h"
#include "support/fake_hub.h"
#include "support/xdb_writer.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

std::string XdbBytes(const std::string& region) {
  const auto bytes = testing::BuildXdb({.ranges = {{"8.8.8.0", "8.8.8.255", region}}});
  return std::string(bytes.begin(), bytes.end());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own root directory and hub. The root's name joins the process id and the
// test name, so parallel runs do not share files.
class IpgeoDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("ipgeo_download_test_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::create_directories(root_);
    ResetIpgeoDownloadForTesting();
    SetOfficialHubOverrideForTesting(hub_.BaseURL());
    LoadConfigWith("", "");
  }
  // Lookups are initialised again with "none" for both paths while the root still exists, then the
  // hub address and config are restored, and the files go last.
  void TearDown() override {
    (void)InitIPGeo(root_, "none", "none");
    RestoreOfficialHubOverrideForTesting();
    ResetConfigStateForTesting();
    fs::remove_all(root_);
  }
  // Both paths are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
  // Calling it again rewrites config.json and loads the new paths; SetUp starts with both empty.
  void LoadConfigWith(const std::string& v4, const std::string& v6) {
    std::ofstream(root_ + "/config.json", std::ios::trunc)
        << R"({"ipgeo":{"v4_xdb_path":")" << v4 << R"(","v6_xdb_path":")" << v6 << R"("}})";
    auto loaded = LoadConfig(root_ + "/config.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  }
  // Serves `zip_path` as the hub's package of `kind`.
  void Offer(const std::string& kind, const std::string& zip_path, std::string sha = "") {
    // An empty digest stands for the true one, taken from the file as it is now. After changing
    // the file, call Offer again or the digest will be stale.
    if (sha.empty()) sha = testing::FileSha256(zip_path);
    hub_.SetFile("/files/" + kind + ".zip", zip_path);
    hub_.SetEnvelope("/api/v1/ipgeo", nlohmann::json{{"kind", kind},
                                                     {"published_at", 1766000000},
                                                     {"release_date", "2026-12-18"},
                                                     {"filename", "ip2region_" + kind + "_20261218.zip"},
                                                     {"package_url", hub_.BaseURL() + "/files/" + kind + ".zip"},
                                                     {"sha256", sha},
                                                     {"size_bytes", 0},
                                                     {"title", "IP " + kind}}
                                              .dump());
  }
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The counter gives each zip a new name, so a later package does not overwrite one made
    // earlier in the same test.
    const std::string path = root_ + "/offer" + std::to_string(++zips_) + ".zip";
    testing::WriteZip(path, entries);
    return path;
  }
  // Waits for the download to end; its final status.
  IpgeoDownloadStatus WaitEnd() {
    // 1200 polls of 50 ms allow about 60 seconds, room for the package that is as large as the
    // cap.
    for (int i = 0; i < 1200; ++i) {
      IpgeoDownloadStatus s = IpgeoStatusSnapshot();
      if (s.state != "running") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the task clears its flag last
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the download did not end";
    return IpgeoStatusSnapshot();
  }
  // Starts a download of `kind` and waits for its end.
  IpgeoDownloadStatus Run(const std::string& kind) {
    Status st = StartIpgeoDownload(root_, kind);
    // A refused start is recorded as a failure but does not stop here; WaitEnd then returns the
    // current status at once if nothing is running.
    EXPECT_TRUE(st.ok()) << st.error().message;
    return WaitEnd();
  }

  testing::FakeHub hub_;
  std::string root_;
  int zips_ = 0;
};

// Installs two databases in a row in one process, so the change from Oldland to Newland can come
// only from the download replacing the file and reloading it.
TEST_F(IpgeoDownloadTest, ADownloadInstallsTheDatabaseAndLookupsUseItWithoutARestart) {
  // The configured path is not the default one: the database goes where it is read from.
  LoadConfigWith("custom/geo4.xdb", "");
  const std::string target = root_ + "/custom/geo4.xdb";
  fs::create_directories(root_ + "/custom");
  std::ofstream(target) << "old";
  Offer("v4", Zip({{"ip2region_v4.xdb", XdbBytes("Oldland|0|0|0|OL")}}));
  ASSERT_TRUE(Run("v4").state == "done");
  EXPECT_EQ(LookupIPGeo("8.8.8.8").country, "Oldland");

  // The entry sits under a folder written with a backslash and the kind is given as " V4 ". Both
  // are accepted: the name is matched without its folder, the kind after trimming and
  // lower-casing.
  Offer("v4", Zip({{"sub\\ip2region_v4.xdb", XdbBytes("Newland|0|0|0|NL")}}));
  const IpgeoDownloadStatus s = Run(" V4 ");
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(s.kind, "v4");
  EXPECT_EQ(s.filename, "ip2region_v4_20261218.zip");
  EXPECT_GT(s.received, 0);
  EXPECT_EQ(s.total, s.received);  // no size from the hub: the count becomes the total
  EXPECT_EQ(LookupIPGeo("8.8.8.8").country, "Newland");
  EXPECT_EQ(ReadAll(target), XdbBytes("Newland|0|0|0|NL"));
  EXPECT_FALSE(fs::exists(root_ + "/data/ip2region/ip2region_v4.xdb"));
  EXPECT_FALSE(fs::exists(root_ + "/custom/geo4.xdb.tmp"));
  EXPECT_TRUE(fs::is_empty(root_ + "/cache/ipgeo-download"));  // the package is removed after the install

  const IpgeoMeta meta = LoadIpgeoMeta(root_);
  ASSERT_TRUE(meta.v4);
  EXPECT_FALSE(meta.v6);
  EXPECT_EQ(meta.v4->published_at, 1766000000);
  EXPECT_EQ(meta.v4->filename, "ip2region_v4_20261218.zip");
  const std::string status_file = ReadAll(root_ + "/cache/ipgeo-download.json");
  // rfind with position 0 matches at the start or nowhere, so this is a prefix test that leaves
  // the changing speed and time fields out.
  EXPECT_EQ(status_file.rfind(R"({"state":"done","kind":"v4")", 0), 0u) << status_file;

  DismissIpgeoDownloadStatus(root_);
  // In the idle record "received" follows "state" directly, so the kind of the dismissed download
  // is gone from the JSON.
  EXPECT_EQ(json::DumpOrdered(IpgeoStatusJSON(IpgeoStatusSnapshot())).rfind(
                R"({"state":"idle","received":0,"total":0,"percent":0,"speed_bps":0,"updated_at":)", 0),
            0u);
}

TEST_F(IpgeoDownloadTest, StartsAreRefusedBeforeTheTaskWithTheConsoleTexts) {
  EXPECT_EQ(StartIpgeoDownload(root_, "v5").error().message, "kind 无效");
  // An unknown kind is turned down before the hub is asked.
  EXPECT_EQ(hub_.Count("/api/v1/ipgeo"), 0);

  // Three answers with nothing usable: no data, no package address, and no digest. All give the
  // same text.
  for (const char* data : {"null", R"({"kind":"v4","sha256":"ab"})", R"({"package_url":"http://x.test/a.zip"})"}) {
    hub_.SetEnvelope("/api/v1/ipgeo", data);
    auto st = StartIpgeoDownload(root_, "v4");
    ASSERT_FALSE(st) << data;
    EXPECT_EQ(st.error().message, "官方暂无登记该类型 IP 库") << data;
  }
  EXPECT_EQ(IpgeoStatusSnapshot().state, "idle");

  hub_.SetEnvelope("/api/v1/ipgeo", R"({"package_url":"http://10.0.0.5/ip.zip","sha256":"ab"})");
  EXPECT_EQ(StartIpgeoDownload(root_, "v4").error().message, "官方下载地址不安全，已拒绝");
  // The hub's own message is passed on with its surrounding spaces trimmed.
  hub_.SetAnswer("/api/v1/ipgeo", {.body = R"({"success":false,"message":" 维护中 "})"});
  EXPECT_EQ(StartIpgeoDownload(root_, "v4").error().message, "维护中");
  hub_.SetAnswer("/api/v1/ipgeo", {.body = "<html>"});
  EXPECT_EQ(StartIpgeoDownload(root_, "v4").error().message, "Hub 响应解析失败");
  hub_.SetAnswer("/api/v1/ipgeo", {.status = 503, .body = "{}"});
  EXPECT_EQ(StartIpgeoDownload(root_, "v4").error().message, "Hub 返回 HTTP 503");

  // A second start is refused while the first still waits for the hub.
  hub_.SetAnswer("/api/v1/ipgeo", {.body = R"({"success":true,"data":null})", .delay = std::chrono::milliseconds(800)});
  std::thread first([&] { EXPECT_EQ(StartIpgeoDownload(root_, "v4").error().message, "官方暂无登记该类型 IP 库"); });
  // At 300 ms the first start is still inside the hub's 800 ms delay. The second asks for v6,
  // which shows that the two kinds share one download slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(StartIpgeoDownload(root_, "v6").error().message, "已有 IP 库下载任务进行中");
  first.join();
  // A start refused by the hub's answer gives the slot back and leaves no trace in the status.
  EXPECT_EQ(IpgeoStatusSnapshot().state, "idle");
}

TEST_F(IpgeoDownloadTest, BadPackagesEndInAnErrorAndInstallNothing) {
  const std::string good = XdbBytes("Goodland|0|0|0|GL");
  // The right digest is used in all rows but the first, so the other three get past verification
  // and fail on the zip's contents. The folder row has two entries, because "data/" counts as one
  // beside the file.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string sha;  // "" : the right one
    std::string error;
  } cases[] = {
      {"wrong digest", {{"ip2region_v4.xdb", good}}, std::string(64, '0'), "SHA256 校验失败"},
      {"folder and file", {{"data/", ""}, {"data/ip2region_v4.xdb", good}}, "", "zip 内须恰好一个文件"},
      {"other name", {{"ip2region_v6.xdb", good}}, "", "zip 内文件名须为 ip2region_v4.xdb"},
      {"climbing name", {{"../ip2region_v4.xdb", good}}, "", "非法路径"},
  };
  for (const auto& c : cases) {
    Offer("v4", Zip(c.entries), c.sha);
    const IpgeoDownloadStatus s = Run("v4");
    EXPECT_EQ(s.state, "error") << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    // With no configured path the database would go to data/ip2region, so that is where a wrongly
    // installed file would show.
    EXPECT_FALSE(fs::exists(root_ + "/data/ip2region/ip2region_v4.xdb")) << c.name;
    EXPECT_FALSE(fs::exists(root_ + "/cache/ipgeo-download/ip2region_v4_20261218.zip.part")) << c.name;
  }
  // An upper-case digest from the hub matches.
  const std::string zip = Zip({{"ip2region_v4.xdb", good}});
  std::string upper = testing::FileSha256(zip);
  // The cast matters because toupper is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Offer("v4", zip, upper);
  EXPECT_EQ(Run("v4").state, "done");

  hub_.SetAnswer("/files/v4.zip", {.status = 404, .body = "gone"});
  EXPECT_EQ(Run("v4").error, "下载 HTTP 404");
  hub_.SetAnswer("/files/v4.zip", {.status = 302, .headers = {{"Location", "http://10.0.0.5/ip.zip"}}});
  const IpgeoDownloadStatus redirected = Run("v4");
  // Only the prefix is compared; the reason after it is left open.
  EXPECT_EQ(redirected.error.rfind("下载失败: ", 0), 0u) << redirected.error;
}

// Tests both sides of the limit: a file of exactly the cap is downloaded in full, and one byte
// more is refused.
TEST_F(IpgeoDownloadTest, ThePackageCapAdmitsExactlyItsSize) {
  const std::string path = root_ + "/big.bin";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'z');
    // Written in blocks of 1048576 bytes, so the file reaches the cap exactly only while the cap
    // is a multiple of that. The check on received below would expose a shorter file.
    for (uint64_t i = 0; i < kIpgeoMaxPackageBytes / block.size(); ++i) out << block;
  }
  Offer("v4", path);
  IpgeoDownloadStatus s = Run("v4");  // accepted and verified; not a zip
  // Failing at the opening of the zip proves that the size and digest checks had already passed.
  EXPECT_EQ(s.error.rfind("打开 zip 失败", 0), 0u) << s.error;
  EXPECT_EQ(s.received, static_cast<int64_t>(kIpgeoMaxPackageBytes));
  std::ofstream(path, std::ios::binary | std::ios::app) << 'z';
  // Offered again so the digest covers the added byte and size is the one thing wrong.
  Offer("v4", path);
  s = Run("v4");
  EXPECT_EQ(s.error, "包体积超过上限");
  EXPECT_FALSE(fs::exists(root_ + "/cache/ipgeo-download/ip2region_v4_20261218.zip.part"));
}

TEST_F(IpgeoDownloadTest, AnEntryLargerThanItDeclaresIsRefusedNotCut) {
  // A deflated entry one byte over the cap whose headers declare 1000 bytes.
  const std::string zip = Zip({{"ip2region_v4.xdb", std::string(kIpgeoMaxXdbBytes + 1, '\0')}});
  std::string bytes = ReadAll(zip);
  // Overwrites the four bytes at size_at past the first match of the signature. Signature and size
  // are copied in host byte order, which suits zip's little-endian fields on a little-endian
  // machine. With a single entry the first match is the header wanted.
  auto patch = [&](uint32_t signature, std::size_t size_at) {
    const std::string sig(reinterpret_cast<const char*>(&signature), 4);
    const std::size_t at = bytes.find(sig);
    ASSERT_NE(at, std::string::npos);
    const uint32_t declared = 1000;
    std::memcpy(&bytes[at + size_at], &declared, 4);
  };
  patch(0x04034b50, 22);  // local header: uncompressed size
  patch(0x02014b50, 24);  // central directory: uncompressed size
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  const std::string target = root_ + "/geo4.xdb";
  std::ofstream(target) << "in service";
  // Calls the extractor directly, so no digest check comes before the size check. It must count
  // the bytes it really unpacks, since the declared 1000 would pass.
  const Status extracted = ExtractIpgeoZipSingleXdb(zip, target, "ip2region_v4.xdb");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message, "xdb 过大");
  // The old database survives and no temporary file remains, so a refused entry never reaches the
  // target.
  EXPECT_EQ(ReadAll(target), "in service");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

}  // namespace
}  // namespace quendal
