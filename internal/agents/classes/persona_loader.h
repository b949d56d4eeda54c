// Persona classes: a library of Markdown role documents, one folder per
// department, each file becoming one worker class at start-up (after the
// built-in classes). A file may open with front matter - a "---" line,
// "key: value" lines (name, emoji, description are used), a closing "---" -
// and its body becomes the class's role prompt.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_tree.h"

namespace velmar::classes {

class Registry;

struct PersonaLoadResult {
  int loaded = 0;
  int skipped = 0;                  // id already registered (a built-in class or an earlier file)
  std::vector<std::string> errors;  // "<path>: frontmatter: <cause>", ...
};

// The class id of a persona file: the name without ".md", one leading
// "<department>-" cut, every "-" made "_"; case kept.
std::string PersonaClassID(std::string_view file_name, std::string_view department);

// Walks the folder root of tree in lexical order and registers a worker
// class for every ".md" file whose id is not registered yet. Problems never
// stop the load: each is written to log as "agency: <error>\n", then, when
// anything was loaded or skipped,
// "agency: loaded N classes, skipped M (id conflict with hand-curated)\n".
// Start-up only (it registers classes).
PersonaLoadResult LoadPersonas(Registry& registry, const base::EmbeddedTree& tree, std::string_view root,
                               std::FILE* log = stderr);

}  // namespace velmar::classes
