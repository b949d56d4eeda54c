/*
 * Completes a Config one field at a time: a value that is already set stays, an empty or zero one
 * is looked up through env, and some fields that are still unset then get a fixed default. Zero
 * doubles as "unset", so an explicit 0 cannot be told from a missing flag.
 */
#include "velmarmcp/config.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace velmar::velmarmcp {

namespace {

// A decimal integer with an optional sign, nothing around it; anything else
// (also a number out of range) counts as 0.
int64_t EnvInteger(const EnvLookup& env, const char* name) {
  const std::string text = env(name).value_or("");
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;  // from_chars takes "-" alone
  // After a skipped "+", a "-" has to be refused here because from_chars would accept it: "+-2"
  // would read as -2 instead of 0.
  if (begin == end || (begin != text.data() && *begin == '-')) return 0;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars stops at the first character it cannot use, so "1.5" yields 1 with ptr at the dot;
  // comparing ptr with end turns that into 0.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

std::string EnvText(const EnvLookup& env, const char* name) { return env(name).value_or(""); }

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Config NormalizeConfig(Config c, const EnvLookup& env) {
  if (c.api_url.empty()) c.api_url = EnvText(env, "VELMAR_API_URL");
  if (c.agent_id.empty()) c.agent_id = EnvText(env, "VELMAR_AGENT_ID");
  if (c.workspace.empty()) c.workspace = EnvText(env, "VELMAR_WORKSPACE");
  if (c.permission_mode.empty()) c.permission_mode = EnvText(env, "VELMAR_PERMISSION_MODE");
  if (c.permission_mode.empty()) c.permission_mode = "danger-full";
  if (c.run_token_file.empty()) c.run_token_file = EnvText(env, "VELMAR_MCP_RUN_TOKEN_FILE");
  if (c.dispatch_depth == 0) c.dispatch_depth = EnvInteger(env, "VELMAR_MCP_DEPTH");
  if (c.max_dispatch_depth == 0) c.max_dispatch_depth = EnvInteger(env, "VELMAR_MCP_MAX_DISPATCH_DEPTH");
  if (c.max_dispatch_depth == 0) c.max_dispatch_depth = 1;
  if (c.dispatch_cooldown.count() == 0) {
    const int64_t ms = EnvInteger(env, "VELMAR_MCP_DISPATCH_COOLDOWN_MS");
    // Saturated rather than wrapped: a huge value means "practically never".
    constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
    // The cap of 9223372036854 ms is the most that still fits in 64-bit nanoseconds. A value of -5
    // is skipped, which leaves zero for the default below.
    if (ms > 0) c.dispatch_cooldown = std::chrono::milliseconds(ms < kMaxMillis ? ms : kMaxMillis);
  }
  if (c.dispatch_cooldown.count() == 0) c.dispatch_cooldown = std::chrono::seconds(2);
  if (c.dispatch_daily_cap == 0) c.dispatch_daily_cap = EnvInteger(env, "VELMAR_MCP_DISPATCH_DAILY_CAP");
  if (c.dispatch_daily_cap == 0) c.dispatch_daily_cap = 20;
  return c;
}

}  // namespace velmar::velmarmcp
