// The tools' declarations: each tool's description and input schema are
// files of specs/ (<name>.description.txt, <name>.schema.json), embedded
// byte for byte. A file's one final line feed belongs to the file, not to
// the text; everything else is sent to the model as written, so a schema is
// kept in its compact form.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::tools {

struct ToolRow;

struct ToolTexts {
  std::string_view description{};  // empty when the tool has no description file
  std::string_view schema{};       // empty when the tool has no schema file
};

// The texts of the tool named name (empty views for a missing file).
ToolTexts FindToolTexts(std::string_view name);

// Every row has a name, a handler, a description (UTF-8, no white space
// around it) and a schema that is one JSON object written compactly. Names
// the first tool at fault.
base::Error CheckToolTexts(const std::vector<ToolRow>& rows);
// The check over the rows of every tool family of the package, and every
// text file belongs to one of them. The program runs it at start.
base::Error CheckToolTexts();

namespace detail {
// The checks of one tool's texts, whatever their source.
base::Error CheckToolTexts(std::string_view name, const ToolTexts& texts);
}  // namespace detail

}  // namespace velmar::tools
