/*
 * Builds the scripts that join the daemon's page to native code, and decides which navigations and
 * native calls that page may make. A page call leaves as one text of id, command and JSON
 * arguments, and the relay script posts it to the native handler. ParseNativeCall splits such a
 * text, CheckNativeCall grants or refuses it, RunNativeCommand runs it and NativeReply encodes the
 * answer, whose id settles the promise kept in the page's map. The check has to come before the
 * run, which tests nothing itself. Navigation verdicts and the native grant both rest on the same
 * normalised origin text from UrlOrigin.
 */
#include "desktop/main_window.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/json.h"
#include "desktop/updater.h"

namespace velmar::desktop {

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 0x7F can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would find a match at every
// position and never end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The scripts below take the origin as a literal in place of this marker.
constexpr std::string_view kOriginMarker = "__VELMAR_ORIGIN__";

// Page half: the API the web UI uses, talking to the relay over DOM events
// whose details are strings (strings cross script worlds unchanged).
constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.origin !== __VELMAR_ORIGIN__) return;
  if (window.__VELMAR_NATIVE__) return;
  var nextCall = 1, nextChannel = 1, calls = new Map(), channels = new Map();
  function parse(e) {
    if (typeof e.detail !== "string") return null;
    try { return JSON.parse(e.detail); } catch (x) { return null; }
  }
  window.addEventListener("velmar-native-reply", function (e) {
    var m = parse(e);
    if (!m || !calls.has(m.id)) return;
    var c = calls.get(m.id);
    calls.delete(m.id);
    if (typeof m.error === "string") c.reject(m.error); else c.resolve(m.result);
  });
  window.addEventListener("velmar-native-message", function (e) {
    var m = parse(e);
    var f = m && channels.get(m.channel);
    if (f) f(m.message);
  });
  var api = {
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var text;
        try { text = JSON.stringify(args === undefined ? {} : args); } catch (x) { text = undefined; }
        if (typeof text !== "string") { reject("invalid_arguments"); return; }
        var id = nextCall++;
        calls.set(id, { resolve: resolve, reject: reject });
        window.dispatchEvent(new CustomEvent("velmar-native-call", { detail: id + "\n" + String(command) + "\n" + text }));
      });
    },
    channel: function (onMessage) {
      var id = nextChannel++;
      if (typeof onMessage === "function") channels.set(id, onMessage);
      return { __velmarChannel: id };
    }
  };
  Object.defineProperty(window, "__VELMAR_NATIVE__", { value: Object.freeze(api) });
})();
)JS";

// Relay half, in the private world: only it can reach the handler.
constexpr std::string_view kRelayScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.origin !== __VELMAR_ORIGIN__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velmarNative;
  if (!handler) return;
  window.addEventListener("velmar-native-call", function (e) {
    if (typeof e.detail === "string") handler.postMessage(e.detail).catch(function () {});
  });
  var names = { reply: "velmar-native-reply", message: "velmar-native-message" };
  window.__velmarRelay = function (kind, text) {
    if (names[kind]) window.dispatchEvent(new CustomEvent(names[kind], { detail: text }));
  };
})();
)JS";

// The literal brings its own quotes, so the marker stands bare in the scripts.
std::string WithOrigin(std::string_view script, std::string_view origin) {
  return ReplaceAll(std::string(script), kOriginMarker, JsStringLiteral(origin));
}

// Matched exactly, case included. A command not listed here is refused before RunUpdateCommand
// sees it.
constexpr std::string_view kAllowedCommands[] = {"velmar_fetch_update", "velmar_install_update"};

}  // namespace

std::string_view MainPathText(MainPath path) {
  switch (path) {
    case MainPath::kAgents:
      return "/a";
    case MainPath::kSettings:
      return "/settings";
  }
  // Reached by every value without a case above.
  return "/";
}

// pushState changes the address without a reload and fires no popstate itself, so the event is
// dispatched by hand for listeners in the page. The path goes in unescaped, which holds only while
// MainPathText returns fixed texts without quotes or backslashes.
std::string NavigateScript(MainPath path) {
  std::string out = "window.history.pushState({}, '', '";
  out.append(MainPathText(path));
  out.append("'); window.dispatchEvent(new PopStateEvent('popstate'));");
  return out;
}

// A JSON text is nearly a JavaScript literal: U+2028 and U+2029 may stand raw in JSON, but older
// JavaScript engines take them as line ends inside a string. Both are escaped here in their UTF-8
// form.
std::string JsStringLiteral(std::string_view text) {
  std::string out = base::Dump(base::Json(std::string(text)));
  out = ReplaceAll(std::move(out), "\xE2\x80\xA8", "\\u2028");
  return ReplaceAll(std::move(out), "\xE2\x80\xA9", "\\u2029");
}

std::string UrlScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return LowerAscii(scheme);
}

std::string UrlOrigin(std::string_view url) {
  std::string scheme = UrlScheme(url);
  if (scheme.empty() || url.substr(scheme.size() + 1, 2) != "//") return "";
  std::string_view rest = url.substr(scheme.size() + 3);
  // A backslash ends the authority too, as browsers read it in http addresses; otherwise the host
  // found here could differ from the one loaded.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  size_t colon = authority.rfind(':');
  // A colon with "]" after it lies inside an IPv6 literal: "[::1]" has no port, "[::1]:8080" has
  // port 8080.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "";
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string out = scheme + "://" + LowerAscii(host);
  if (!port.empty()) out.append(":").append(port);
  return out;
}

bool OpensExternally(std::string_view url) {
  std::string scheme = UrlScheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// The origin passed in is compared as it stands, so it must already have the form UrlOrigin
// returns. A new window never loads in the shell: other web and mail addresses go outside, and the
// daemon's own pages are refused.
NavigationVerdict DecideNavigation(std::string_view uri, std::string_view daemon_origin, bool new_window) {
  std::string scheme = UrlScheme(uri);
  bool own = scheme == "http" && UrlOrigin(uri) == daemon_origin;
  if (new_window) {
    return !own && OpensExternally(uri) ? NavigationVerdict::kOpenExternally : NavigationVerdict::kRefuse;
  }
  if (own) return NavigationVerdict::kLoad;
  // Documents made in the page (the graph's srcdoc frame, blank frames) or
  // from its own data; a main-frame document of these is still stopped
  // when it arrives, as it is of no origin of ours.
  if (scheme == "about" || scheme == "data" || scheme == "blob") return NavigationVerdict::kLoad;
  if (OpensExternally(uri)) return NavigationVerdict::kOpenExternally;
  return NavigationVerdict::kRefuse;  // file, javascript, custom schemes
}

std::string DaemonOrigin(std::string_view daemon_addr) { return "http://" + std::string(daemon_addr); }

std::string TokenScript(std::string_view token_inject_js, std::string_view origin, std::string_view token) {
  std::string out(token_inject_js);
  // Keeps the appended statement off the script's last line, where a closing "//" comment would
  // swallow it.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append("if (location.origin === ").append(JsStringLiteral(origin));
  out.append(") window.__velmarInstallToken(").append(JsStringLiteral(token)).append(");\n");
  return out;
}

// The relay must be listening before the page's first invoke: DOM events are not queued, so an
// earlier call would leave its promise pending.
std::string BridgePageScript(std::string_view origin) { return WithOrigin(kPageScript, origin); }
std::string BridgeRelayScript(std::string_view origin) { return WithOrigin(kRelayScript, origin); }

// Splits at the first two line breaks only, so the arguments may hold more:
// "7\nvelmar_fetch_update\n{}" gives id 7, that command and "{}". On failure the output is left
// untouched.
bool ParseNativeCall(std::string_view message, NativeCall& call) {
  size_t first = message.find('\n');
  // At most 15 digits keep the id below 2^53, where a JavaScript number is still exact.
  if (first == std::string_view::npos || first == 0 || first > 15) return false;
  size_t second = message.find('\n', first + 1);
  if (second == std::string_view::npos) return false;
  long long id = 0;
  auto [end, ec] = std::from_chars(message.data(), message.data() + first, id);
  if (ec != std::errc() || end != message.data() + first || id <= 0) return false;
  call.id = id;
  call.command = std::string(message.substr(first + 1, second - first - 1));
  call.args_json = std::string(message.substr(second + 1));
  return true;
}

// Returns an empty text when the call may run, else the error for the page. Permission is settled
// before the arguments are looked at.
std::string CheckNativeCall(std::string_view window_label, std::string_view page_uri, std::string_view daemon_addr,
                            const NativeCall& call) {
  // The grant names 127.0.0.1 only: a daemon on any other address (an IPv6
  // loopback included) gets no native command.
  constexpr std::string_view kLoopbackHost = "127.0.0.1:";
  bool daemon_on_loopback = daemon_addr.substr(0, kLoopbackHost.size()) == kLoopbackHost &&
                            UrlOrigin(DaemonOrigin(daemon_addr)) == DaemonOrigin(daemon_addr);
  bool known = std::find(std::begin(kAllowedCommands), std::end(kAllowedCommands), call.command) !=
               std::end(kAllowedCommands);
  if (window_label != kMainWindowLabel || !daemon_on_loopback || UrlOrigin(page_uri) != DaemonOrigin(daemon_addr) ||
      UrlScheme(page_uri) != "http" || !known) {
    return "command_not_allowed";
  }
  // Measured before parsing, so oversized text never reaches the JSON parser.
  if (call.args_json.size() > kMaxNativeArgsBytes) return "invalid_arguments";
  base::Result<base::Json> args = base::ParseJson(call.args_json);
  if (!args.ok() || !args->is_object()) return "invalid_arguments";
  return "";
}

NativeOutcome RunNativeCommand(const NativeCall& call) {
  // One line per command run, so a test can count what reached a command.
  std::string line = "velmar-desktop: native command " + call.command + "\n";
  // One unbuffered write per line; its result is ignored, so a closed standard error does not stop
  // the command.
  ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
  (void)rc;
  return RunUpdateCommand(call);
}

std::string NativeReply(long long id, const NativeOutcome& outcome) {
  base::OrderedJson reply;
  reply["id"] = id;
  if (outcome.ok) {
    // On success the text is itself JSON and is embedded as a value, not as a string; text that
    // does not parse becomes null, so the page's promise still resolves.
    base::Result<base::OrderedJson> result = base::ParseOrderedJson(outcome.text);
    reply["result"] = result.ok() ? *result : base::OrderedJson(nullptr);
  } else {
    reply["error"] = outcome.text;
  }
  return base::Dump(reply);
}

}  // namespace velmar::desktop
