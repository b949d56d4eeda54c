/*
 * Runs NormalizeConfig over a table of flag sets and made-up environments and compares the result
 * field by field. The lookup is injected, so the real process environment has no influence on the
 * outcome.
 */
#include "velmarmcp/config.h"

#include <map>

#include <gtest/gtest.h>

namespace velmar::velmarmcp {
namespace {

// The closure owns the map, so the lookup stays valid after the caller's argument is gone. A name
// that is not in the map answers nullopt, as an unset variable does.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ControlConfig, FlagsThenEnvironmentThenDefaults) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    Config flags;
    std::map<std::string, std::string> env;
    Config want;
  };
  // Config is an aggregate filled by declaration order, so a field inserted in its middle would
  // shift these values; run_token_file comes last and stays empty here.
  const Config defaults{"", "", "", "danger-full", 0, 1, std::chrono::seconds(2), 20};
  // The cap of -1 shows that only 0 triggers a default: a negative number passes through
  // unchanged.
  const std::map<std::string, std::string> full_env = {
      {"VELMAR_API_URL", "http://127.0.0.1:9"},     {"VELMAR_AGENT_ID", "env-agent"},
      {"VELMAR_WORKSPACE", "/env/w"},                {"VELMAR_PERMISSION_MODE", "readonly"},
      {"VELMAR_MCP_DEPTH", "1"},                     {"VELMAR_MCP_MAX_DISPATCH_DEPTH", "3"},
      {"VELMAR_MCP_DISPATCH_COOLDOWN_MS", "250"},    {"VELMAR_MCP_DISPATCH_DAILY_CAP", "-1"},
  };
  // Flags that name just the four texts leave the numbers at 0, so those still come from the
  // environment. Among the bad integers, " 2" fails because from_chars skips no blanks, and the
  // twenty-digit cap because it is out of range; both then fall to the defaults.
  const Case cases[] = {
      {"nothing set", {}, {}, defaults},
      {"environment fills every field",
       {},
       full_env,
       {"http://127.0.0.1:9", "env-agent", "/env/w", "readonly", 1, 3, milliseconds(250), -1}},
      {"flags win over the environment",
       {"http://flag", "flag-agent", "/flag/w", "workspace-write"},
       full_env,
       {"http://flag", "flag-agent", "/flag/w", "workspace-write", 1, 3, milliseconds(250), -1}},
      {"texts that are not integers count as 0",
       {},
       {{"VELMAR_MCP_DEPTH", " 2"}, {"VELMAR_MCP_MAX_DISPATCH_DEPTH", "two"},
        {"VELMAR_MCP_DISPATCH_COOLDOWN_MS", "1.5"}, {"VELMAR_MCP_DISPATCH_DAILY_CAP", "99999999999999999999"}},
       defaults},
      {"signs as Go reads them",
       {},
       {{"VELMAR_MCP_DEPTH", "+2"}, {"VELMAR_MCP_MAX_DISPATCH_DEPTH", "+-2"}, {"VELMAR_MCP_DISPATCH_DAILY_CAP", "-0"}},
       {"", "", "", "danger-full", 2, 1, std::chrono::seconds(2), 20}},
      {"a cooldown of 0 or below falls back to 2 s",
       {},
       {{"VELMAR_MCP_DISPATCH_COOLDOWN_MS", "-5"}},
       defaults},
      {"an unknown mode is kept for the calls to refuse",
       {"", "", "", "root"},
       {{"VELMAR_PERMISSION_MODE", "readonly"}},
       {"", "", "", "root", 0, 1, std::chrono::seconds(2), 20}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the loop shares the same EXPECT lines.
    SCOPED_TRACE(c.name);
    const Config got = NormalizeConfig(c.flags, FakeEnv(c.env));
    EXPECT_EQ(got.api_url, c.want.api_url);
    EXPECT_EQ(got.agent_id, c.want.agent_id);
    EXPECT_EQ(got.workspace, c.want.workspace);
    EXPECT_EQ(got.permission_mode, c.want.permission_mode);
    EXPECT_EQ(got.dispatch_depth, c.want.dispatch_depth);
    EXPECT_EQ(got.max_dispatch_depth, c.want.max_dispatch_depth);
    EXPECT_EQ(got.dispatch_cooldown, c.want.dispatch_cooldown);
    EXPECT_EQ(got.dispatch_daily_cap, c.want.dispatch_daily_cap);
  }
}

}  // namespace
}  // namespace velmar::velmarmcp
