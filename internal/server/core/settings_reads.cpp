/*
 * Answers questions whose inputs may change while the daemon runs: which workspace id to use, and
 * what the settings file says now. Nothing is cached, so an edit to the file takes effect at the
 * next call, at the price of a load each time.
 */
#include "server/core/settings_reads.h"

#include <unistd.h>

#include <climits>

#include "settings/settings.h"

namespace velmar::server {

namespace {

std::string CurrentFolder() {
  char buf[PATH_MAX];
  // A failing getcwd, for example in a deleted folder, yields an empty string, which WorkspaceIDOf
  // then passes on.
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return "";
}

}  // namespace

std::string WorkspaceIDOf(const std::string& configured, const std::string& resolved) {
  if (!configured.empty()) return configured;
  if (!resolved.empty()) return resolved;
  return CurrentFolder();
}

bool AutoBrainExtractionEnabled(const std::string& settings_path) {
  if (settings_path.empty()) return false;
  base::Result<settings::Settings> s = settings::Load(settings_path);
  // The ok() test must come first, since a failed result holds no settings to read.
  return s.ok() && s->auto_brain_extraction;
}

bool AutoSelfImprovementEnabled(const std::string& settings_path) {
  if (settings_path.empty()) return false;
  base::Result<settings::Settings> s = settings::Load(settings_path);
  return s.ok() && s->auto_self_improvement;
}

std::string LoadEgressPolicyMode(const std::string& settings_path) {
  if (settings_path.empty()) return "balanced";
  base::Result<settings::Settings> s = settings::Load(settings_path);
  if (!s.ok()) return "balanced";
  return settings::NormalizeEgressPolicyMode(s->egress_policy_mode);
}

}  // namespace velmar::server
