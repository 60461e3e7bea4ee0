// JSON for the whole server: one way of writing it and one lenient way of
// reading request bodies and stored records into plain structs.
//
// Writing: compact, "<" ">" "&" written as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, invalid UTF-8 replaced by U+FFFD, "/" left alone.
// nlohmann::json objects come out with their keys in sorted byte order;
// nlohmann::ordered_json keeps the order the caller inserted (use it where a
// record's field order is part of its form).
//
// Reading:
//   json::ObjectReader r;
//   if (Status st = json::ParseObject(req.body, 64 * 1024, r); !st) ...;
//   r.Field("username", rec.username);
//   r.Field("remember", rec.remember);
//   r.Field("ids", rec.ids);
//   if (!r.ok()) ... r.error() ...;
// A key matches its field exactly, else without regard to ASCII letter case
// (the exact key wins when both are present; of several keys that differ only
// in case, the last in the document wins). Unknown keys are ignored. A value
// of the wrong JSON type fails the reader as a whole. A JSON null leaves a
// scalar field as it was, and clears vectors, maps, optionals and
// nlohmann::json fields.
//
// Field types: std::string, bool, every integer type (the number must be
// integral and in range), float and double, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, nlohmann::json and
// nlohmann::ordered_json (any value), and any struct S for which a function
//   void ReadJsonFields(quendal::json::ObjectReader& r, S& s);
// is found by argument-dependent lookup (it reads S's fields from r).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quendal::json {

// Compact form of `value` (never throws on bad UTF-8).
std::string Dump(const nlohmann::json& value);
std::string DumpOrdered(const nlohmann::ordered_json& value);

// Two-space indented form ending with "\n", for configuration and state files.
std::string DumpIndented(const nlohmann::json& value);
std::string DumpIndentedOrdered(const nlohmann::ordered_json& value);

// Deepest nesting of arrays and objects that Parse and ParseObject accept.
inline constexpr int kMaxDepth = 1000;

// Parses one JSON value that fills `text` (blank space around it allowed).
// Fails on a text longer than `max_bytes`, invalid JSON, anything after the
// value, or nesting deeper than kMaxDepth. Invalid UTF-8 inside strings is
// read as U+FFFD.
Result<nlohmann::ordered_json> Parse(std::string_view text,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

class ObjectReader;

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t>;

template <class T>
concept HasReadJsonFields = requires(ObjectReader& r, T& v) { ReadJsonFields(r, v); };

// "string", "number", "object", ... for error messages.
std::string_view TypeName(const nlohmann::ordered_json& v);

}  // namespace detail

// Reads the fields of one JSON object into plain variables. Copies share one
// parsed document and one error state: a failure in a nested reader fails the
// reader it came from.
class ObjectReader {
 public:
  // A reader over nothing: every Field() finds no key. ok() is true.
  ObjectReader();
  // A reader over `object`; fails at once when it is neither an object nor null.
  explicit ObjectReader(nlohmann::ordered_json object);

  // Stores the value of `key` into `out`. Returns true when the key was
  // present with a non-null value that was stored. A value of the wrong type
  // fails the reader and leaves `out` as it was.
  template <class T>
  bool Field(std::string_view key, T& out) {
    const nlohmann::ordered_json* v = Find(key);
    if (v == nullptr) return false;
    if (v->is_null()) {
      ClearOnNull(out);
      return false;
    }
    T value = out;
    if (!Convert(*v, value, Where(key))) return false;
    out = std::move(value);
    return true;
  }

  // True when the key (matched as Field() matches) is present, null or not.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // A reader over the object at `key`. Absent or null: a reader over nothing.
  // Any other non-object value fails this reader.
  ObjectReader Object(std::string_view key);

  // The value this reader reads (an empty object for a reader over nothing).
  const nlohmann::ordered_json& value() const;

  bool ok() const { return state_->error.empty(); }
  // The first failure, e.g. `field "ids": want an array, got string`.
  const std::string& error() const { return state_->error; }
  Status status() const;

  // Records a failure (the first one is kept); for ReadJsonFields functions
  // that check values themselves.
  void Fail(std::string message);

 private:
  struct State {
    std::string error;
  };
  ObjectReader(std::shared_ptr<const nlohmann::ordered_json> root, const nlohmann::ordered_json* object,
               std::shared_ptr<State> state, std::string path);
  friend Status ParseObject(std::string_view, std::size_t, ObjectReader&);

  const nlohmann::ordered_json* Find(std::string_view key) const;
  std::string Where(std::string_view key) const;
  void FailType(std::string_view where, std::string_view want, const nlohmann::ordered_json& got);

  template <class T>
  static void ClearOnNull(T& out) {
    if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
      out.clear();
    } else if constexpr (detail::IsOptional<T>::value) {
      out.reset();
    } else if constexpr (std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>) {
      out = nullptr;
    }
  }

  // Converts `v` (not null at the top level) into `out`; `where` names the
  // place for error messages.
  template <class T>
  bool Convert(const nlohmann::ordered_json& v, T& out, std::string_view where) {
    if constexpr (std::same_as<T, std::string>) {
      if (!v.is_string()) return FailType(where, "a string", v), false;
      out = v.get_ref<const std::string&>();
    } else if constexpr (std::same_as<T, bool>) {
      if (!v.is_boolean()) return FailType(where, "a boolean", v), false;
      out = v.get<bool>();
    } else if constexpr (detail::Integer<T>) {
      if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (!std::in_range<T>(n)) return FailRange(where, v), false;
        out = static_cast<T>(n);
      } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (!std::in_range<T>(n)) return FailRange(where, v), false;
        out = static_cast<T>(n);
      } else {
        return FailType(where, "an integer", v), false;
      }
    } else if constexpr (std::floating_point<T>) {
      if (!v.is_number()) return FailType(where, "a number", v), false;
      const double d = v.get<double>();
      if constexpr (sizeof(T) < sizeof(double)) {
        if (d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest()) {
          return FailRange(where, v), false;
        }
      }
      out = static_cast<T>(d);
    } else if constexpr (std::same_as<T, nlohmann::ordered_json>) {
      out = v;
    } else if constexpr (std::same_as<T, nlohmann::json>) {
      out = nlohmann::json(v);
    } else if constexpr (detail::IsOptional<T>::value) {
      typename T::value_type inner{};
      if (out.has_value()) inner = *out;
      if (!Convert(v, inner, where)) return false;
      out = std::move(inner);
    } else if constexpr (detail::IsVector<T>::value) {
      if (!v.is_array()) return FailType(where, "an array", v), false;
      T items;
      items.reserve(v.size());
      std::size_t i = 0;
      for (const auto& item : v) {
        items.emplace_back();
        if (!item.is_null()) {
          if (!Convert(item, items.back(), std::string(where) + "[" + std::to_string(i) + "]")) return false;
        }
        ++i;
      }
      out = std::move(items);
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (!v.is_object()) return FailType(where, "an object", v), false;
      T entries;
      for (const auto& [k, item] : v.items()) {
        typename T::mapped_type value{};
        if (!item.is_null()) {
          if (!Convert(item, value, std::string(where) + "." + k)) return false;
        }
        entries.insert_or_assign(k, std::move(value));
      }
      out = std::move(entries);
    } else if constexpr (detail::HasReadJsonFields<T>) {
      if (!v.is_object()) return FailType(where, "an object", v), false;
      ObjectReader nested(root_, &v, state_, std::string(where) + ".");
      ReadJsonFields(nested, out);
      return ok();
    } else {
      static_assert(sizeof(T) == 0, "no JSON conversion for this field type");
    }
    return true;
  }

  void FailRange(std::string_view where, const nlohmann::ordered_json& got);

  std::shared_ptr<const nlohmann::ordered_json> root_;
  const nlohmann::ordered_json* object_ = nullptr;
  std::shared_ptr<State> state_;
  std::string path_;  // prefix of field names in messages, e.g. "widget."
};

// Parses `body` as one JSON object into `reader` (as Parse does). A top-level
// value other than an object is refused. On failure `reader` is a reader over
// nothing.
Status ParseObject(std::string_view body, std::size_t max_bytes, ObjectReader& reader);

}  // namespace quendal::json
