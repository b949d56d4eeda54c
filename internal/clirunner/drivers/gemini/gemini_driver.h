// The driver of the gemini program: one turn is
// `gemini --output-format stream-json --approval-mode yolo ...` with the
// instruction text as its prompt argument; assistant text arrives as
// message lines, possibly deltas, which StreamLine streams live inside one
// "message.start" ... "message.end" pair. gemini finds the control-plane MCP
// server in the workspace's settings, whose entry names no agent: its values
// are "$NAME" references that gemini fills from its own environment, where
// each run puts the MCP server's environment of that run. (gemini reads a
// settings file named by its environment only below a root-owned folder,
// which a run's private folder is not.)
//
// Thread-safety: the open-message flag is guarded by the driver's mutex;
// events are sent outside it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "clirunner/driver.h"

namespace velmar::clirunner::gemini {

inline constexpr std::string_view kDriverName = "gemini-cli";
inline constexpr std::string_view kTrustWorkspaceVar = "GEMINI_CLI_TRUST_WORKSPACE";
// The variables a workspace's gemini entry may name beside those of the MCP
// server's environment: the child always carries them (empty when unset),
// so no "$NAME" stays unresolved.
inline constexpr std::string_view kEntryDepthVar = "VELMAR_MCP_DEPTH";
inline constexpr std::string_view kEntryRunTokenFileVar = "VELMAR_MCP_RUN_TOKEN_FILE";

class Driver final : public clirunner::Driver {
 public:
  // read_file reads the instructions file (tests substitute it).
  static std::shared_ptr<Driver> New(ReadFileFunc read_file = DefaultReadFile());

  Command BuildCommand(const CommandOptions& opts) override;
  std::string Name() const override { return std::string(kDriverName); }
  // Fails with "gemini returned no events" without a session id or text.
  base::Result<StreamResult> ParseStream(std::string_view output) override;
  // "latest", an index number other than "0", or a lower-case UUID.
  bool ValidateSessionID(std::string_view id) const override;
  std::optional<DriverCapabilities> Capabilities() const override {
    return DriverCapabilities{"delta", "resume", "opaque"};
  }
  bool StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) override;

 private:
  explicit Driver(ReadFileFunc read_file) : read_file_(std::move(read_file)) {}
  void StartStreamingMessage(const base::Context& ctx, const runtime::Sink& sink);
  void FinishStreamingMessage(const base::Context& ctx, const runtime::Sink& sink);

  const ReadFileFunc read_file_;
  std::mutex mu_;
  bool streaming_active_ VELMAR_GUARDED_BY(mu_) = false;  // "message.start" sent, "message.end" not yet
};

}  // namespace velmar::clirunner::gemini
