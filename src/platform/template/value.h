// Values that templates read and template functions take and return.
//
// A Value is a JSON value (nlohmann::json), a map or list of Values built by
// code, or a trusted text. Trusted texts (HTML, script) are made only by the
// static constructors below, so no text that came from data can turn into
// markup or code: a JSON string is always plain text, whatever it holds.
//
// Copies are cheap. A Value made with Borrow() refers to JSON owned by the
// caller, which must outlive every render that uses it; the values a render
// reads from it (fields, list items) refer into it without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quendal::tmpl {

class Value;
using ValueMap = std::map<std::string, Value, std::less<>>;
using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kFloat, kString, kList, kMap, kHtml, kScript };

  Value() = default;  // null
  Value(nlohmann::json v);  // NOLINT: implicit by design; copies or moves `v` in
  Value(std::string s) : Value(nlohmann::json(std::move(s))) {}           // NOLINT
  Value(std::string_view s) : Value(nlohmann::json(std::string(s))) {}    // NOLINT
  Value(const char* s) : Value(nlohmann::json(std::string(s))) {}         // NOLINT
  Value(bool b) : Value(nlohmann::json(b)) {}                             // NOLINT
  Value(double d) : Value(nlohmann::json(d)) {}                           // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : Value(nlohmann::json(i)) {}  // NOLINT

  // A value that refers to `j` without copying it (see the note above).
  static Value Borrow(const nlohmann::json& j);
  // Trusted HTML: inserted unchanged in HTML text, escaped everywhere else.
  static Value Html(std::string html);
  // Trusted script: inserted unchanged where a script expects a value (code
  // position in a script body or an event-handler attribute), escaped
  // everywhere else.
  static Value Script(std::string code);
  static Value Map(ValueMap entries);
  static Value List(ValueList items);

  Type type() const;
  bool IsNull() const { return type() == Type::kNull; }
  bool IsString() const { return type() == Type::kString; }
  bool IsTrusted() const { return type() == Type::kHtml || type() == Type::kScript; }

  // Truth as templates see it: false, 0, "", null and empty lists and maps
  // are false; a trusted text is true when not empty.
  bool Truthy() const;

  // The printed form: a string or trusted text as it is, integers in decimal,
  // floats in their shortest exact form, true/false, null as "", lists and
  // maps as compact JSON.
  std::string Text() const;
  // The text of a string or trusted value without copying; nullptr for others.
  const std::string* StringPtr() const;

  // The JSON value this is, when it is one (nullptr for maps, lists and
  // trusted texts built by code).
  const nlohmann::json* Json() const;
  // The whole value as JSON (trusted texts become strings).
  nlohmann::json ToJson() const;

  // The field `key` of a map or JSON object; null when absent or not a map.
  Value Get(std::string_view key) const;
  // The item `i` of a list or JSON array; null when out of range or not a list.
  Value At(std::size_t i) const;
  // Items of a list or entries of a map; 0 for everything else.
  std::size_t Size() const;

  // Calls f(key, value) for every entry of a map, in key order.
  template <class F>
  void ForEachEntry(F&& f) const;
  // Calls f(value) for every item of a list.
  template <class F>
  void ForEachItem(F&& f) const;

 private:
  struct Trusted {
    Type type;
    std::string text;
  };
  using JsonRef = std::shared_ptr<const nlohmann::json>;
  // Scalars are held inline; JSON arrays and objects behind a JsonRef so that
  // their children can be handed out as aliasing references.
  std::variant<nlohmann::json, JsonRef, std::shared_ptr<const ValueMap>, std::shared_ptr<const ValueList>,
               std::shared_ptr<const Trusted>>
      v_;

  static Value Child(const JsonRef& owner, const nlohmann::json& child);
};

template <class F>
void Value::ForEachEntry(F&& f) const {
  if (const auto* m = std::get_if<std::shared_ptr<const ValueMap>>(&v_)) {
    for (const auto& [k, v] : **m) f(std::string_view(k), v);
    return;
  }
  if (const auto* r = std::get_if<JsonRef>(&v_)) {
    if (!(*r)->is_object()) return;
    for (auto it = (*r)->begin(); it != (*r)->end(); ++it) f(std::string_view(it.key()), Child(*r, it.value()));
  }
}

template <class F>
void Value::ForEachItem(F&& f) const {
  if (const auto* l = std::get_if<std::shared_ptr<const ValueList>>(&v_)) {
    for (const auto& v : **l) f(v);
    return;
  }
  if (const auto* r = std::get_if<JsonRef>(&v_)) {
    if (!(*r)->is_array()) return;
    for (const auto& item : **r) f(Child(*r, item));
  }
}

}  // namespace quendal::tmpl
