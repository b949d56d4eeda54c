// `bash`: runs one command line of the agent with the system's bash and
// answers its combined standard output and standard error.
//
// The tool holds only values fixed at construction, so calls may overlap;
// each call owns its child, which leads its own process group and is killed
// with that group (grandchildren included) on time-out or cancellation.
#pragma once

#include <string>

#include "runtime/tool.h"

namespace velmar::tools {

inline constexpr int kBashDefaultTimeoutSeconds = 30;
inline constexpr size_t kBashMaxOutputBytes = 10485760;

class BashTool : public runtime::Tool {
 public:
  BashTool(runtime::PermissionMode mode, std::string workspace);

  runtime::ToolSpec Spec() const override;
  std::optional<runtime::Capability> Capability() const override;
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;

 private:
  runtime::PermissionMode mode_;
  std::string workspace_;
};

}  // namespace velmar::tools
