#include "desktop/main_window.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar::desktop {
namespace {

TEST(MainWindowScripts, NavigateScriptForEachPath) {
  EXPECT_EQ(NavigateScript(MainPath::kAgents),
            "window.history.pushState({}, '', '/a'); window.dispatchEvent(new PopStateEvent('popstate'));");
  EXPECT_EQ(NavigateScript(MainPath::kSettings),
            "window.history.pushState({}, '', '/settings'); window.dispatchEvent(new PopStateEvent('popstate'));");
}

TEST(MainWindowScripts, LiteralsCannotBreakOutOfTheScript) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {"</script>", "\"</script>\""},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "\"x\\u2028y\\u2029z\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"벨마르", "\"벨마르\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsStringLiteral(c.in), c.want) << c.in;
}

TEST(MainWindowScripts, TokenScriptInstallsOnlyOnTheDaemonOrigin) {
  std::string script = TokenScript("/* web */", "http://127.0.0.1:8080", "t\"ok\xE2\x80\xA8");
  EXPECT_EQ(script,
            "/* web */\nif (location.origin === \"http://127.0.0.1:8080\") "
            "window.__velmarInstallToken(\"t\\\"ok\\u2028\");\n");
}

TEST(MainWindowScripts, BridgeScriptsCarryTheOriginTest) {
  for (const std::string& script : {BridgePageScript("http://127.0.0.1:8080"), BridgeRelayScript("http://127.0.0.1:8080")}) {
    EXPECT_NE(script.find("window.top !== window || location.origin !== \"http://127.0.0.1:8080\""), std::string::npos);
    EXPECT_EQ(script.find("__VELMAR_ORIGIN__"), std::string::npos);
  }
}

TEST(MainWindowPolicy, OriginsAndSchemes) {
  struct Case {
    std::string url;
    std::string origin;
    bool external;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080", true},
      {"HTTP://LocalHost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1", true},
      {"https://example.invalid:443/x", "https://example.invalid", true},
      {"http://127.0.0.1:8080@evil.example/", "http://evil.example", true},
      {"http://[::1]:8080/", "http://[::1]:8080", true},
      {"http://[::1]/", "http://[::1]", true},
      {"mailto:a@b.example", "", true},
      {"file:///etc/passwd", "", false},
      {"javascript:alert(1)", "", false},
      {"foo:bar", "", false},
      {"about:blank", "", false},
      {"data:text/html,x", "", false},
      {"", "", false},
      {"http:", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlOrigin(c.url), c.origin) << c.url;
    EXPECT_EQ(OpensExternally(c.url), c.external) << c.url;
  }
}

TEST(MainWindowPolicy, NavigationDecidedAtTheRequest) {
  const std::string origin = "http://127.0.0.1:8080";
  using V = NavigationVerdict;
  struct Case {
    std::string uri;
    bool new_window;
    NavigationVerdict want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/settings", false, V::kLoad},
      {"HTTP://127.0.0.1:8080/a", false, V::kLoad},
      // Another origin is never fetched here, whichever part differs.
      {"http://127.0.0.1:8081/", false, V::kOpenExternally},
      {"http://localhost:8080/", false, V::kOpenExternally},
      {"https://127.0.0.1:8080/", false, V::kOpenExternally},
      {"http://127.0.0.1:8080@evil.example/", false, V::kOpenExternally},
      {"https://example.invalid/x?y#z", false, V::kOpenExternally},
      {"mailto:a@b.example", false, V::kOpenExternally},
      {"about:srcdoc", false, V::kLoad},
      {"about:blank", false, V::kLoad},
      {"data:text/html,x", false, V::kLoad},
      {"blob:http://127.0.0.1:8080/5f0c", false, V::kLoad},
      {"file:///etc/passwd", false, V::kRefuse},
      {"javascript:void(0)", false, V::kRefuse},
      {"foo:bar", false, V::kRefuse},
      {"", false, V::kRefuse},
      // New windows never open here: another origin leaves, ours goes nowhere.
      {"http://localhost:8080/blank", true, V::kOpenExternally},
      {"https://example.invalid/", true, V::kOpenExternally},
      {"http://127.0.0.1:8080/a", true, V::kRefuse},
      {"about:blank", true, V::kRefuse},
      {"file:///etc/passwd", true, V::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideNavigation(c.uri, origin, c.new_window), c.want) << c.uri << (c.new_window ? " (new window)" : "");
  }
}

TEST(MainWindowBridge, ParseCall) {
  NativeCall call;
  ASSERT_TRUE(ParseNativeCall("7\nvelmar_fetch_update\n{\"a\":\"x\\ny\"}", call));
  EXPECT_EQ(call.id, 7);
  EXPECT_EQ(call.command, "velmar_fetch_update");
  EXPECT_EQ(call.args_json, "{\"a\":\"x\\ny\"}");
  for (const char* bad : {"", "7", "7\nx", "x\ncmd\n{}", "0\ncmd\n{}", "-1\ncmd\n{}", "1234567890123456\ncmd\n{}",
                          "\ncmd\n{}", "7x\ncmd\n{}"}) {
    EXPECT_FALSE(ParseNativeCall(bad, call)) << bad;
  }
}

TEST(MainWindowBridge, CheckByLabelUriAndCommand) {
  const std::string addr = "127.0.0.1:8080";
  const std::string page = "http://127.0.0.1:8080/settings";
  struct Case {
    std::string label;
    std::string uri;
    std::string addr;
    std::string command;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"main", page, addr, "velmar_fetch_update", "{\"channel\":\"stable\"}", ""},
      {"main", page, addr, "velmar_install_update", "{\"onEvent\":{\"__velmarChannel\":1}}", ""},
      {"main", "http://127.0.0.1:8080", addr, "velmar_fetch_update", "{}", ""},
      {"other", page, addr, "velmar_fetch_update", "{}", "command_not_allowed"},
      {"", page, addr, "velmar_fetch_update", "{}", "command_not_allowed"},
      {"main", "http://127.0.0.1:8081/", addr, "velmar_fetch_update", "{}", "command_not_allowed"},
      {"main", "http://localhost:8080/", addr, "velmar_fetch_update", "{}", "command_not_allowed"},
      {"main", "https://127.0.0.1:8080/", addr, "velmar_fetch_update", "{}", "command_not_allowed"},
      {"main", "http://127.0.0.1:8080@evil.example/", addr, "velmar_fetch_update", "{}", "command_not_allowed"},
      {"main", "", addr, "velmar_fetch_update", "{}", "command_not_allowed"},
      {"main", "http://[::1]:8080/", "[::1]:8080", "velmar_fetch_update", "{}", "command_not_allowed"},
      {"main", page, addr, "velmar_shell_execute", "{}", "command_not_allowed"},
      {"main", page, addr, "plugin:shell|execute", "{}", "command_not_allowed"},
      {"main", page, addr, "VELMAR_FETCH_UPDATE", "{}", "command_not_allowed"},
      {"main", page, addr, "velmar_fetch_update", "[]", "invalid_arguments"},
      {"main", page, addr, "velmar_fetch_update", "\"stable\"", "invalid_arguments"},
      {"main", page, addr, "velmar_fetch_update", "{", "invalid_arguments"},
      {"main", page, addr, "velmar_fetch_update", "", "invalid_arguments"},
      {"main", page, addr, "velmar_fetch_update", "{\"a\":\"" + std::string(kMaxNativeArgsBytes, 'x') + "\"}",
       "invalid_arguments"},
      // A refused command is refused before its arguments are looked at.
      {"main", page, addr, "velmar_shell_execute", "[]", "command_not_allowed"},
  };
  for (const Case& c : cases) {
    NativeCall call{1, c.command, c.args};
    EXPECT_EQ(CheckNativeCall(c.label, c.uri, c.addr, call), c.want)
        << c.label << " " << c.uri << " " << c.addr << " " << c.command << " " << c.args.substr(0, 40);
  }
}

TEST(MainWindowBridge, ReplyText) {
  EXPECT_EQ(NativeReply(3, NativeOutcome{false, "updater_unconfigured"}), R"({"id":3,"error":"updater_unconfigured"})");
  EXPECT_EQ(NativeReply(4, NativeOutcome{true, R"({"version":"0.2.0"})"}), R"({"id":4,"result":{"version":"0.2.0"}})");
  EXPECT_EQ(NativeReply(5, NativeOutcome{true, "null"}), R"({"id":5,"result":null})");
}

}  // namespace
}  // namespace velmar::desktop
