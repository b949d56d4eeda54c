/*
 * Lists the workflow templates embedded in the program and finds one by id. Templates walks the
 * embedded folder, derives ids from file names and titles from the parsed YAML; LookupTemplate
 * builds that list anew and searches it.
 */
#include <algorithm>
#include <string>

#include "base/embedded_tree.h"
#include "embedded/velmar_workflow_templates.h"
#include "workflow/workflow.h"

namespace velmar::workflow {

base::Result<std::vector<Template>> Templates() {
  // The tree is built on the first call and kept; the templates are parsed again on each call.
  static const base::EmbeddedTree tree(embedded::kTemplateFiles);
  std::vector<Template> out;
  constexpr std::string_view kPrefix = "templates/";
  constexpr std::string_view kSuffix = ".yaml";
  base::Error err = tree.Walk("templates", [&out, kPrefix, kSuffix](const base::EmbeddedFile& file) {
    std::string_view name = file.path.substr(kPrefix.size());
    // Only the files directly in the folder.
    if (name.find('/') != std::string_view::npos) return base::Error();
    // The size test refuses a file named just ".yaml", whose id would be empty, and keeps the
    // subtraction from wrapping around.
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return base::Error();
    Template t;
    t.id = std::string(name.substr(0, name.size() - kSuffix.size()));
    t.yaml = std::string(file.data);
    base::Result<Workflow> parsed = Parse(t.yaml);
    // A template that does not parse stays in the list, with its id as title.
    t.title = parsed.ok() ? parsed->title : t.id;
    out.push_back(std::move(t));
    return base::Error();
  });
  if (err) return base::Error::Wrap("workflow: templates read", err);
  std::sort(out.begin(), out.end(), [](const Template& a, const Template& b) { return a.id < b.id; });
  return out;
}

std::optional<Template> LookupTemplate(std::string_view id) {
  base::Result<std::vector<Template>> all = Templates();
  // A failed read looks the same to the caller as an unknown id.
  if (!all.ok()) return std::nullopt;
  for (Template& t : *all) {
    if (t.id == id) return std::move(t);
  }
  return std::nullopt;
}

}  // namespace velmar::workflow
