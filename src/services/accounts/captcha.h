// The image captcha of the login and registration forms: the process-wide
// store of open captchas, the per-address rate limit of the endpoint that
// hands them out, the purge task, and the drawing of the PNG image.
//
// A captcha key is 32 lower-case hex characters; its code is 4 to 6
// characters of kCaptchaAlphabet. A captcha can be answered once, within
// kCaptchaLifetimeSeconds of its creation. All random draws come from the
// cryptographic random source.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

namespace quendal {

// The code alphabet: no 0, 1, I, L or O.
inline constexpr std::string_view kCaptchaAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr int64_t kCaptchaLifetimeSeconds = 300;
inline constexpr int kCaptchaImageHeight = 48;

// The current Unix time in seconds; the stores take another for tests.
using CaptchaClock = std::function<int64_t()>;
int64_t CaptchaSystemNow();

// Open captchas by key. Thread-safe.
class CaptchaStore {
 public:
  explicit CaptchaStore(CaptchaClock now = CaptchaSystemNow) : now_(std::move(now)) {}

  // Stores `code` in upper case, open until now + kCaptchaLifetimeSeconds;
  // replaces an entry of the same key.
  void put(const std::string& key, std::string_view code);
  // Removes the key's entry and gives its code when it has not expired
  // (an entry is still good in the last second of its lifetime); nothing
  // when unknown.
  std::optional<std::string> take(std::string_view key);
  // Removes every expired entry.
  void purge();
  std::size_t size() const;

 private:
  struct Entry {
    std::string code;
    int64_t expires_at = 0;
  };
  CaptchaClock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Sliding-window rate limit by key: the Unix-second times of the allowed
// requests of each key. Thread-safe.
class CaptchaRateLimiter {
 public:
  explicit CaptchaRateLimiter(CaptchaClock now = CaptchaSystemNow) : now_(std::move(now)) {}

  // Drops the key's times older than now - window (a time exactly `window`
  // seconds old still counts); allows and records now when fewer than
  // `limit` remain. A refused request records nothing.
  bool Allow(const std::string& key, int limit, int64_t window_seconds);
  // Forgets every key whose times have all left its window.
  void Sweep();
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<int64_t> times;
    int64_t window = 0;
  };
  CaptchaClock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide store and rate map.
CaptchaStore& ProcessCaptchaStore();
CaptchaRateLimiter& ProcessCaptchaRateLimiter();

// Runs store.purge() and limiter.Sweep() every `interval` on a thread of its
// own until destroyed (the destructor wakes and joins it).
class CaptchaPurgeTask {
 public:
  CaptchaPurgeTask(CaptchaStore& store, CaptchaRateLimiter& limiter, std::chrono::milliseconds interval);
  ~CaptchaPurgeTask();
  CaptchaPurgeTask(const CaptchaPurgeTask&) = delete;
  CaptchaPurgeTask& operator=(const CaptchaPurgeTask&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

struct NewCaptchaResult {
  std::string key;
  std::string image;  // "data:image/png;base64,..." (standard Base64, padded)
};

// Makes a captcha of 4, 5 or 6 characters (equally likely), draws it and
// stores it; nothing is stored when drawing fails.
Result<NewCaptchaResult> NewCaptcha(CaptchaStore& store);
Result<NewCaptchaResult> NewCaptcha();  // in the process-wide store

// The one check of an answer: key and answer trimmed, the answer in upper
// case. An empty key or answer is refused and leaves the captcha open;
// otherwise the captcha is used up, whether the answer was right or not.
bool VerifyCaptcha(CaptchaStore& store, std::string_view key, std::string_view answer);
bool VerifyCaptcha(std::string_view key, std::string_view answer);  // process-wide store

// 16 random bytes as 32 lower-case hex characters.
Result<std::string> RandomCaptchaKey();
// `length` random characters of the alphabet (4 when length is below 1).
Result<std::string> RandomCaptchaCode(int length);

// The image width for a code of `length` characters: max(26 × length + 14, 120).
int CaptchaImageWidth(std::size_t length);

// The 5 × 7 glyph of an alphabet character: 7 rows top first, each a 5-bit
// mask whose bit 4 is the leftmost cell. nullptr for other characters.
using CaptchaGlyph = std::array<uint8_t, 7>;
const CaptchaGlyph* FindCaptchaGlyph(char c);

// Draws `code` as a PNG (RGBA, CaptchaImageWidth × kCaptchaImageHeight): a
// light background, 90 soft dots, 3 to 5 soft lines, then the glyphs at 4×
// scale, each in its own dark colour and shifted -2..+2 pixels vertically.
// Fails when the random source or the encoder fails.
Result<std::string> RenderCaptchaPNG(std::string_view code);

}  // namespace quendal
