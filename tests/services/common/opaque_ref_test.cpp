#include "services/common/opaque_ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "services/account_test_env.h"

namespace quendal {
namespace {

using testing::TempConfig;

std::string RawURLBase64(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

class OpaqueRefTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.Load("s3cret-value"); }
  TempConfig config_;
};

TEST_F(OpaqueRefTest, RoundTripsAndKindsDoNotMix) {
  for (int64_t id : {int64_t{1}, int64_t{42}, int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    Result<std::string> site = EncodeSiteRef(id);
    ASSERT_TRUE(site.ok()) << site.error().message;
    EXPECT_EQ(site->size(), kOpaqueRefLength);
    EXPECT_EQ(site->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    Result<int64_t> back = DecodeSiteRef(*site);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, id);

    Result<int64_t> as_session = DecodeSessionRef(*site);
    ASSERT_FALSE(as_session.ok());
    EXPECT_EQ(as_session.error().message, kErrRefMagic);

    Result<std::string> session = EncodeSessionRef(id);
    ASSERT_TRUE(session.ok());
    EXPECT_NE(*session, *site);
    EXPECT_EQ(*DecodeSessionRef(*session), id);
    EXPECT_EQ(DecodeSiteRef(*session).error().message, kErrRefMagic);
  }
  // Deterministic: the same id and key give the same reference.
  EXPECT_EQ(*EncodeSiteRef(7), *EncodeSiteRef(7));
}

TEST_F(OpaqueRefTest, MalformedInputFails) {
  EXPECT_EQ(EncodeSiteRef(0).error().message, kErrRefInvalidID);
  EXPECT_EQ(EncodeSessionRef(-3).error().message, kErrRefInvalidID);

  const std::string ref = *EncodeSiteRef(1);
  EXPECT_EQ(*DecodeSiteRef(" \t" + ref + " \n"), 1);
  EXPECT_EQ(DecodeSiteRef("   ").error().message, kErrRefEmpty);
  EXPECT_EQ(DecodeSiteRef(ref + "==").error().message, "illegal base64 data at input byte 22");
  EXPECT_EQ(DecodeSiteRef(ref.substr(0, 5) + "+" + ref.substr(6)).error().message,
            "illegal base64 data at input byte 5");
  // 21 characters are an impossible length; 20 and 23 characters are
  // 15 and 17 bytes.
  EXPECT_EQ(DecodeSiteRef(ref.substr(0, 21)).error().message, "illegal base64 data at input byte 20");
  EXPECT_EQ(DecodeSiteRef(ref.substr(0, 20)).error().message, kErrRefLength);
  EXPECT_EQ(DecodeSiteRef(ref + "A").error().message, kErrRefLength);
}

TEST_F(OpaqueRefTest, BlockLayoutAndNonPositiveIds) {
  // The decrypted block: tag, big-endian id, six zero bytes.
  const std::string ref = *EncodeSiteRef(0x0102030405060708);
  Result<SiteURLKey> key = DeriveSiteURLKey();
  ASSERT_TRUE(key.ok());
  std::array<unsigned char, 16> sealed{};
  {
    // Decode the reference back to its block through the test's own Base64.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : ref) {
      acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        sealed[n++] = static_cast<unsigned char>(acc >> bits);
      }
    }
    ASSERT_EQ(n, 16u);
  }
  std::array<unsigned char, 16> plain{};
  ASSERT_TRUE(DecryptECB(*key, plain, sealed).ok());
  const unsigned char expected_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(plain.data() + 2, expected_id, 8), 0);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(plain[static_cast<std::size_t>(i)], 0) << i;
  EXPECT_EQ(RawURLBase64(sealed), ref);

  // The right tag with id 0, or with the sign bit set, is "bad id".
  for (unsigned char top : {static_cast<unsigned char>(0x00), static_cast<unsigned char>(0x80)}) {
    std::array<unsigned char, 16> forged = plain;
    std::fill(forged.begin() + 2, forged.begin() + 10, 0);
    forged[2] = top;
    std::array<unsigned char, 16> out{};
    ASSERT_TRUE(EncryptECB(*key, out, forged).ok());
    EXPECT_EQ(DecodeSiteRef(RawURLBase64(out)).error().message, kErrRefBadID);
  }
  // The six trailing bytes are not examined.
  std::array<unsigned char, 16> trailing = plain;
  trailing[15] = 0xAB;
  std::array<unsigned char, 16> out{};
  ASSERT_TRUE(EncryptECB(*key, out, trailing).ok());
  EXPECT_EQ(*DecodeSiteRef(RawURLBase64(out)), 0x0102030405060708);
}

TEST_F(OpaqueRefTest, TheSecretIsTheKey) {
  const std::string old_ref = *EncodeSiteRef(5);
  config_.Load("  s3cret-value  ");  // blanks around the setting do not matter
  EXPECT_EQ(*EncodeSiteRef(5), old_ref);

  config_.Load("another secret");
  const std::string new_ref = *EncodeSiteRef(5);
  EXPECT_NE(new_ref, old_ref);
  EXPECT_EQ(*DecodeSiteRef(new_ref), 5);
  Result<int64_t> stale = DecodeSiteRef(old_ref);
  EXPECT_TRUE(!stale.ok() || *stale != 5);

  config_.Load(" \t ");
  EXPECT_EQ(EncodeSiteRef(5).error().message, kErrRefNoSecret);
  EXPECT_EQ(EncodeSessionRef(5).error().message, kErrRefNoSecret);
  EXPECT_EQ(DecodeSiteRef(new_ref).error().message, kErrRefNoSecret);
  EXPECT_FALSE(DeriveSiteURLKey().ok());
}

TEST(OpaqueRefNoConfig, WithoutAConfigurationNothingWorks) {
  TempConfig none;  // nothing loaded
  EXPECT_FALSE(EncodeSiteRef(1).ok());
  EXPECT_FALSE(DecodeSessionRef("AAAAAAAAAAAAAAAAAAAAAA").ok());
}

TEST_F(OpaqueRefTest, OneChangedCharacterRarelyNamesAnObject) {
  const std::string ref = *EncodeSiteRef(1000);
  int failed = 0;
  int total = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    std::string changed = ref;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    Result<int64_t> id = DecodeSiteRef(changed);
    ++total;
    if (!id.ok()) {
      ++failed;
    } else {
      EXPECT_GT(*id, 0);
    }
  }
  // The last character carries 4 unused bits, so one change there may still
  // decode to the same block; any other change scrambles the whole block.
  EXPECT_GE(failed, total - 2);
}

}  // namespace
}  // namespace quendal
