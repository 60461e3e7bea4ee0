// The functions a template may call: registered by name when a set is parsed.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>

#include "platform/result.h"
#include "platform/template/value.h"

namespace quendal::tmpl {

// Takes the call's arguments (any number: arity is the function's to check)
// and gives a value or an error, which aborts the render.
using Function = std::function<Result<Value>(std::span<const Value> args)>;
using FunctionTable = std::map<std::string, Function, std::less<>>;

}  // namespace quendal::tmpl
