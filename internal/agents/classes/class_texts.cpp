/*
 * Loads the class prose from an embedded folder and checks it before anyone can use it. Load
 * passes each file through one local reader, which trims the text and notes the path of a missing
 * or blank file instead of stopping. The two placeholder checks follow, and both kinds of problem
 * are then joined into one error, so a caller gets either complete texts or the full list.
 */
#include "agents/classes/class_texts.h"

#include <vector>

#include "agents/classes/builtin_classes.h"
#include "base/utf8.h"
#include "embedded/velmar_classes_texts.h"

namespace velmar::classes {
namespace {

size_t CountClassTextOccurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  // The search resumes after the whole match, so overlapping matches count once; what must not be
  // empty, or the position would not advance.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

base::Result<ClassTexts> ClassTexts::Load(const base::EmbeddedTree& tree, std::string_view root) {
  ClassTexts texts;
  std::vector<std::string> missing;
  std::vector<std::string> bad;
  auto read = [&](const std::string& name, std::string& out) {
    const std::string path = std::string(root) + "/" + name;
    base::Result<std::string_view> data = tree.ReadFile(path);
    std::string_view text = data.ok() ? base::TrimSpace(*data) : std::string_view();
    // A failed read and a file of nothing but white space are treated alike.
    if (text.empty()) {
      missing.push_back(path);
      return;
    }
    out = std::string(text);
  };
  for (std::string_view id : BuiltinClassIDs()) {
    read(std::string(id) + ".description.md", texts.descriptions[std::string(id)]);
  }
  for (std::string_view id : BuiltinTemplateIDs()) {
    read(std::string(id) + ".template.md", texts.templates[std::string(id)]);
  }
  read("footer_exec.md", texts.footer_exec);
  read("footer_exec_ceo_lookup.md", texts.footer_exec_ceo_lookup);
  read("footer_worker.md", texts.footer_worker);
  read("soul.md", texts.soul);
  read("heartbeat_top.md", texts.heartbeat_top);
  read("heartbeat_exec.md", texts.heartbeat_exec);
  read("heartbeat_worker.md", texts.heartbeat_worker);
  read("tools.md", texts.tools);
  // An empty footer is already listed as missing, so it gets no second complaint here.
  if (!texts.footer_exec.empty() && CountClassTextOccurrences(texts.footer_exec, kCeoLinePlaceholder) != 1) {
    bad.push_back(std::string(root) + "/footer_exec.md must hold " + std::string(kCeoLinePlaceholder) + " once");
  }
  if (!texts.tools.empty() && CountClassTextOccurrences(texts.tools, kPermissionModePlaceholder) != 1) {
    bad.push_back(std::string(root) + "/tools.md must hold " + std::string(kPermissionModePlaceholder) + " once");
  }
  std::string problems;
  auto add = [&](const std::string& s) {
    if (!problems.empty()) problems += "; ";
    problems += s;
  };
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    add("missing or empty: " + list);
  }
  // Missing paths come first as one entry, then each placeholder problem, with "; " between
  // entries.
  for (const std::string& b : bad) add(b);
  if (!problems.empty()) return base::Error::New("classes: texts: " + problems);
  return texts;
}

base::Result<ClassTexts> ClassTexts::LoadShipped() {
  static const base::EmbeddedTree tree(embedded::kClassTextFiles);
  return Load(tree, "texts");
}

}  // namespace velmar::classes
