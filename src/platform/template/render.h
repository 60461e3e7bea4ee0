// Executes a parsed template with its escaping plan (internal to the engine).
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/template/ast.h"
#include "platform/template/value.h"

namespace quendal::tmpl::detail {

// Appends the output of `t` run with `data` to `out`. On failure `out` may
// hold a part of the page: the caller drops it.
Status Execute(const Template& t, const Plan& plan, const Value& data, std::string& out);

// Appends `v` escaped by `e`; `scratch` is working space.
void Emit(const Escaper& e, const Value& v, std::string& out, std::string& scratch);

}  // namespace quendal::tmpl::detail
