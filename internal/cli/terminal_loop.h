// The terminal mode of velmar: one native runtime built by the runtime
// wiring holds one conversation with the user, line by line on Stdin and
// Stdout. A line is a slash command (help, exit, compaction, memory) or a
// message that becomes one turn, whose summary is printed in a compact form.
// When the egress guard refuses a turn because the conversation holds a
// secret, the loop says so, and the next /compact folds the whole
// conversation (its recent tail too) into the summary, which leaves the
// secret behind.
//
// One thread: commands and turns run one after another, so compaction and
// the closing of the session never overlap a turn.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/runtime_wiring.h"
#include "memory/memory.h"
#include "runtime/turn.h"

namespace velmar::cli {

// Longest accepted input line (bytes, without its line feed).
inline constexpr size_t kMaxInputLineBytes = 1024 * 1024;

// The whole terminal mode: the wiring's error unchanged when the runtime
// cannot be built, "cli: stdin: ..." on a read error or an over-long line,
// no error when the user leaves, the input ends or ctx ends.
base::Error Run(const base::Context& ctx, const Config& config);

// A "/" and at least one of [A-Za-z0-9_-] up to the first space or tab.
bool IsSlashCommand(std::string_view line);
struct SlashCommand {
  std::string word;  // with its "/"
  std::string rest;  // trimmed
};
SlashCommand SplitSlashCommand(std::string_view line);

// The memory files of the commands: the tenant's, or the process defaults
// when the tenant cannot be resolved.
memory::Context MemoryContextFromConfig(const Config& config);

// Nothing for no summary. Model text and tool output go through
// EscapeControls.
void RenderSummary(std::FILE* out, const runtime::TurnSummary* summary);
// Text from the model, tools or services made safe for a terminal: line
// feed and tab stay, every other control character (C0, DEL, C1) is shown
// as \r, \x1b, \u009b and so on, and an invalid UTF-8 byte as \xff, so no
// escape sequence can clear the screen, set the title, write the clipboard
// or overwrite a line.
std::string EscapeControls(std::string_view text);
// Trimmed, line feeds shown as " ⏎ ", cut to at most limit bytes (never
// inside a character) followed by " …" when longer.
std::string SingleLine(std::string_view text, size_t limit);
// Whether the stream is a character device (a terminal).
bool IsTerminal(std::FILE* in);

}  // namespace velmar::cli
