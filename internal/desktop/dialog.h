// Native dialogs. The shell shows each one in a child process of its own
// (`velmar-desktop --dialog`), so GTK stays on the GUI process's main thread
// and a blocking caller (the setup, a quit-flow thread) only waits for a
// child. The request travels as JSON on the child's stdin; the child prints
// the chosen label and a newline and exits 0, or exits 1 for the cancel
// button, Escape or closing the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::desktop {

struct DialogSpec {
  std::string message;               // plain text, never markup
  std::vector<std::string> buttons;  // in order
  std::string default_button;
  std::optional<std::string> cancel_button;
};

enum class DialogResult { kChosen, kCancelled, kFailed };
struct DialogOutcome {
  DialogResult result = DialogResult::kFailed;
  std::string label;  // kChosen
};

// {"message":..,"buttons":[..],"default":..,"cancel":..|null}
std::string DialogRequestJson(const DialogSpec& spec);
// The request as the dialog child reads it: buttons must be a non-empty
// list of texts, the default and the cancel button (null or absent: none)
// must be among them.
base::Result<DialogSpec> ParseDialogRequest(std::string_view json);

// What a dialog child gave: its exit status (-1 when a signal ended it) and
// its standard output as it came.
struct DialogChildOutput {
  int exit_code = -1;
  std::string out;
};
// Runs `exe --dialog` with the request and waits for it; nothing when the
// child could not be started.
std::optional<DialogChildOutput> RunDialogChild(const std::string& exe, const DialogSpec& spec);
// The same, read strictly: the label must be one of the buttons.
DialogOutcome RunDialogProcess(const std::string& exe, const DialogSpec& spec);

// The workspace dialog of attach-or-start.
inline constexpr std::string_view kSwitchLabel = "전환";
inline constexpr std::string_view kCancelLabel = "취소";
DialogSpec WorkspaceSwitchDialog(const std::string& running_workspace, const std::string& home);

}  // namespace velmar::desktop
