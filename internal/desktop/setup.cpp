/*
 * Gets the shell from its environment to a daemon address and token. RunSetup takes the instance
 * lock before it looks at anything else, so a second instance leaves without touching a daemon. It
 * then derives the folders from the executable's path, hands them to AttachOrStart, and stores the
 * address and token in the runtime as its last step. Quiet exits are successful results with
 * exit_quietly set, and the runtime is not set for them.
 */
#include "desktop/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/utf8.h"

namespace velmar::desktop {

namespace {

// Works on the text alone: "/opt/app/velmar" gives "/opt/app", "/velmar" gives "/", and a bare
// "velmar" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SomethingAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string HomeFolder(const char* home_env) {
  if (home_env == nullptr || *home_env == '\0' || !base::ValidUTF8(home_env)) return "/tmp";
  return home_env;
}

std::optional<std::string> RunningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length has to come from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<SetupResult> RunSetup(SetupOptions opts, DaemonRuntime& runtime) {
  SetupResult result;
  result.home = HomeFolder(opts.home_env);

  result.lock = TakeInstanceLock(result.home);
  if (result.lock.outcome == LockOutcome::kHeldElsewhere) {
    result.exit_quietly = true;
    return result;
  }

  if (!opts.executable) return base::Error::New("resource_dir unavailable");
  const std::string exe_dir = FolderOf(*opts.executable);
  const std::string resource_dir = exe_dir + "/" + opts.resource_dir_name;
  // An empty name is checked on its own, because the path would then be the executable's folder
  // itself and pass as a folder.
  if (opts.resource_dir_name.empty() || !IsFolder(resource_dir)) return base::Error::New("resource_dir unavailable");

  AttachOptions& attach = opts.attach;
  attach.home = result.home;
  attach.web_dir = base::ToValidUTF8(resource_dir + "/_up_/dist");
  const std::string weftmap = exe_dir + "/velmar-weftmap";
  if (SomethingAt(weftmap)) attach.weftmap = weftmap;
  attach.daemon_candidates = {exe_dir + "/" + std::string(kDaemonExeName)};
  if (!opts.dev_daemon_path.empty()) attach.daemon_candidates.push_back(opts.dev_daemon_path);
  attach.daemon_exe_names = {std::string(kDaemonExeName), std::string(kDevDaemonExeName)};

  AttachResult daemon = VELMAR_TRY(AttachOrStart(attach));
  if (daemon.exit_quietly) {
    result.exit_quietly = true;
    return result;
  }
  std::optional<SocketAddress> parsed = ParseSocketAddress(daemon.addr);
  if (!parsed) return base::Error::New("invalid backend URL");
  result.page_url = "http://" + daemon.addr + "/";
  std::string token = ReadLocalToken(result.home, daemon.state);
  VELMAR_RETURN_IF_ERROR(runtime.Set(daemon.addr, std::move(token)));
  return result;
}

}  // namespace velmar::desktop
