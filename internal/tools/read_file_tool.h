// `read_file`: reads a text file whole or by a range of lines, with
// numbered lines, or probes it (size, binary flag, first ten lines).
// Stateless; calls may overlap.
#pragma once

#include "runtime/tool.h"

namespace velmar::tools {

class ReadFileTool : public runtime::Tool {
 public:
  runtime::ToolSpec Spec() const override;
  std::optional<runtime::Capability> Capability() const override;
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;
};

}  // namespace velmar::tools
