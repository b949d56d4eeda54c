#include "clirunner/request_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"

namespace velmar::clirunner::detail {

namespace {

base::Result<std::string> ReadOptionalGuardFile(const std::string& path) {
  base::Result<std::string> body = base::ReadFile(path);
  if (!body.ok()) return base::Error::Wrap("read " + path, body.error());
  return body;
}

// A new private temporary file "<prefix>XXXXXX<suffix>" holding content.
base::Result<std::string> WriteGuardedTempFile(const std::string& prefix, const std::string& suffix,
                                               const std::string& content) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::ErrnoError("write", path, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::ErrnoError("close", path, err);
  }
  return path;
}

}  // namespace

GuardTempFiles::~GuardTempFiles() {
  for (const std::string& p : paths_) ::unlink(p.c_str());
}

base::Result<GuardedCLIRequest> GuardCLIRequest(const base::Context& ctx, const egressguard::EgressGuard& guard,
                                                const CLIRequestGuardInput& in, GuardTempFiles& temp_files) {
  std::map<std::string, std::string> fields;
  fields["stdin"] = in.stdin_body;
  fields["system_prompt"] = in.system_prompt;
  fields["brain_context"] = in.brain_context;
  fields["handoff"] = in.handoff_text;
  std::string env_keys;  // names only, never the values
  for (const auto& [key, value] : in.mcp_server_env) {
    if (!env_keys.empty()) env_keys += ',';
    env_keys += key;
  }
  fields["mcp_server_env_keys"] = env_keys;
  std::string instructions, mcp_config;
  if (!in.instructions_file.empty()) {
    instructions = VELMAR_TRY(ReadOptionalGuardFile(in.instructions_file));
    fields["instructions_file"] = instructions;
  }
  if (!in.mcp_config_file.empty()) {
    mcp_config = VELMAR_TRY(ReadOptionalGuardFile(in.mcp_config_file));
    fields["mcp_config_file"] = mcp_config;
  }
  egressguard::EgressTextBundle bundle;
  bundle.fields = std::move(fields);
  egressguard::EgressMeta meta;
  meta.destination.provider = in.driver_name;
  meta.destination.destination_class = std::string(egressguard::kDestinationExternal);
  meta.source = "cli-runner";
  meta.agent_id = in.agent_id;
  egressguard::CheckedTextBundle checked = VELMAR_TRY(guard.CheckTextBundle(ctx, bundle, meta));
  if (in.report) in.report(meta, checked.report);
  if (checked.report.Blocked()) return base::Error::Of(egressguard::kErrEgressBlocked);

  auto masked = [&](const char* key, const std::string& fallback) {
    if (!checked.bundle.fields) return fallback;
    auto it = checked.bundle.fields->find(key);
    return it == checked.bundle.fields->end() ? fallback : it->second;
  };
  GuardedCLIRequest out;
  out.stdin_body = masked("stdin", in.stdin_body);
  out.system_prompt = masked("system_prompt", in.system_prompt);
  out.instructions_file = in.instructions_file;
  out.mcp_config_file = in.mcp_config_file;
  if (!in.instructions_file.empty()) {
    const std::string now = masked("instructions_file", instructions);
    if (now != instructions) {
      out.instructions_file = VELMAR_TRY(WriteGuardedTempFile("velmar-egress-instructions-", ".md", now));
      temp_files.Add(out.instructions_file);
    }
  }
  if (!in.mcp_config_file.empty()) {
    const std::string now = masked("mcp_config_file", mcp_config);
    if (now != mcp_config) {
      out.mcp_config_file = VELMAR_TRY(WriteGuardedTempFile("velmar-egress-mcp-", ".json", now));
      temp_files.Add(out.mcp_config_file);
    }
  }
  return out;
}

}  // namespace velmar::clirunner::detail
