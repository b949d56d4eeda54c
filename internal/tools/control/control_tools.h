// The control-plane server's tool table: the tools that `velmar -mcp-stdio`
// offers to coding command-line agents, each with the description the model
// reads, its input schema and what it needs from the permission mode. They
// are not agent tools (no handler here): the server maps each name onto a
// daemon route, except write_file, which writes into its workspace.
//
// The texts are files of control_specs/ (<name>.description.txt,
// <name>.schema.json, compact JSON; the final line feed is dropped),
// embedded byte for byte. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "runtime/tool.h"

namespace velmar::tools {

struct MCPControlToolSpec {
  std::string name;
  std::string description;
  std::string input_schema;  // a JSON Schema object, compact
  runtime::Capability capability;
};

// A new list of the 59 rows in their fixed order; the caller may change it.
std::vector<MCPControlToolSpec> VelmarMCPControlTools();

// Every row has its two texts (a description without white space around it,
// a schema that is one compact JSON object) and every text file a row.
base::Error CheckControlToolTexts();

}  // namespace velmar::tools
