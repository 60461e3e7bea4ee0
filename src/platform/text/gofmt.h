// printf-style formatting with the rules of Go's fmt.Sprintf.
//
// Formats may come from editable texts (language packs), so a wrong verb, a
// missing or an extra argument never fails: it is written into the result
// the way Go writes it ("%!z(int=5)", "%!d(MISSING)", "%!(EXTRA int=1)",
// "%!(NOVERB)", "%!d(BADINDEX)").
//
// Verbs: %v (any value in its plain form), %d (integers), %s (texts), %q
// (quoted texts, or an integer as a quoted character), %c (an integer as a
// character), %f / %F (floats, 6 decimals unless a precision is given), %t
// (booleans) and %% (a percent sign). Flags "-", "+", " ", "0" and "#" (only
// %#q and %#v of a text use it), a width and a precision (digits or "*"), and
// argument indexes such as %[2]s. Widths and precisions above 1000000 are
// refused as Go refuses them.
//
// Arguments are FmtArg values: integers, floats, booleans, texts, or
// nlohmann::json values. A JSON string, number or boolean prints as the
// plain value would; null as "<nil>"; an array as "[a b]" and an object as
// "map[k:v ...]" with sorted keys, the verb applied to every element.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quendal {

class FmtArg {
 public:
  using Value = std::variant<int64_t, uint64_t, double, bool, std::string, nlohmann::json>;

  FmtArg(bool b) : value_(b) {}  // NOLINT: implicit by design
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  FmtArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      value_ = static_cast<int64_t>(i);
    } else {
      value_ = static_cast<uint64_t>(i);
    }
  }
  template <std::floating_point F>
  FmtArg(F f) : value_(static_cast<double>(f)) {}  // NOLINT
  FmtArg(const char* s) : value_(std::string(s != nullptr ? s : "")) {}  // NOLINT
  FmtArg(std::string_view s) : value_(std::string(s)) {}                // NOLINT
  FmtArg(const std::string& s) : value_(s) {}                           // NOLINT
  FmtArg(std::string&& s) : value_(std::move(s)) {}                     // NOLINT
  template <class J>
    requires std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>
  FmtArg(const J& j) : value_(nlohmann::json(j)) {}  // NOLINT

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// The format applied to the arguments, as fmt.Sprintf would do it.
std::string GoSprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string GoSprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return GoSprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return GoSprintfArgs(format, list);
  }
}

}  // namespace quendal
