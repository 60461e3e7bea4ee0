/*
 * Creates, draws, stores and checks image captchas, and counts requests per key against a limit.
 * NewCaptcha draws a code, renders it through RenderCaptchaPNG and puts it into a CaptchaStore
 * under a random key; VerifyCaptcha takes that entry out again and compares it with the answer.
 * Code and image draws go through a CryptoRandom local to the call, whose ok() has to be checked
 * before the result is used. The store and the rate limiter each guard a map with their own mutex
 * and read the time from the clock they were given. CaptchaPurgeTask sweeps both.
 */
#include "services/accounts/captcha.h"

#include <gd.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "platform/random_hex.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// ---- Random draws ----

// Uniform draws from the cryptographic random source, fetched in batches.
// A failure of the source is remembered; the caller checks ok() once at the
// end instead of after every draw.
class CryptoRandom {
 public:
  // A uniform number in [0, n); n must be at least 1.
  uint32_t Uniform(uint32_t n) {
    // One possible result needs no random bytes; this also keeps n = 0 away from the modulo below.
    if (n <= 1) return 0;
    // Rejection sampling: drop the values of the incomplete top range.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
    // For n = 120 the limit is 4294967280, so the 16 values from there up to UINT32_MAX are drawn
    // again; taking them modulo 120 would favour the results 0 to 15.
    for (;;) {
      const uint32_t v = Next32();
      // 0 is a valid index for the callers, so they can run on to their ok() check without a
      // branch here.
      if (!ok_) return 0;
      if (v < limit) return v % n;
    }
  }
  bool ok() const { return ok_; }

 private:
  // Joins four buffered bytes into one number. 256 is a multiple of 4, so a batch serves exactly
  // 64 draws with nothing left over. After a failed fetch pos_ stays at the end, so the next draw
  // tries the source again, but ok_ remains false.
  uint32_t Next32() {
    if (pos_ + 4 > buf_.size()) {
      if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1) {
        ok_ = false;
        return 0;
      }
      pos_ = 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | buf_[pos_++];
    return v;
  }

  std::array<unsigned char, 256> buf_{};
  // Starts at the end of the buffer so that the first draw fetches a batch instead of handing out
  // the initial zeros.
  std::size_t pos_ = 256;
  bool ok_ = true;
};

Error RandomFailure() { return Error{"crypto/rand: random source failed"}; }

// Callers must check rnd.ok() before using the code: a failed draw gives index 0, which adds a '2'
// like any regular draw could.
std::string CodeFrom(CryptoRandom& rnd, int length) {
  if (length < 1) length = 4;
  std::string code;
  code.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    code.push_back(kCaptchaAlphabet[rnd.Uniform(static_cast<uint32_t>(kCaptchaAlphabet.size()))]);
  }
  return code;
}

// Applied to the code in put and to the answer in VerifyCaptcha, which is what makes the
// comparison ignore case. Works on ASCII bytes alone, independent of the locale.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- Glyphs ----

struct GlyphRow {
  // A glyph as readable text, '1' for a set cell. GlyphFont reads exactly 7 rows of 5 characters,
  // so a shorter string would be read past its end.
  char ch;
  const char* rows[7];
};

// Has a row for each character of kCaptchaAlphabet. A character added there needs one here too,
// since DrawGlyphs leaves a blank gap for an unknown character and nobody could read the code.
constexpr GlyphRow kGlyphTable[] = {
    {'2', {"11111", "00001", "00001", "11111", "10000", "10000", "11111"}},
    {'3', {"11111", "00001", "00001", "01111", "00001", "00001", "11111"}},
    {'4', {"10001", "10001", "10001", "11111", "00001", "00001", "00001"}},
    {'5', {"11111", "10000", "10000", "11111", "00001", "00001", "11111"}},
    {'6', {"11111", "10000", "10000", "11111", "10001", "10001", "11111"}},
    {'7', {"11111", "00001", "00001", "00010", "00100", "00100", "00100"}},
    {'8', {"11111", "10001", "10001", "11111", "10001", "10001", "11111"}},
    {'9', {"11111", "10001", "10001", "11111", "00001", "00001", "11111"}},
    {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
    {'C', {"01111", "10000", "10000", "10000", "10000", "10000", "01111"}},
    {'D', {"11110", "10001", "10001", "10001", "10001", "10001", "11110"}},
    {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111"}},
    {'F', {"11111", "10000", "10000", "11110", "10000", "10000", "10000"}},
    {'G', {"01111", "10000", "10000", "10111", "10001", "10001", "01111"}},
    {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'J', {"00111", "00001", "00001", "00001", "00001", "10001", "01110"}},
    {'K', {"10001", "10010", "10100", "11000", "10100", "10010", "10001"}},
    {'M', {"10001", "11011", "10101", "10001", "10001", "10001", "10001"}},
    {'N', {"10001", "11001", "10101", "10011", "10001", "10001", "10001"}},
    {'P', {"11110", "10001", "10001", "11110", "10000", "10000", "10000"}},
    {'Q', {"01110", "10001", "10001", "10001", "10101", "10010", "01101"}},
    {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
    {'S', {"01111", "10000", "10000", "01110", "00001", "00001", "11110"}},
    {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {'U', {"10001", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'V', {"10001", "10001", "10001", "10001", "10001", "01010", "00100"}},
    {'W', {"10001", "10001", "10001", "10001", "10101", "11011", "10001"}},
    {'X', {"10001", "10001", "01010", "00100", "01010", "10001", "10001"}},
    {'Y', {"10001", "10001", "01010", "00100", "00100", "00100", "00100"}},
    {'Z', {"11111", "00001", "00010", "00100", "01000", "10000", "11111"}},
};

// Packs the table into bit masks once, on the first call; the language makes that initialisation
// thread-safe. The map is not changed afterwards, so pointers to its glyphs stay valid.
const std::map<char, CaptchaGlyph>& GlyphFont() {
  static const std::map<char, CaptchaGlyph> font = [] {
    std::map<char, CaptchaGlyph> m;
    for (const GlyphRow& g : kGlyphTable) {
      CaptchaGlyph rows{};
      for (int r = 0; r < 7; ++r) {
        uint8_t bits = 0;
        // Shifting in from the left puts the first character at bit 4: "10010" becomes 18.
        for (int c = 0; c < 5; ++c) bits = static_cast<uint8_t>((bits << 1) | (g.rows[r][c] == '1' ? 1 : 0));
        rows[static_cast<std::size_t>(r)] = bits;
      }
      m.emplace(g.ch, rows);
    }
    return m;
  }();
  return font;
}

// ---- Drawing ----

struct Rgba {
  int r = 0, g = 0, b = 0, a = 255;  // 8 bits each; a = 255 is opaque
};

// Lets unique_ptr release the image on each return path of RenderCaptchaPNG, the error returns
// included.
struct GdImageFree {
  void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};
using GdImage = std::unique_ptr<gdImage, GdImageFree>;

// gd keeps 7 bits of alpha, counted the other way (0 opaque, 127 clear).
int GdColor(const Rgba& c) { return gdTrueColorAlpha(c.r, c.g, c.b, gdAlphaMax - (c.a >> 1)); }

void SetPixel(gdImagePtr im, int x, int y, int color) { gdImageSetPixel(im, x, y, color); }

// Channels run from 80 to 199 and alpha from 60 to 159, so dots and lines are partly transparent.
// As blending is off in RenderCaptchaPNG, that alpha ends up in the PNG itself.
Rgba RandSoftColor(CryptoRandom& rnd) {
  Rgba c;
  c.r = 80 + static_cast<int>(rnd.Uniform(120));
  c.g = 80 + static_cast<int>(rnd.Uniform(120));
  c.b = 80 + static_cast<int>(rnd.Uniform(120));
  c.a = 60 + static_cast<int>(rnd.Uniform(100));
  return c;
}

// A dark colour: at most 40 tries for a luma (3r + 6g + b) / 10 within the limit.
Rgba RandColor(CryptoRandom& rnd, int limit) {
  for (int i = 0; i < 40; ++i) {
    Rgba c;
    c.r = 15 + static_cast<int>(rnd.Uniform(180));
    c.g = 15 + static_cast<int>(rnd.Uniform(180));
    c.b = 15 + static_cast<int>(rnd.Uniform(180));
    // With a limit of 140, (100, 150, 50) has luma 125 and is taken, while (194, 194, 194) has 194
    // and is drawn again.
    if ((3 * c.r + 6 * c.g + c.b) / 10 <= limit) return c;
  }
  // Bounds the work when no try fits; this opaque blue has luma 64, well within the limit of 140
  // that DrawGlyphs passes.
  return Rgba{30, 64, 175, 255};
}

// Bresenham over all octants, both end points included.
void DrawLine(gdImagePtr im, int x1, int y1, int x2, int y2, int color) {
  const int dx = std::abs(x2 - x1);
  const int dy = std::abs(y2 - y1);
  const int sx = x1 < x2 ? 1 : -1;
  const int sy = y1 < y2 ? 1 : -1;
  int err = dx - dy;
  for (;;) {
    SetPixel(im, x1, y1, color);
    // Tested after the pixel is set, so a line whose ends coincide still draws one pixel.
    if (x1 == x2 && y1 == y2) return;
    // Taken once for both tests, because the first branch changes err. From (0,0) to (2,1) err
    // starts at 1 and the pixels are (0,0), (1,0) and (2,1).
    const int e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      x1 += sx;
    }
    if (e2 < dx) {
      err += dx;
      y1 += sy;
    }
  }
}

void DrawGlyphs(gdImagePtr im, CryptoRandom& rnd, std::string_view code, int w, int scale, int offset, int advance) {
  // `offset` makes up for the gap after the last glyph. Four characters with w = 120, scale 4,
  // offset 6 and advance 26 give x0 = 11; the last glyph ends at 11 + 78 + 20 = 109, leaving 11 on
  // the right as well.
  const int x0 = (w + offset - advance * static_cast<int>(code.size())) / 2;
  const int y0 = (kCaptchaImageHeight - 7 * scale) / 2;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const CaptchaGlyph* glyph = FindCaptchaGlyph(code[i]);
    if (glyph == nullptr) continue;
    const int color = GdColor(RandColor(rnd, 140));
    // 0 to 4, turned into -2 to +2 below. With y0 = 10 at scale 4 a glyph covers at most rows 8 to
    // 39, inside the 48 of the image.
    const int jitter = static_cast<int>(rnd.Uniform(5));
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 5; ++c) {
        // Column 0 tests bit 4, matching the order in which GlyphFont packs a row.
        if (((*glyph)[static_cast<std::size_t>(r)] >> (4 - c) & 1) == 0) continue;
        const int px = x0 + advance * static_cast<int>(i) + scale * c;
        const int py = y0 + jitter - 2 + scale * r;
        for (int yy = 0; yy < scale; ++yy) {
          for (int xx = 0; xx < scale; ++xx) SetPixel(im, px + xx, py + yy, color);
        }
      }
    }
  }
}

std::string StdBase64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 10 bytes need 16 + 1. The returned count excludes the NUL, so the resize cuts it off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

}  // namespace

int64_t CaptchaSystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- CaptchaStore ----

void CaptchaStore::put(const std::string& key, std::string_view code) {
  // The clock is read before locking, so a supplied clock function never runs while mu_ is held.
  const int64_t expires = now_() + kCaptchaLifetimeSeconds;
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, Entry{AsciiUpper(code), expires});
}

std::optional<std::string> CaptchaStore::take(std::string_view key) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    entry = std::move(it->second);
    // Erased under the same lock as the lookup and before the expiry check, so of two concurrent
    // calls with one key just one gets the entry, and an expired one is gone too.
    entries_.erase(it);
  }
  if (now_() > entry.expires_at) return std::nullopt;
  return std::move(entry.code);
}

void CaptchaStore::purge() {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  // Same boundary as take: an entry expiring at 1300 survives a purge at 1300 and goes at 1301.
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at < now; });
}

std::size_t CaptchaStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- CaptchaRateLimiter ----

bool CaptchaRateLimiter::Allow(const std::string& key, int limit, int64_t window_seconds) {
  const int64_t now = now_();
  const int64_t oldest = now - window_seconds;
  std::lock_guard lock(mu_);
  Entry& entry = entries_[key];
  // Kept for Sweep, which is given no window; the latest call for a key decides it.
  entry.window = window_seconds;
  // With limit 2, window 60 and times 100 and 130, a request at 160 is refused because 100 still
  // counts; at 161 it is dropped and the request passes.
  std::erase_if(entry.times, [oldest](int64_t t) { return t < oldest; });
  if (static_cast<int64_t>(entry.times.size()) < limit) {
    entry.times.push_back(now);
    return true;
  }
  // Reached with no times only when limit is 0 or less; removes the entry that the lookup above
  // may just have created. `entry` dangles from here on.
  if (entry.times.empty()) entries_.erase(key);
  return false;
}

void CaptchaRateLimiter::Sweep() {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [now](const auto& kv) {
    const Entry& e = kv.second;
    // Also true for a key without times. The boundary equals the one in Allow, so a sweep cannot
    // free a slot early.
    return std::none_of(e.times.begin(), e.times.end(), [&](int64_t t) { return t >= now - e.window; });
  });
}

std::size_t CaptchaRateLimiter::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CaptchaStore& ProcessCaptchaStore() {
  static CaptchaStore store;
  return store;
}

CaptchaRateLimiter& ProcessCaptchaRateLimiter() {
  static CaptchaRateLimiter limiter;
  return limiter;
}

// ---- CaptchaPurgeTask ----

CaptchaPurgeTask::CaptchaPurgeTask(CaptchaStore& store, CaptchaRateLimiter& limiter,
                                   std::chrono::milliseconds interval)
    : thread_([this, &store, &limiter, interval](std::stop_token stop) {
        // The thread starts inside the constructor; mu_ and wake_ are declared before thread_ and
        // so exist already. The store and limiter are held by reference and must outlive this
        // task. The first purge comes one interval after the start.
        std::unique_lock lock(mu_);
        while (!stop.stop_requested()) {
          // Returns early only when a stop is requested.
          if (wake_.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) break;
          // mu_ serves only the wait; the store and the limiter lock themselves.
          lock.unlock();
          store.purge();
          limiter.Sweep();
          lock.lock();
        }
      }) {}

CaptchaPurgeTask::~CaptchaPurgeTask() {
  // The stop request wakes the wait through its stop token; a purge already running finishes
  // before join returns.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// ---- Captchas ----

Result<std::string> RandomCaptchaKey() {
  return RandomHex(16);
}

Result<std::string> RandomCaptchaCode(int length) {
  CryptoRandom rnd;
  std::string code = CodeFrom(rnd, length);
  if (!rnd.ok()) return RandomFailure();
  return code;
}

int CaptchaImageWidth(std::size_t length) {
  // Gives 120, 144 and 170 for 4, 5 and 6 characters. The cap at 1000 keeps the product from
  // overflowing int.
  return std::max(26 * static_cast<int>(std::min<std::size_t>(length, 1000)) + 14, 120);
}

const CaptchaGlyph* FindCaptchaGlyph(char c) {
  const auto& font = GlyphFont();
  auto it = font.find(c);
  return it == font.end() ? nullptr : &it->second;
}

Result<std::string> RenderCaptchaPNG(std::string_view code) {
  const int w = CaptchaImageWidth(code.size());
  const int h = kCaptchaImageHeight;
  GdImage im(gdImageCreateTrueColor(w, h));
  if (!im) return Error{"captcha: cannot create image"};
  gdImageAlphaBlending(im.get(), 0);  // every pixel written replaces the one below
  gdImageSaveAlpha(im.get(), 1);

  CryptoRandom rnd;
  Rgba bg;
  bg.r = 235 + static_cast<int>(rnd.Uniform(20));
  bg.g = 235 + static_cast<int>(rnd.Uniform(20));
  // The draw reaches 259, hence the cap at 255.
  bg.b = std::min(240 + static_cast<int>(rnd.Uniform(20)), 255);
  const int bg_color = GdColor(bg);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) SetPixel(im.get(), x, y, bg_color);
  }
  for (int i = 0; i < 90; ++i) {
    const int x = static_cast<int>(rnd.Uniform(static_cast<uint32_t>(w)));
    const int y = static_cast<int>(rnd.Uniform(static_cast<uint32_t>(h)));
    SetPixel(im.get(), x, y, GdColor(RandSoftColor(rnd)));
  }
  const int lines = 3 + static_cast<int>(rnd.Uniform(3));
  for (int i = 0; i < lines; ++i) {
    const int x1 = static_cast<int>(rnd.Uniform(static_cast<uint32_t>(w)));
    const int y1 = static_cast<int>(rnd.Uniform(static_cast<uint32_t>(h)));
    const int x2 = static_cast<int>(rnd.Uniform(static_cast<uint32_t>(w)));
    const int y2 = static_cast<int>(rnd.Uniform(static_cast<uint32_t>(h)));
    DrawLine(im.get(), x1, y1, x2, y2, GdColor(RandSoftColor(rnd)));
  }
  // Drawn last so that the glyphs replace the dots and lines beneath them.
  DrawGlyphs(im.get(), rnd, code, w, 4, 6, 26);
  // One check covers all draws since the background, those of DrawGlyphs included.
  if (!rnd.ok()) return RandomFailure();

  int size = 0;
  void* png = gdImagePngPtr(im.get(), &size);
  if (png == nullptr || size <= 0) {
    if (png != nullptr) gdFree(png);
    return Error{"captcha: png encoding failed"};
  }
  // Copied because the buffer belongs to gd and has to go back through gdFree.
  std::string bytes(static_cast<const char*>(png), static_cast<std::size_t>(size));
  gdFree(png);
  return bytes;
}

Result<NewCaptchaResult> NewCaptcha(CaptchaStore& store) {
  CryptoRandom rnd;
  const int length = 4 + static_cast<int>(rnd.Uniform(3));
  std::string code = CodeFrom(rnd, length);
  if (!rnd.ok()) return RandomFailure();
  Result<std::string> key = RandomCaptchaKey();
  if (!key) return key.error();
  Result<std::string> png = RenderCaptchaPNG(code);
  if (!png) return png.error();
  // Must precede the return, which moves the key away.
  store.put(*key, code);
  return NewCaptchaResult{std::move(*key), "data:image/png;base64," + StdBase64(*png)};
}

Result<NewCaptchaResult> NewCaptcha() { return NewCaptcha(ProcessCaptchaStore()); }

bool VerifyCaptcha(CaptchaStore& store, std::string_view key, std::string_view answer) {
  const std::string_view k = text::TrimSpace(key);
  const std::string a = AsciiUpper(text::TrimSpace(answer));
  // Has to come before take, which removes the entry.
  if (k.empty() || a.empty()) return false;
  std::optional<std::string> code = store.take(k);
  return code.has_value() && *code == a;
}

bool VerifyCaptcha(std::string_view key, std::string_view answer) {
  return VerifyCaptcha(ProcessCaptchaStore(), key, answer);
}

}  // namespace quendal
