// The driver of the gemini program: one turn is
// `gemini --output-format stream-json --approval-mode yolo ...` with the
// instruction text as its prompt argument; assistant text arrives as
// message lines, possibly deltas, which StreamLine streams live inside one
// "message.start" ... "message.end" pair. The control-plane MCP server
// reaches gemini through a settings file of the run's own folder, named by
// GEMINI_CLI_SYSTEM_SETTINGS_PATH, never through the workspace's settings.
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
// gemini reads its highest-precedence settings from the file this names: the
// run's own settings, holding the control-plane server of this run.
inline constexpr std::string_view kSystemSettingsVar = "GEMINI_CLI_SYSTEM_SETTINGS_PATH";
inline constexpr std::string_view kRunSettingsFile = "gemini-settings.json";

class Driver final : public clirunner::Driver {
 public:
  // read_file reads the instructions file (tests substitute it).
  static std::shared_ptr<Driver> New(ReadFileFunc read_file = DefaultReadFile());

  Command BuildCommand(const CommandOpts& opts) override;
  std::string Name() const override { return std::string(kDriverName); }
  // Fails with "gemini returned no events" without a session id or text.
  base::Result<StreamResult> ParseStream(std::string_view output) override;
  // "latest", an index number other than "0", or a lower-case UUID.
  bool ValidateSessionID(std::string_view id) const override;
  std::optional<DriverCapabilities> Capabilities() const override {
    return DriverCapabilities{"delta", "resume", "opaque"};
  }
  bool StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) override;
  // The run's settings file with the MCP server (trusted), when the run has a
  // folder and a server.
  std::vector<RunFile> RunFiles(const CommandOpts& opts) const override;

 private:
  explicit Driver(ReadFileFunc read_file) : read_file_(std::move(read_file)) {}
  void StartStreamingMessage(const base::Context& ctx, const runtime::Sink& sink);
  void FinishStreamingMessage(const base::Context& ctx, const runtime::Sink& sink);

  const ReadFileFunc read_file_;
  std::mutex mu_;
  bool streaming_active_ VELMAR_GUARDED_BY(mu_) = false;  // "message.start" sent, "message.end" not yet
};

}  // namespace velmar::clirunner::gemini
