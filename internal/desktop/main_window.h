// What the main window decides, without GTK: the scripts it injects (the
// token script and the native bridge's two halves), the in-page navigation
// script, which origin the main frame may show, which links leave for the
// system's handler, and which native calls a page may make.
#pragma once

#include <string>
#include <string_view>

namespace velmar::desktop {

inline constexpr std::string_view kMainWindowLabel = "main";
// The private script world of the bridge's relay and its message handler.
inline constexpr std::string_view kBridgeWorld = "velmar-bridge";
inline constexpr std::string_view kBridgeHandler = "velmarNative";
inline constexpr size_t kMaxNativeArgsBytes = 64 * 1024;

// The only in-page destinations of navigate_main; the navigation script
// inserts the path unescaped, so no other text may reach it.
enum class MainPath { kAgents, kSettings };
std::string_view MainPathText(MainPath path);
std::string NavigateScript(MainPath path);

// A JSON string literal that is also a JavaScript literal: U+2028 and
// U+2029 escaped, invalid UTF-8 replaced.
std::string JsStringLiteral(std::string_view text);

// "scheme://host[:port]" of an absolute URL, lower-cased, without user
// information or a default port; empty when the URL has no host.
std::string UrlOrigin(std::string_view url);
// The lower-cased scheme; empty when there is none.
std::string UrlScheme(std::string_view url);
// http, https and mailto leave for the system's handler; nothing else.
bool OpensExternally(std::string_view url);

// What the window does with a navigation, decided when it is requested, so
// that nothing of another origin is fetched in the window first.
enum class NavigationVerdict {
  kLoad,            // the daemon's origin, or a document without a network fetch
  kOpenExternally,  // not here: the system's handler opens it
  kRefuse,          // nowhere
};
// new_window: a target=_blank link or window.open, which never opens here.
// A frame's navigation is not told apart from the main frame's (WebKitGTK
// does not say at this point): another origin's frame is handed on like a link.
NavigationVerdict DecideNavigation(std::string_view uri, std::string_view daemon_origin, bool new_window);

// The page's origin for the daemon address "host:port".
std::string DaemonOrigin(std::string_view daemon_addr);

// The web UI's token script followed by its install line, which runs only
// on the daemon's origin.
std::string TokenScript(std::string_view token_inject_js, std::string_view origin, std::string_view token);
// The page half of the bridge (window.__VELMAR_NATIVE__), top document on
// the origin only.
std::string BridgePageScript(std::string_view origin);
// The relay in the private world: page events to the handler, and
// window.__velmarRelay(kind, text) for replies and channel messages.
std::string BridgeRelayScript(std::string_view origin);

// One call as the relay posts it: "<id>\n<command>\n<arguments JSON>".
struct NativeCall {
  long long id = 0;
  std::string command;
  std::string args_json;  // the arguments as sent
};
// False when the message is not of that form (no id to answer).
bool ParseNativeCall(std::string_view message, NativeCall& call);

// The native check of every call: the window label, the page's current URI
// and the command name. Empty when the call may run, else the code it is
// refused with ("command_not_allowed", "invalid_arguments").
std::string CheckNativeCall(std::string_view window_label, std::string_view page_uri, std::string_view daemon_addr,
                            const NativeCall& call);

// Runs an allowed command (on a worker thread); the JSON text of its
// result, or its error code. Until the program registers the updater
// (SetUpdateCommandEnv) both commands answer "updater_unconfigured".
struct NativeOutcome {
  bool ok = false;
  std::string text;  // the result's JSON, or the error code
};
NativeOutcome RunNativeCommand(const NativeCall& call);

// The relay's reply text for a call: {"id":..,"result":..} or {"id":..,"error":".."}.
std::string NativeReply(long long id, const NativeOutcome& outcome);

}  // namespace velmar::desktop
