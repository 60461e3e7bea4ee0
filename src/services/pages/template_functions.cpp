/*
 * Builds the table that maps each function name a page template may call to its code, along with
 * the readings that turn a loosely typed template value into an integer, a date or a formatter
 * argument. An entry first checks how many arguments it got, then reads them as text, number or
 * JSON and passes them to a translation, asset, masking or formatting helper. The result goes back
 * as a plain, script or HTML value, which decides how the page may embed it. A wrong call comes
 * back as an error Result rather than an exception. Nothing here keeps state between calls.
 */
#include "services/pages/template_functions.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "config/config.h"
#include "infra/brand.h"
#include "infra/i18n/translate.h"
#include "platform/text/gofmt.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "platform/text/utf8_encode.h"
#include "services/pages/asset_url.h"
#include "services/common/privacy_mask.h"
#include "services/common/utf8_lower.h"
#include "services/common/utf8_runes.h"
#include "services/sites/widget_config.h"

namespace quendal {
namespace {

using tmpl::Value;

// On success the returned Value is only a filler: callers test ok() and drop it, and on failure
// they hand the error straight back to the engine. Three arguments to `Tp` give "Tp: want 2
// arguments, got 3"; only a wanted count of 1 uses the singular.
Result<Value> Want(std::string_view name, std::span<const Value> args, std::size_t n) {
  if (args.size() == n) return Value();
  return Error{std::string(name) + ": want " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
               std::to_string(args.size())};
}

// A template value as a formatter argument.
FmtArg ToFmtArg(const Value& v) {
  // JSON scalars are unwrapped to their native C++ type so that the formatter sees a number, flag
  // or text instead of a JSON document. Signed and unsigned integers stay apart, since a large
  // unsigned value would not fit in int64_t.
  if (const nlohmann::json* j = v.Json()) {
    switch (j->type()) {
      case nlohmann::json::value_t::boolean: return FmtArg(j->get<bool>());
      case nlohmann::json::value_t::number_integer: return FmtArg(j->get<int64_t>());
      case nlohmann::json::value_t::number_unsigned: return FmtArg(j->get<uint64_t>());
      case nlohmann::json::value_t::number_float: return FmtArg(j->get<double>());
      case nlohmann::json::value_t::string: return FmtArg(j->get_ref<const std::string&>());
      // Null, arrays and objects have no native counterpart here and go through as JSON.
      default: return FmtArg(*j);
    }
  }
  if (const std::string* s = v.StringPtr()) return FmtArg(*s);
  return FmtArg(v.ToJson());
}

std::vector<FmtArg> FmtArgs(std::span<const Value> args) {
  std::vector<FmtArg> out;
  out.reserve(args.size());
  for (const Value& v : args) out.push_back(ToFmtArg(v));
  return out;
}

// True when every number in `j` is finite (JSON has no NaN or infinity).
bool Encodable(const nlohmann::json& j) {
  // Integers, texts, flags and null fall through to true; only a float can hold NaN or infinity.
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_array() || j.is_object()) {
    // Iterating a JSON object yields its values, so one loop serves arrays and objects. The first
    // bad number at any depth ends the search.
    for (const auto& item : j) {
      if (!Encodable(item)) return false;
    }
  }
  return true;
}

int64_t TruncateFloat(double d) {
  // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits, so >= is
  // needed to keep it away from the cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

using TextMask = std::string (*)(std::string_view);

// The closure owns its copy of the name, so the error text stays valid for as long as the table
// lives.
tmpl::Function MaskFunction(std::string name, TextMask mask) {
  return [name = std::move(name), mask](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want(name, args, 1); !w.ok()) return w;
    return Value(mask(args[0].Text()));
  };
}

}  // namespace

int64_t ReadLeadingInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Line breaks have to be tested before the general white space check, which would skip them: "
    // 5" reads as 5, but a line feed followed by 5 reads as 0.
    if (c == '\n' || c == '\r') break;
    const text::DecodedRune r = text::DecodeRuneAt(s, i);
    // A width of 0 must also end the loop, because `i` would no longer advance.
    if (r.width == 0 || !text::IsUnicodeSpace(r.rune)) break;
    i += r.width;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // A sign without a digit right after it, as in "-" or "+-5", counts as no number.
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    // Tests for overflow before it happens. With v = -922337203685477580, a digit 8 passes and
    // lands exactly on the minimum, while a digit 9 makes the limit -922337203685477579 and
    // returns 0.
    if (v < (kMin + digit) / 10) return 0;
    // For "42" `v` goes 0, -4, -42, and the sign is turned at the end.
    v = v * 10 - digit;
  }
  if (negative) return v;
  // Without a minus sign this is 9223372036854775808, one above the maximum, and negating it would
  // overflow.
  if (v == kMin) return 0;
  return -v;
}

int64_t TemplateInt(const tmpl::Value& value) {
  switch (value.type()) {
    case Value::Type::kNull: return 0;
    case Value::Type::kInt: {
      const nlohmann::json* j = value.Json();
      if (j != nullptr && j->is_number_unsigned()) {
        const uint64_t u = j->get<uint64_t>();
        // An unsigned value beyond the signed range becomes 0, unlike a float, which is clamped to
        // the limit.
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
      }
      return j != nullptr ? j->get<int64_t>() : 0;
    }
    case Value::Type::kFloat: {
      const nlohmann::json* j = value.Json();
      return j != nullptr ? TruncateFloat(j->get<double>()) : 0;
    }
    case Value::Type::kString: return ReadLeadingInt(*value.StringPtr());
    default: return ReadLeadingInt(value.Text());
  }
}

std::string FormatUnixMinute(int64_t seconds) {
  if (seconds <= 0) return "-";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "-";
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets: 124 and 0 print as "2024-01".
  // The width 04 is a minimum, so a later year may take more digits.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return buf;
}

std::string AvatarLetter(std::string_view input) {
  const std::string_view s = text::TrimSpace(input);
  if (s.empty()) return "?";
  // Decodes a whole code point rather than taking a byte, so a first character of several UTF-8
  // bytes is not cut apart.
  const text::DecodedRune r = text::DecodeRuneAt(s, 0);
  if (r.width == 0) return "?";
  std::string out;
  text::AppendUtf8(out, text::UpperRune(r.rune));
  return out;
}

// Each call builds a new table, which the caller owns.
tmpl::FunctionTable TemplateFunctions() {
  tmpl::FunctionTable f;
  f["asset"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("asset", args, 1); !w.ok()) return w;
    return Value(AssetURL(args[0].Text()));
  };
  f["T"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("T", args, 1); !w.ok()) return w;
    const std::string key = args[0].Text();
    // Caught before the translation lookup, so a catalog entry under this key is not used by `T`.
    // `Tf` and `Tpf` have no such case.
    if (key == "site_name") return Value(AppSiteName());
    return Value(T(key));
  };
  f["Tp"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("Tp", args, 2); !w.ok()) return w;
    return Value(Tp(args[0].Text(), args[1].Text()));
  };
  f["Tf"] = [](std::span<const Value> args) -> Result<Value> {
    // Also guards the subspan(1) below, which needs at least one element.
    if (args.empty()) return Error{"Tf: want a key"};
    const std::vector<FmtArg> rest = FmtArgs(args.subspan(1));
    // The translated text is itself the format string, so its verbs must match the values that the
    // template passes after the key.
    return Value(GoSprintfArgs(T(args[0].Text()), rest));
  };
  f["Tpf"] = [](std::span<const Value> args) -> Result<Value> {
    if (args.size() < 2) return Error{"Tpf: want a page file and a key"};
    const std::vector<FmtArg> rest = FmtArgs(args.subspan(2));
    return Value(GoSprintfArgs(Tp(args[0].Text(), args[1].Text()), rest));
  };
  f["unixTime"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("unixTime", args, 1); !w.ok()) return w;
    return Value(FormatUnixMinute(TemplateInt(args[0])));
  };
  f["dict"] = [](std::span<const Value> args) -> Result<Value> {
    // The even count is what makes args[i + 1] valid in the loop. No arguments at all give an
    // empty map.
    if (args.size() % 2 != 0) return Error{"dict: even args required"};
    tmpl::ValueMap m;
    for (std::size_t i = 0; i < args.size(); i += 2) {
      const std::string* key = args[i].IsString() ? args[i].StringPtr() : nullptr;
      if (key == nullptr) return Error{"dict: key must be string"};
      // A repeated key keeps its last value: "a" 1 "a" 2 gives a map with a = 2.
      m.insert_or_assign(*key, args[i + 1]);
    }
    return Value::Map(std::move(m));
  };
  f["asInt"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("asInt", args, 1); !w.ok()) return w;
    return Value(TemplateInt(args[0]));
  };
  f["userAvatarLetter"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("userAvatarLetter", args, 1); !w.ok()) return w;
    return Value(AvatarLetter(args[0].Text()));
  };
  f["json"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("json", args, 1); !w.ok()) return w;
    try {
      const nlohmann::json j = args[0].ToJson();
      // Checked up front because nlohmann's own dump writes non-finite numbers as null instead of
      // failing.
      if (!Encodable(j)) return Value::Script("");
      return Value::Script(json::Dump(j));
    } catch (const std::exception&) {
      // A value that cannot be converted or written yields an empty script, so the rest of the
      // page still renders.
      return Value::Script("");
    }
  };
  f["jsString"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("jsString", args, 1); !w.ok()) return w;
    try {
      // The value is turned into text first, so the number 5 comes out as the quoted literal "5".
      return Value::Script(json::Dump(nlohmann::json(args[0].Text())));
    } catch (const std::exception&) {
      // An empty literal, not empty text, keeps the surrounding script statement well formed.
      return Value::Script("\"\"");
    }
  };
  f["maskIP"] = MaskFunction("maskIP", &MaskIP);
  f["privacy"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("privacy", args, 2); !w.ok()) return w;
    return Value::Html(PrivacyHTML(args[0].Text(), args[1].Text()));
  };
  f["maskEmail"] = MaskFunction("maskEmail", &MaskEmail);
  f["maskUsername"] = MaskFunction("maskUsername", &MaskUsername);
  f["maskText"] = MaskFunction("maskText", &MaskText);
  f["maskURL"] = MaskFunction("maskURL", &MaskDisplayURL);
  f["maskPhone"] = MaskFunction("maskPhone", &MaskPhone);
  f["maskDisplayIP"] = MaskFunction("maskDisplayIP", &MaskDisplayIP);
  f["imGuideURL"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("imGuideURL", args, 0); !w.ok()) return w;
    return Value(IMConfigGuideURL());
  };
  f["imGuideLabel"] = [](std::span<const Value> args) -> Result<Value> {
    if (auto w = Want("imGuideLabel", args, 0); !w.ok()) return w;
    return Value(IMConfigGuideLabel());
  };
  return f;
}

}  // namespace quendal
