/*
 * Implements the template value as a variant whose index selects the behaviour: 0 is JSON held
 * inline, 1 is JSON behind a shared pointer, 2 a map and 3 a list built by code, and 4 a trusted
 * text. Construction sends JSON arrays and objects to index 1, which is why lookups can ignore
 * index 0. Reading a field or item of shared JSON yields a new value that points into the same
 * document. The switches below depend on the order of the variant's alternatives, so a change
 * there must be made here too.
 */
#include "platform/template/value.h"

#include <charconv>

#include "platform/json.h"

namespace quendal::tmpl {
namespace {

Value::Type JsonType(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value::Type::kBool;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return Value::Type::kInt;
    case nlohmann::json::value_t::number_float: return Value::Type::kFloat;
    case nlohmann::json::value_t::string: return Value::Type::kString;
    case nlohmann::json::value_t::array: return Value::Type::kList;
    case nlohmann::json::value_t::object: return Value::Type::kMap;
    default: return Value::Type::kNull;  // null, discarded, binary
  }
}

bool JsonTruthy(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    // Negative zero counts as false, while NaN compares unequal to zero and so counts as true.
    case nlohmann::json::value_t::number_float: return j.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !j.empty();
    default: return false;
  }
}

// Without a format argument to_chars writes a double in the shortest form that reads back the
// same, such as 0.1 as "0.1" and 2.0 as "2". 64 bytes hold any such number.
template <class N>
void AppendNumber(std::string& out, N n) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendJsonText(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: AppendNumber(out, j.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: AppendNumber(out, j.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: AppendNumber(out, j.get<double>()); break;
    // A string at the top is printed bare, but one inside an array goes through the dump below and
    // keeps its JSON quotes.
    case nlohmann::json::value_t::string: out += j.get_ref<const std::string&>(); break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: out += json::Dump(j); break;
    default: break;
  }
}

}  // namespace

// Scalars stay inline and avoid an allocation. Arrays and objects must be shared, because Get, At
// and Size look for containers at index 1 and would read an inline one as null or empty.
Value::Value(nlohmann::json v) {
  if (v.is_array() || v.is_object()) {
    v_ = std::make_shared<const nlohmann::json>(std::move(v));
  } else {
    v_ = std::move(v);
  }
}

Value Value::Borrow(const nlohmann::json& j) {
  Value out;
  // A borrowed scalar also ends up at index 1, so code handling that index must still check the
  // JSON type.
  out.v_ = JsonRef(JsonRef(), &j);  // aliasing a null owner: refers without owning
  return out;
}

Value Value::Html(std::string html) {
  Value out;
  out.v_ = std::make_shared<const Trusted>(Trusted{Type::kHtml, std::move(html)});
  return out;
}

Value Value::Script(std::string code) {
  Value out;
  out.v_ = std::make_shared<const Trusted>(Trusted{Type::kScript, std::move(code)});
  return out;
}

Value Value::Map(ValueMap entries) {
  Value out;
  out.v_ = std::make_shared<const ValueMap>(std::move(entries));
  return out;
}

Value Value::List(ValueList items) {
  Value out;
  out.v_ = std::make_shared<const ValueList>(std::move(items));
  return out;
}

Value Value::Child(const JsonRef& owner, const nlohmann::json& child) {
  Value out;
  // The aliasing constructor points at the child but shares the owner's control block, so a field
  // that outlives its parent value keeps the whole document alive. A borrowed owner has no control
  // block, and its children are then borrowed as well.
  out.v_ = JsonRef(owner, &child);
  return out;
}

Value::Type Value::type() const {
  switch (v_.index()) {
    case 0: return JsonType(std::get<0>(v_));
    case 1: return JsonType(*std::get<1>(v_));
    case 2: return Type::kMap;
    case 3: return Type::kList;
    default: return std::get<4>(v_)->type;
  }
}

bool Value::Truthy() const {
  switch (v_.index()) {
    case 0: return JsonTruthy(std::get<0>(v_));
    case 1: return JsonTruthy(*std::get<1>(v_));
    case 2: return !std::get<2>(v_)->empty();
    case 3: return !std::get<3>(v_)->empty();
    default: return !std::get<4>(v_)->text.empty();
  }
}

const nlohmann::json* Value::Json() const {
  switch (v_.index()) {
    // This points into the Value itself, so the pointer is good only while this Value lives and is
    // not reassigned.
    case 0: return &std::get<0>(v_);
    case 1: return std::get<1>(v_).get();
    default: return nullptr;
  }
}

const std::string* Value::StringPtr() const {
  // Tested first because Json() gives nullptr for a trusted text.
  if (v_.index() == 4) return &std::get<4>(v_)->text;
  const nlohmann::json* j = Json();
  if (j != nullptr && j->is_string()) return &j->get_ref<const std::string&>();
  return nullptr;
}

std::string Value::Text() const {
  std::string out;
  switch (v_.index()) {
    case 0: AppendJsonText(std::get<0>(v_), out); break;
    case 1: AppendJsonText(*std::get<1>(v_), out); break;
    case 4: out = std::get<4>(v_)->text; break;
    default: out = json::Dump(ToJson()); break;
  }
  return out;
}

// Builds a deep copy, recursing through maps and lists that were built by code.
nlohmann::json Value::ToJson() const {
  switch (v_.index()) {
    case 0: return std::get<0>(v_);
    case 1: return *std::get<1>(v_);
    case 2: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : *std::get<2>(v_)) out[k] = v.ToJson();
      return out;
    }
    case 3: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : *std::get<3>(v_)) out.push_back(v.ToJson());
      return out;
    }
    // The HTML or script mark is lost here: a Value made from the result is an ordinary string and
    // gets escaped.
    default: return std::get<4>(v_)->text;
  }
}

Value Value::Get(std::string_view key) const {
  if (v_.index() == 2) {
    const auto& m = *std::get<2>(v_);
    auto it = m.find(key);
    return it == m.end() ? Value() : it->second;
  }
  if (v_.index() == 1) {
    const JsonRef& r = std::get<1>(v_);
    // Index 1 may hold an array or a borrowed scalar, and find is meaningful just for objects.
    if (!r->is_object()) return Value();
    auto it = r->find(key);
    return it == r->end() ? Value() : Child(r, *it);
  }
  return Value();
}

Value Value::At(std::size_t i) const {
  if (v_.index() == 3) {
    const auto& l = *std::get<3>(v_);
    return i < l.size() ? l[i] : Value();
  }
  if (v_.index() == 1) {
    const JsonRef& r = std::get<1>(v_);
    // The bound is checked first because operator[] on a const JSON array has undefined behaviour
    // past the end.
    if (!r->is_array() || i >= r->size()) return Value();
    return Child(r, (*r)[i]);
  }
  return Value();
}

std::size_t Value::Size() const {
  switch (v_.index()) {
    case 1: {
      const JsonRef& r = std::get<1>(v_);
      // The JSON library reports size 1 for a string or number, so the type test is what makes
      // scalars count as 0.
      return r->is_array() || r->is_object() ? r->size() : 0;
    }
    case 2: return std::get<2>(v_)->size();
    case 3: return std::get<3>(v_)->size();
    default: return 0;
  }
}

}  // namespace quendal::tmpl
