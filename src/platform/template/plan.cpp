/*
 * Walks a template's nodes in order from a start context, choosing an escaper for each output and
 * a plan for each include. PlanFor reuses a plan kept in the template or registers a new one for
 * an Analyzer to fill; an include calls back into PlanFor for its target. One Context runs through
 * the walk, and the ends of branches are joined before it goes on. A failure stops the walk and is
 * recorded in the plan.
 */
#include "platform/template/plan.h"

#include <optional>

namespace quendal::tmpl::detail {
namespace {

std::string Where(const Template& t, int line) { return t.file + ":" + std::to_string(line); }

// The line of the byte at `offset` in a text node.
int LineAt(const Node& n, std::size_t offset) {
  int line = n.line;
  for (std::size_t i = 0; i < offset && i < n.text.size(); ++i) {
    if (n.text[i] == '\n') ++line;
  }
  return line;
}

class Analyzer {
 public:
  explicit Analyzer(Template& t) : t_(t) {}

  // Moves `ctx` over `nodes`, filling `plan`. On failure sets `error_`.
  bool Walk(const std::vector<Node>& nodes, Plan& plan, Context& ctx) {
    for (const Node& n : nodes) {
      if (!WalkNode(n, plan, ctx)) return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(int line, const std::string& message) {
    error_ = Where(t_, line) + ": " + message;
    return false;
  }

  bool WalkNode(const Node& n, Plan& plan, Context& ctx) {
    switch (n.kind) {
      case NodeKind::kText:
        if (auto e = Advance(ctx, n.text)) return Fail(LineAt(n, e->offset), e->message);
        return true;
      case NodeKind::kOutput: {
        std::string why;
        std::optional<Escaper> esc = EscaperFor(ctx, &why);
        if (!esc) return Fail(n.line, why + " (the output stands in " + Describe(ctx) + ")");
        plan.outputs[n.index] = *esc;
        ctx = AfterOutput(ctx);
        return true;
      }
      case NodeKind::kSet: return true;
      case NodeKind::kIf: return If(n, plan, ctx);
      case NodeKind::kFor: return For(n, plan, ctx);
      case NodeKind::kInclude: {
        Result<const Plan*> p = PlanFor(const_cast<Template&>(*n.target), ctx);
        if (!p) {
          error_ = p.error().message;
          // Outside the default context the cause may lie in where the include stands, so that
          // place is added to the target's own message.
          if (!(ctx == Context())) {
            error_ += " (included at " + Where(t_, n.line) + " in " + Describe(ctx) + ")";
          }
          return false;
        }
        plan.includes[n.index] = *p;
        ctx = (*p)->done ? (*p)->end : (*p)->start;  // a recursive include: its end is taken to be its start
        return true;
      }
    }
    return true;
  }

  bool If(const Node& n, Plan& plan, Context& ctx) {
    const Context start = ctx;
    std::optional<Context> joined;
    int joined_line = n.line;
    Context first_end;
    bool has_else = false;
    for (const Branch& br : n.branches) {
      if (!br.cond) has_else = true;
      Context c = start;
      if (!Walk(br.body, plan, c)) return false;
      c = EndOfBranch(c);
      if (!joined) {
        joined = c;
        first_end = c;
        continue;
      }
      std::optional<Context> j = Join(*joined, c);
      if (!j) {
        return Fail(n.line, "the branches of this {% if %} end in different contexts: the one at line " +
                                std::to_string(joined_line) + " ends in " + Describe(first_end) +
                                ", the one at line " + std::to_string(br.line) + " in " + Describe(c));
      }
      joined = j;
    }
    // Without an else the node may print nothing, so the unchanged start counts as one more branch
    // end.
    if (!has_else) {
      const Context none = EndOfBranch(start);
      std::optional<Context> j = Join(*joined, none);
      if (!j) {
        return Fail(n.line, "this {% if %} changes the context when its condition holds (from " + Describe(start) +
                                " to " + Describe(*joined) + ") but not otherwise");
      }
      joined = j;
    }
    ctx = *joined;
    return true;
  }

  bool For(const Node& n, Plan& plan, Context& ctx) {
    const Context start = EndOfBranch(ctx);
    Context from = start;
    // A body that ends where it starts is done in one pass; one that ends in
    // a context that merely covers its start is analysed again from there.
    for (int pass = 0;; ++pass) {
      // Each pass writes the same plan entries again, so the escapers of the last pass, which
      // starts from the widest context, are the ones that stay. The third pass (2) is the last: if
      // its end still does not fit, the loop is an error.
      Context c = from;
      if (!Walk(n.branches[0].body, plan, c)) return false;
      c = EndOfBranch(c);
      std::optional<Context> j = Join(from, c);
      if (j && *j == from) break;
      if (!j || pass == 2) {
        return Fail(n.line, "the body of this {% for %} starts in " + Describe(from) + " but ends in " + Describe(c));
      }
      from = *j;
    }
    Context after = from;
    if (n.branches.size() > 1) {
      // The else body runs instead of the loop, so it starts from the context before it.
      Context c = ctx;
      if (!Walk(n.branches[1].body, plan, c)) return false;
      c = EndOfBranch(c);
      std::optional<Context> j = Join(after, c);
      if (!j) {
        return Fail(n.branches[1].line, "the {% else %} of this {% for %} ends in " + Describe(c) +
                                            " but the loop in " + Describe(after));
      }
      after = *j;
    } else if (std::optional<Context> j = Join(after, start)) {
      after = *j;
    }
    ctx = after;
    return true;
  }

  Template& t_;
  std::string error_;
};

}  // namespace

Result<const Plan*> PlanFor(Template& t, const Context& start) {
  for (const auto& p : t.plans) {
    if (p->start == start) {
      if (!p->error.empty()) return Error{p->error};
      // Neither failed nor done: this plan is still being filled further up the call stack, by a
      // template that has now reached itself. The mark makes that outer call check the assumed
      // end.
      if (!p->done) p->end_assumed = true;
      return p.get();
    }
  }
  auto owned = std::make_unique<Plan>();
  Plan& plan = *owned;
  plan.start = start;
  plan.outputs.resize(t.num_outputs);
  plan.includes.resize(t.num_includes, nullptr);
  // Registered before the walk, so that a recursive include finds it above instead of recursing
  // without end. The list holds pointers, so `plan` stays valid when the list grows.
  t.plans.push_back(std::move(owned));

  Analyzer a(t);
  Context ctx = start;
  if (!a.Walk(t.body, plan, ctx)) {
    plan.error = a.error();
    return Error{plan.error};
  }
  // The inner include was taken to end at `start`, which holds only if the whole template ends
  // there too.
  if (plan.end_assumed && !(ctx == start)) {
    plan.error = Where(t, t.line) + ": template \"" + t.name + "\" includes itself, but it starts in " +
                 Describe(start) + " and ends in " + Describe(ctx);
    return Error{plan.error};
  }
  plan.end = ctx;
  plan.done = true;
  return &plan;
}

}  // namespace quendal::tmpl::detail
