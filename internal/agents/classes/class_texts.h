// The prose of the built-in classes, read from a folder of Markdown files
// (texts/ in the source tree, compiled in; tests use fixtures):
//   <id>.description.md     one per built-in class
//   <id>.template.md        the role prompts of the CEO, the master and the executives
//   footer_exec.md          the executives' footer; the text "{ceo_line}" marks where
//                           the CEO line goes (its indentation is kept)
//   footer_exec_ceo_lookup.md  the CEO line when the CEO's id is not known
//   footer_worker.md        the workers' footer
//   soul.md                 SOUL.md after its fixed first lines (label, tier, department)
//   heartbeat_top.md, heartbeat_exec.md, heartbeat_worker.md  HEARTBEAT.md by tier
//   tools.md                TOOLS.md; "{permission_mode}" marks the class's mode
// Every text is kept trimmed of surrounding white space; Registry decides
// the joins. Plain values once loaded.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/embedded_tree.h"
#include "base/error.h"

namespace velmar::classes {

inline constexpr std::string_view kCeoLinePlaceholder = "{ceo_line}";
inline constexpr std::string_view kPermissionModePlaceholder = "{permission_mode}";

struct ClassTexts {
  std::map<std::string, std::string, std::less<>> descriptions;  // by built-in class id
  std::map<std::string, std::string, std::less<>> templates;     // by class id, where one exists
  std::string footer_exec;
  std::string footer_exec_ceo_lookup;
  std::string footer_worker;
  std::string soul;
  std::string heartbeat_top;
  std::string heartbeat_exec;
  std::string heartbeat_worker;
  std::string tools;

  // Reads the folder root of tree. Every file above must be there and hold
  // text (the placeholders once each); otherwise one error names them all:
  // "classes: texts: missing or empty: <path>, ...".
  static base::Result<ClassTexts> Load(const base::EmbeddedTree& tree, std::string_view root);
  // Load over the texts compiled into the program.
  static base::Result<ClassTexts> LoadShipped();
};

}  // namespace velmar::classes
