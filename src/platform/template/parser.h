// Reads one template file into its templates: the file's own (named by the
// file) and those it defines. Include targets are left to the set to resolve.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/template/ast.h"
#include "platform/template/function.h"

namespace quendal::tmpl::detail {

// Appends the templates of `text` (the file `file`) to `out`. A failure names
// the file and line.
Status ParseFile(std::string_view file, std::string_view text, const FunctionTable& functions,
                 std::vector<std::unique_ptr<Template>>& out);

}  // namespace quendal::tmpl::detail
