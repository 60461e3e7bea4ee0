/*
 * Checks the captcha code from the random key to the purge task. The image tests decode the
 * finished PNG with gd and read the characters back from its pixels. The store and the rate
 * limiter take their time from a clock function, so most tests move a fake clock by whole seconds
 * and need no waiting. The purge task test is the exception: it also sleeps in real time while the
 * task works on its own.
 */
#include "services/accounts/captcha.h"

#include <gd.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

namespace quendal {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so that the functions handed out by fn() read the same time that Advance changes.
  // Atomic, because the purge task works while the test thread is busy elsewhere.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  CaptchaClock fn() const {
    // The local copy is captured instead of this, so the returned function stays valid even after
    // the FakeClock is gone.
    auto n = now;
    return [n] { return n->load(); };
  }
  void Advance(int64_t s) { *now += s; }
};

// gd allocates its images itself, so they must go back through gdImageDestroy and not through
// delete.
struct GdFree {
  void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, GdFree>;

// The result is null when gd cannot read the data, so callers assert on it before use. The
// const_cast is needed because gd takes a non-const pointer.
Image DecodePNG(const std::string& png) {
  return Image(gdImageCreateFromPngPtr(static_cast<int>(png.size()), const_cast<char*>(png.data())));
}

struct Px {
  int r, g, b, a;  // a: 8-bit, 255 opaque
  // The order means nothing for colours; std::map needs it to count pixels by colour.
  bool operator<(const Px& o) const { return std::tie(r, g, b, a) < std::tie(o.r, o.g, o.b, o.a); }
  bool operator==(const Px& o) const { return std::tie(r, g, b, a) == std::tie(o.r, o.g, o.b, o.a); }
};

Px PixelAt(gdImagePtr im, int x, int y) {
  const int c = gdImageGetTrueColorPixel(im, x, y);
  const int a7 = gdTrueColorGetAlpha(c);
  // gd keeps alpha in 7 bits with 0 as opaque. This widens it to 8 bits and turns it round: 0
  // gives 255, and 127 gives 254 + 1 = 255, so 0.
  return Px{gdTrueColorGetRed(c), gdTrueColorGetGreen(c), gdTrueColorGetBlue(c), 255 - ((a7 << 1) + (a7 >> 6))};
}

// Expects a length that is a multiple of four and no line breaks. Invalid input gives an empty
// string, which DecodePNG then turns into a null image.
std::string StdBase64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts three bytes for each group of four and decodes padding as zero bytes.
  // They are cut off here: QQ== gives n = 3 and pad = 2, leaving one byte.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// ---- Keys, codes, glyphs ----

TEST(CaptchaCodes, KeysAndCodesUseTheirAlphabets) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> key = RandomCaptchaKey();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    keys.insert(*key);
  }
  // A set drops duplicates, so 50 entries mean that no key came twice.
  EXPECT_EQ(keys.size(), 50u);

  // Lengths below 1 fall back to 4; the others are taken as they are.
  for (int length : {-1, 0, 4, 5, 6, 9}) {
    Result<std::string> code = RandomCaptchaCode(length);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->size(), static_cast<std::size_t>(length < 1 ? 4 : length));
    EXPECT_EQ(code->find_first_not_of(kCaptchaAlphabet), std::string::npos) << *code;
    EXPECT_EQ(code->find_first_of("01ILO"), std::string::npos) << *code;
  }
  // Ten digits and 26 capital letters without 0, 1, I, L and O leave 31.
  EXPECT_EQ(kCaptchaAlphabet.size(), 31u);
}

TEST(CaptchaCodes, EveryAlphabetCharacterHasAGlyphAndNoOtherDoes) {
  for (char c : kCaptchaAlphabet) EXPECT_NE(FindCaptchaGlyph(c), nullptr) << c;
  for (char c : std::string("01ILOa z")) EXPECT_EQ(FindCaptchaGlyph(c), nullptr) << c;
  // A glyph is seven rows of five bits, with the highest bit as the left column. Q and 7 are not
  // symmetric, so a mirrored or upside-down table would fail here.
  const CaptchaGlyph q = {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101};
  EXPECT_EQ(*FindCaptchaGlyph('Q'), q);
  const CaptchaGlyph seven = {0b11111, 0b00001, 0b00001, 0b00010, 0b00100, 0b00100, 0b00100};
  EXPECT_EQ(*FindCaptchaGlyph('7'), seven);
}

// ---- The image ----

TEST(CaptchaImage, SizeByLength) {
  // The widths fit 26 pixels a character plus 14, but at least 120: four characters give 118 and
  // so 120, five give 144, six give 170.
  const std::pair<std::string, int> cases[] = {{"ABCD", 120}, {"ABCDE", 144}, {"ABCDEF", 170}, {"", 120}};
  for (const auto& [code, width] : cases) {
    EXPECT_EQ(CaptchaImageWidth(code.size()), width);
    Result<std::string> png = RenderCaptchaPNG(code);
    ASSERT_TRUE(png.ok()) << png.error().message;
    ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    Image im = DecodePNG(*png);
    ASSERT_TRUE(im);
    EXPECT_EQ(gdImageSX(im.get()), width) << code;
    EXPECT_EQ(gdImageSY(im.get()), 48) << code;
    EXPECT_TRUE(gdImageTrueColor(im.get()));
  }
}

// The glyphs are the only opaque pixels that are not background: dots and
// lines are drawn translucent. So the ink of each character can be read back
// and compared with its glyph, cell by cell.
TEST(CaptchaImage, GlyphsSitWhereTheyShouldOnALightBackground) {
  // The codes cover lengths 4, 5 and 6. Each is drawn five times because position and colours
  // change from image to image.
  const std::string codes[] = {"2345", "ABCDE", "WXYZQ7", "MNKJGS"};
  for (int round = 0; round < 5; ++round) {
    for (const std::string& code : codes) {
      Result<std::string> png = RenderCaptchaPNG(code);
      ASSERT_TRUE(png.ok());
      Image im = DecodePNG(*png);
      ASSERT_TRUE(im);
      const int w = gdImageSX(im.get());

      // The background is the most common colour.
      std::map<Px, int> counts;
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < w; ++x) ++counts[PixelAt(im.get(), x, y)];
      }
      Px bg{};
      int best = 0;
      for (const auto& [px, n] : counts) {
        if (n > best) std::tie(bg, best) = std::tie(px, n);
      }
      EXPECT_GE(bg.r, 235);
      EXPECT_LE(bg.r, 254);
      EXPECT_GE(bg.g, 235);
      EXPECT_LE(bg.g, 254);
      EXPECT_GE(bg.b, 240);
      EXPECT_EQ(bg.a, 255);

      // A translucent pixel is noise and not ink, whatever its colour.
      auto is_ink = [&](int x, int y) {
        const Px p = PixelAt(im.get(), x, y);
        return p.a == 255 && !(p == bg);
      };
      // A character is 20 pixels wide and followed by a gap of 6; the + 6 takes out the gap after
      // the last one, so the text is centred. Four characters in 120 pixels start at (126 - 104) /
      // 2 = 11.
      const int x0 = (w + 6 - 26 * static_cast<int>(code.size())) / 2;
      for (std::size_t i = 0; i < code.size(); ++i) {
        const int left = x0 + 26 * static_cast<int>(i);
        // Every glyph has ink in its top row: find the top of the character.
        int top = -1;
        for (int y = 0; y < 48 && top < 0; ++y) {
          // Just the 20 columns of this character are searched, as its neighbour may sit higher.
          for (int x = left; x < left + 20; ++x) {
            if (is_ink(x, y)) {
              top = y;
              break;
            }
          }
        }
        // These must be ASSERTs: a top of -1 would send the cell checks below outside the image.
        // With top at most 12, the 28 rows of a glyph end by row 39 of 48.
        ASSERT_GE(top, 8) << code << " " << i;  // y0 = 10, jitter -2..+2
        ASSERT_LE(top, 12) << code << " " << i;
        const CaptchaGlyph& glyph = *FindCaptchaGlyph(code[i]);
        // Finds the leftmost lit cell of the top row, whose first pixel gives the character's
        // colour. The top row of Q is 01110, so its sample lies 4 pixels right of left.
        int first_col = 0;
        while (((glyph[0] >> (4 - first_col)) & 1) == 0) ++first_col;
        const Px colour = PixelAt(im.get(), left + 4 * first_col, top);
        // A weighted brightness from 0 to 255. The lightest ink allowed is 140, while the darkest
        // background allowed above comes to 235.
        EXPECT_LE((3 * colour.r + 6 * colour.g + colour.b) / 10, 140);
        for (int r = 0; r < 7; ++r) {
          for (int c = 0; c < 5; ++c) {
            const bool on = (glyph[static_cast<std::size_t>(r)] >> (4 - c)) & 1;
            // Each glyph cell covers 4 by 4 pixels. A lit cell must have the character's exact
            // colour throughout, so noise drawn over it would fail; an unlit cell may hold noise
            // but no ink.
            for (int dy = 0; dy < 4; ++dy) {
              for (int dx = 0; dx < 4; ++dx) {
                const int x = left + 4 * c + dx;
                const int y = top + 4 * r + dy;
                if (on) {
                  ASSERT_TRUE(PixelAt(im.get(), x, y) == colour) << code << " char " << i << " cell " << r << "," << c;
                } else {
                  ASSERT_FALSE(is_ink(x, y))
                      << code << " char " << i << " cell " << r << "," << c;
                }
              }
            }
          }
        }
      }
    }
  }
}

// ---- The store ----

TEST(CaptchaStore, AnswerWorksOnceInAnyCaseWithBlanks) {
  FakeClock clock;
  CaptchaStore store(clock.fn());
  store.put("k1", "ab3d");  // stored in upper case
  // Blanks around both the key and the answer are dropped, and case is ignored.
  EXPECT_TRUE(VerifyCaptcha(store, "  k1 ", " aB3d\t"));
  EXPECT_FALSE(VerifyCaptcha(store, "k1", "AB3D"));  // used up

  store.put("k2", "XY7Z");
  EXPECT_FALSE(VerifyCaptcha(store, "k2", "XY7"));  // a wrong answer uses it up
  EXPECT_FALSE(VerifyCaptcha(store, "k2", "XY7Z"));

  store.put("k3", "MN4P");
  EXPECT_FALSE(VerifyCaptcha(store, "k3", "   "));  // empty: left open
  EXPECT_FALSE(VerifyCaptcha(store, " ", "MN4P"));
  EXPECT_TRUE(VerifyCaptcha(store, "k3", "mn4p"));

  EXPECT_FALSE(VerifyCaptcha(store, "unknown", "MN4P"));
  // Right and wrong answers both removed their entries, and the unknown key added none.
  EXPECT_EQ(store.size(), 0u);
}

TEST(CaptchaStore, ExpiresAfter300Seconds) {
  FakeClock clock;
  CaptchaStore store(clock.fn());
  store.put("on-time", "2345");
  store.put("late", "2345");
  // At exactly 300 seconds a code still works; one second later it does not.
  clock.Advance(300);
  EXPECT_TRUE(VerifyCaptcha(store, "on-time", "2345"));
  clock.Advance(1);
  EXPECT_FALSE(VerifyCaptcha(store, "late", "2345"));  // refused before any purge

  store.put("a", "2345");
  clock.Advance(200);
  store.put("b", "2345");
  clock.Advance(101);  // a is 301 s old, b 101 s
  store.purge();
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(VerifyCaptcha(store, "b", "2345"));
}

TEST(CaptchaStore, PutReplacesAKey) {
  FakeClock clock;
  CaptchaStore store(clock.fn());
  store.put("k", "AAAA");
  store.put("k", "BBBB");
  EXPECT_EQ(store.size(), 1u);
  // The second put wins: the entry now answers to the new code.
  EXPECT_TRUE(VerifyCaptcha(store, "k", "bbbb"));
}

TEST(CaptchaStore, NewCaptchaStoresItsCodeAndDrawsIt) {
  CaptchaStore store;
  std::set<std::size_t> lengths;
  // All three lengths must turn up. If they are equally likely, 60 rounds miss one of them less
  // than once in a billion runs.
  for (int i = 0; i < 60; ++i) {
    Result<NewCaptchaResult> c = NewCaptcha(store);
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->key.size(), 32u);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(c->image.starts_with(prefix));
    const std::string b64 = c->image.substr(prefix.size());
    EXPECT_EQ(b64.size() % 4, 0u);
    Image im = DecodePNG(StdBase64Decode(b64));
    ASSERT_TRUE(im);
    // The result holds the key and the image but not the code, so the code is fetched from the
    // store and its length compared with the image width.
    std::optional<std::string> code = store.take(c->key);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->find_first_not_of(kCaptchaAlphabet), std::string::npos);
    lengths.insert(code->size());
    EXPECT_EQ(gdImageSX(im.get()), CaptchaImageWidth(code->size()));
  }
  EXPECT_EQ(lengths, (std::set<std::size_t>{4, 5, 6}));
}

// ---- The rate map ----

TEST(CaptchaRateLimiter, FortyPerSlidingMinute) {
  FakeClock clock;
  CaptchaRateLimiter limiter(clock.fn());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limiter.Allow("captcha:1.2.3.4", 40, 60)) << i;
  EXPECT_FALSE(limiter.Allow("captcha:1.2.3.4", 40, 60));
  EXPECT_TRUE(limiter.Allow("captcha:5.6.7.8", 40, 60));  // another address

  clock.Advance(60);  // exactly 60 s old still counts
  EXPECT_FALSE(limiter.Allow("captcha:1.2.3.4", 40, 60));
  // The first 40 requests are now 61 seconds old and out of the window.
  clock.Advance(1);
  // Refused requests left no times behind: all 40 places are free again.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limiter.Allow("captcha:1.2.3.4", 40, 60)) << i;
  EXPECT_FALSE(limiter.Allow("captcha:1.2.3.4", 40, 60));
}

TEST(CaptchaRateLimiter, SlidesOneTimeAtATime) {
  FakeClock clock;
  CaptchaRateLimiter limiter(clock.fn());
  ASSERT_TRUE(limiter.Allow("k", 2, 60));
  clock.Advance(30);
  ASSERT_TRUE(limiter.Allow("k", 2, 60));
  EXPECT_FALSE(limiter.Allow("k", 2, 60));
  // The two times are now 61 and 31 seconds old, so one place is free; the next request takes it
  // and the one after is refused.
  clock.Advance(31);  // the first time left the window, the second not
  EXPECT_TRUE(limiter.Allow("k", 2, 60));
  EXPECT_FALSE(limiter.Allow("k", 2, 60));
}

TEST(CaptchaRateLimiter, SweepForgetsIdleKeys) {
  FakeClock clock;
  CaptchaRateLimiter limiter(clock.fn());
  ASSERT_TRUE(limiter.Allow("old", 40, 60));
  clock.Advance(30);
  ASSERT_TRUE(limiter.Allow("recent", 40, 60));
  // The keys are now 61 and 31 seconds idle, so the sweep drops the first and keeps the second.
  clock.Advance(31);
  limiter.Sweep();
  EXPECT_EQ(limiter.size(), 1u);
  clock.Advance(30);
  limiter.Sweep();
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(CaptchaPurgeTask, PurgesOnItsOwnAndStopsWhenDestroyed) {
  FakeClock clock;
  CaptchaStore store(clock.fn());
  CaptchaRateLimiter limiter(clock.fn());
  store.put("k", "2345");
  ASSERT_TRUE(limiter.Allow("ip", 40, 60));
  // Both entries are out of date before the task starts: the code lasts 300 seconds and the window
  // is 60.
  clock.Advance(400);
  {
    // The inner block ends the task before the final checks, and before the store and limiter it
    // refers to are destroyed.
    CaptchaPurgeTask task(store, limiter, std::chrono::milliseconds(5));
    // Stops as soon as both are empty; the bound of 2000 rounds gives a slow machine at least ten
    // seconds before the checks fail.
    for (int i = 0; i < 2000 && (store.size() > 0 || limiter.size() > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(limiter.size(), 0u);
  // A task with a long interval still ends at once when destroyed.
  { CaptchaPurgeTask idle(store, limiter, std::chrono::hours(1)); }
}

}  // namespace
}  // namespace quendal
