/*
 * Turns template sources into an immutable set and renders pages from it. Parsing runs in a fixed
 * order: the sources become one list of templates, their names are indexed, includes are pointed
 * at their targets, and then escaping plans are worked out over the linked templates. Rendering
 * looks the name up in that index, picks the plan that starts in HTML text and executes it into a
 * fresh string. Standard exceptions thrown while parsing or rendering come back as an Error.
 */
#include "platform/template/template_set.h"

#include <fstream>
#include <map>
#include <sstream>

#include "platform/template/ast.h"
#include "platform/template/parser.h"
#include "platform/template/plan.h"
#include "platform/template/render.h"

namespace quendal::tmpl {

struct Set::Impl {
  FunctionTable functions;
  // Owns the templates. They sit behind unique_ptr so that the raw pointers in by_name and in
  // include nodes stay valid when the vector grows.
  std::vector<std::unique_ptr<detail::Template>> templates;
  // The transparent comparator lets Has and Render look up a string_view without building a
  // string.
  std::map<std::string, detail::Template*, std::less<>> by_name;
};

namespace {

// Points every include at its target; fails on an unknown name.
Status ResolveIncludes(std::vector<detail::Node>& nodes, const detail::Template& owner,
                       const std::map<std::string, detail::Template*, std::less<>>& by_name) {
  for (detail::Node& n : nodes) {
    if (n.kind == detail::NodeKind::kInclude) {
      auto it = by_name.find(n.text);
      if (it == by_name.end()) {
        return Error{owner.file + ":" + std::to_string(n.line) + ": {% include %} of an unknown template \"" + n.text +
                     "\""};
      }
      n.target = it->second;
    }
    // Branch bodies hold nodes of their own, so an include nested inside them is reached by
    // recursion.
    for (detail::Branch& br : n.branches) {
      if (Status st = ResolveIncludes(br.body, owner, by_name); !st) return st;
    }
  }
  return Status::Ok();
}

}  // namespace

Set::Set(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Set::~Set() = default;

Result<std::shared_ptr<const Set>> Set::Parse(const std::vector<SourceFile>& files, FunctionTable functions) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->functions = std::move(functions);
    for (const SourceFile& f : files) {
      if (Status st = detail::ParseFile(f.name, f.text, impl->functions, impl->templates); !st) return st.error();
    }
    for (const auto& t : impl->templates) {
      // On a duplicate, emplace leaves the first entry in place and returns it, which gives the
      // message the place of the earlier definition.
      auto [it, added] = impl->by_name.emplace(t->name, t.get());
      if (!added) {
        const detail::Template& other = *it->second;
        return Error{t->file + ":" + std::to_string(t->line) + ": template \"" + t->name + "\" is already defined" +
                     (other.is_file ? " (it is the name of a file)"
                                    : " at " + other.file + ":" + std::to_string(other.line))};
      }
    }
    // A separate pass after the index is full, so an include may name a template from a later
    // file.
    for (const auto& t : impl->templates) {
      if (Status st = ResolveIncludes(t->body, *t, impl->by_name); !st) return st.error();
    }
    // Every file is analysed as a page (starting in HTML text) and must end
    // there; a defined template is analysed where it is included, and as a
    // page too, but a failure there only keeps it from being rendered alone.
    for (const auto& t : impl->templates) {
      Result<const detail::Plan*> p = detail::PlanFor(*t, Context());
      if (!t->is_file) continue;
      if (!p) return p.error();
      if (!((*p)->end == Context())) {
        return Error{t->file + ": the file ends inside " + Describe((*p)->end) + " instead of in HTML text"};
      }
    }
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<const Set>(new Set(std::move(impl)));
  } catch (const std::exception& e) {
    return Error{std::string("parsing templates: ") + e.what()};
  }
}

Result<std::shared_ptr<const Set>> Set::Load(const std::filesystem::path& dir, const std::vector<std::string>& names,
                                             FunctionTable functions) {
  std::vector<SourceFile> files;
  files.reserve(names.size());
  for (const std::string& name : names) {
    const std::filesystem::path path = dir / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{"cannot read template file " + path.string()};
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on `text`, not on `in`, so it passes this test and loads as
    // empty text.
    if (in.bad()) return Error{"cannot read template file " + path.string()};
    files.push_back(SourceFile{name, std::move(text).str()});
  }
  return Parse(files, std::move(functions));
}

bool Set::Has(std::string_view name) const { return impl_->by_name.find(name) != impl_->by_name.end(); }

Result<std::string> Set::Render(std::string_view name, const Value& data) const {
  auto it = impl_->by_name.find(name);
  if (it == impl_->by_name.end()) return Error{"no template named \"" + std::string(name) + "\""};
  const detail::Template& t = *it->second;
  const detail::Plan* plan = nullptr;
  for (const auto& p : t.plans) {
    if (p->start == Context()) plan = p.get();
  }
  // Two cases share this exit: no plan starts in HTML text, or one does but its analysis did not
  // finish and left its error in the plan.
  if (plan == nullptr || !plan->done) {
    return Error{"template \"" + t.name + "\" cannot be rendered as a page: " +
                 (plan != nullptr ? plan->error : std::string("not analysed"))};
  }
  // Parse enforces this end for files but lets a defined template end elsewhere, so it has to be
  // tested again before output.
  if (!(plan->end == Context())) {
    return Error{"template \"" + t.name + "\" cannot be rendered as a page: it ends inside " + Describe(plan->end)};
  }
  try {
    std::string out;
    out.reserve(8192);
    // `out` is local, so a page half written before a failure is dropped here.
    if (Status st = detail::Execute(t, *plan, data, out); !st) return st.error();
    return out;
  } catch (const std::exception& e) {
    return Error{"template \"" + t.name + "\": " + e.what()};
  }
}

}  // namespace quendal::tmpl
