// The parsed form of templates: expressions and nodes (internal to the engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/template/context.h"
#include "platform/template/function.h"

namespace quendal::tmpl::detail {

enum class ExprKind : std::uint8_t {
  kLiteral,  // literal
  kLocal,    // slot
  kData,     // name: a field of the current data
  kThis,     // the current data
  kLoop,     // loop_attr of the loop at loop_level
  kField,    // args[0].name
  kIndex,    // args[0][args[1]]
  kCall,     // fn(args...)
  kNot,      // not args[0]
  kAnd,      // args[0] and args[1]
  kOr,       // args[0] or args[1]
  kCompare,  // args[0] op args[1]
  kIn,       // args[0] in args[1] (negated: not in)
};

enum class CompareOp : std::uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };
enum class LoopAttr : std::uint8_t { kIndex, kIndex0, kFirst, kLast, kLength };

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  int line = 0;
  CompareOp op = CompareOp::kEq;
  bool negated = false;
  LoopAttr loop_attr = LoopAttr::kIndex;
  std::size_t loop_level = 0;
  std::size_t slot = 0;
  std::string name;
  nlohmann::json literal;
  const Function* fn = nullptr;
  std::vector<std::unique_ptr<Expr>> args;
};
using ExprPtr = std::unique_ptr<Expr>;

enum class NodeKind : std::uint8_t { kText, kOutput, kIf, kFor, kSet, kInclude };

struct Node;

struct Branch {
  ExprPtr cond;  // null for "else"
  int line = 0;
  std::vector<Node> body;
};

struct Template;

struct Node {
  NodeKind kind = NodeKind::kText;
  int line = 0;
  std::string text;          // text: the literal text; include: the target's name
  ExprPtr expr;              // output, set, for (the sequence), include (with ...)
  std::size_t index = 0;     // output: its number in the template; include: likewise
  std::size_t slot = 0;      // set, for: the variable
  std::size_t slot2 = 0;     // for with two variables: the second
  bool two_vars = false;
  std::size_t loop_level = 0;
  std::vector<Branch> branches;  // if: the branches in order; for: [0] body, [1] else (optional)
  const Template* target = nullptr;  // include
};

// How the outputs of one template are escaped when it starts in one context.
struct Plan {
  Context start;
  Context end;
  std::vector<Escaper> outputs;
  std::vector<const Plan*> includes;
  bool done = false;
  bool end_assumed = false;  // a recursive include took `start` as the end
  std::string error;         // set when the analysis failed
};

struct Template {
  std::string name;
  std::string file;
  int line = 1;  // where its text starts in `file`
  bool is_file = false;
  std::vector<Node> body;
  std::size_t num_slots = 0;
  std::size_t num_loops = 0;  // deepest nesting of loops
  std::size_t num_outputs = 0;
  std::size_t num_includes = 0;
  std::vector<std::unique_ptr<Plan>> plans;  // one per start context, built with the set
};

}  // namespace quendal::tmpl::detail
