// The GTK side of velmar-desktop: the shell's run and the dialog mode. Both
// run GTK on the calling (main) thread only.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/app_state.h"
#include "desktop/main_window.h"
#include "desktop/quit_flow.h"

namespace velmar::desktop_gtk {

// The shell: GTK start, setup, the event loop. The process's exit status.
int RunShell(const char* argv0);

// `velmar-desktop --dialog`: one dialog from the JSON request on stdin.
// 0 with the chosen label on stdout; 1 for the cancel button, Escape or
// closing; 2 when the request is bad or no display can be opened.
int RunDialogMode(const char* argv0);

// The main window (main thread): created once by the setup, hidden on
// close. Show and navigate do nothing before it exists; their failures are
// ignored and navigation does not wait for the page.
base::Error CreateMainWindow(const std::string& page_url, const std::string& daemon_addr, const std::string& token);
void ShowMainWindow();
void NavigateMain(desktop::MainPath path);

// Makes a close request of the main window call handler instead of hiding
// the window (nullptr: hide again).
void SetCloseRequestHandler(void (*handler)());

// The tray indicator and its menu (main thread); the menu's "종료" uses the
// address and token given here.
base::Error CreateTray(const std::string& home, const std::string& addr, const std::string& token);
// The global shortcut; false (after the warning line) when it cannot be had.
bool RegisterShortcut();
// Whether a StatusNotifierWatcher with a registered host is on the session bus.
bool TrayHostRegistered();
// The quit flow as the shell runs it: dialogs from /proc/self/exe --dialog,
// the shell's flag and exit request.
desktop::QuitFlowDeps QuitFlowDeps();

// A message on the page's channel (any thread), after the replies and
// messages posted before it.
void PostChannelMessage(long long channel, const std::string& message_json);
// Main thread: delivers what the outbox holds, then runs then (once the
// page has run it, or after a short bound).
void FlushPageThen(std::function<void()> then);
// Registers the update commands with the shell's shared states (after the
// setup); update_glue.cpp.
void RegisterUpdateCommands(const desktop::DaemonRuntime& runtime, desktop::PendingUpdate& pending);

// Writes "velmar-desktop: <text>\n" to stderr in one write.
void PrintLine(const char* text);

}  // namespace velmar::desktop_gtk
