// Template functions that several engine tests bind, written as the
// program's own function table writes them.
#pragma once

#include <span>
#include <utility>

#include "platform/template/template_set.h"

namespace quendal::tmpl::testing {

// dict(k1, v1, ...): a map of text keys; an odd count or a key that is not
// text is an error.
inline Result<Value> Dict(std::span<const Value> args) {
  if (args.size() % 2 != 0) return Error{"dict: even args required"};
  ValueMap m;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].IsString()) return Error{"dict: key must be string"};
    m.insert_or_assign(*args[i].StringPtr(), args[i + 1]);
  }
  return Value::Map(std::move(m));
}

}  // namespace quendal::tmpl::testing
