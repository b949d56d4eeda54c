// The driver of the codex program: one turn is `codex exec --json ...`,
// which prints one JSON event a line and reports only finished items, so the
// live stream carries whole messages. Settings (the instruction text, the
// control-plane MCP server) go in as `-c` overrides in TOML value syntax.
// Stateless apart from its file reader; safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clirunner/driver.h"

namespace velmar::clirunner::codex {

inline constexpr std::string_view kDriverName = "codex-cli";

class Driver final : public clirunner::Driver {
 public:
  // read_file reads the instructions file (tests substitute it).
  static std::shared_ptr<Driver> New(ReadFileFunc read_file = DefaultReadFile());

  Command BuildCommand(const CommandOptions& opts) override;
  std::string Name() const override { return std::string(kDriverName); }
  // Fails with "codex returned no events" without a thread id or an item.
  base::Result<StreamResult> ParseStream(std::string_view output) override;
  bool ValidateSessionID(std::string_view id) const override { return IsLowerHexUUID(id); }
  std::optional<DriverCapabilities> Capabilities() const override {
    return DriverCapabilities{"final_only", "resume", "opaque"};
  }
  bool StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) override;
  // codex's {"type":"error","message":"Reconnecting..."} lines.
  bool IsRetryNotice(std::string_view line) const override;

 private:
  explicit Driver(ReadFileFunc read_file) : read_file_(std::move(read_file)) {}
  const ReadFileFunc read_file_;
};

// ["a", "b"]: each value a JSON string.
std::string TomlStringArray(const std::vector<std::string>& values);
// { A = "1", B = "2" }: keys sorted and bare, values JSON strings.
std::string TomlInlineStringMap(const std::map<std::string, std::string>& values);
// A tool call's arguments as a tool input: a JSON string holding JSON becomes
// that JSON, one holding a sentence {"arguments": sentence}; other JSON stays.
std::string NormalizeCodexToolInput(std::string_view raw_arguments);

}  // namespace velmar::clirunner::codex
