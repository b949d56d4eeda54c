/*
 * Turns a host command into a "docker run" command and clears the container away if the context
 * ends first. WrapCommandForDocker checks the folders, filters the environment, maps host paths to
 * container paths and returns the command with the container's name. That name goes to
 * StartDockerCancelCleanup, whose watcher thread sleeps until the context ends or the returned
 * function reports a normal finish. Clean-up commands are built by the same DockerCLICommand as
 * the run, so both choose the docker endpoint by the same rule.
 */
#include "clirunner/docker_execution.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "base/process.h"
#include "base/utf8.h"

extern char** environ;

namespace velmar::clirunner {
namespace {

constexpr std::string_view kDefaultDockerImage = "velmar-worker:latest";
constexpr std::string_view kDefaultContainerWorkDir = "/workspace";
// Each clean-up command is bounded so a hung docker client cannot hold a
// turn forever; a stop waits 3 s for the container before killing it.
constexpr auto kDockerCleanupTimeout = std::chrono::seconds(30);

std::atomic<uint64_t> docker_container_seq{0};

std::string DockerTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Redundant separators and dot segments removed, no trailing '/'.
std::string DockerCleanPath(const std::string& p) {
  // Works on the text alone, without looking at the disk or resolving symlinks: "/a/./b/../c/"
  // becomes "/a/c", and an empty path becomes ".".
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string DockerHomeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// Best effort: the result is dropped, since "--rm" may already have removed the container. A fresh
// Context is used because the run's own has ended by now.
void RunDockerCleanupCommand(const std::vector<std::string>& args) {
  const Command cmd = DockerCLICommand(args);
  base::ProcessOptions p;
  p.argv = cmd.argv;
  p.env = cmd.env;
  p.stdin_mode = base::StdioMode::kNull;
  (void)base::Run(base::Context(), p,
                  base::RunLimits{.timeout = kDockerCleanupTimeout, .stdout_cap = 4096, .stderr_cap = 4096});
}

struct DockerWatchState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool ended = false;
};

// Owns the watcher; whoever drops the last reference without calling the
// clean-up still ends and joins it.
struct DockerWatch {
  std::shared_ptr<DockerWatchState> state = std::make_shared<DockerWatchState>();
  base::CancelRegistration registration;
  std::thread watcher;
  std::atomic<bool> cleaned{false};

  // Only the first call acts. If the context has ended, stop is deliberately not set: the watcher
  // could wake before the cancel callback has set ended, and would skip the clean-up. The join
  // then waits for both docker commands, each limited to 30 s.
  void Finish(const base::Context& ctx) {
    if (cleaned.exchange(true)) return;
    if (!ctx.Done()) {
      std::lock_guard<std::mutex> l(state->mu);
      state->stop = true;
      state->cv.notify_all();
    }
    if (watcher.joinable()) watcher.join();
  }
  // The lock is released before the join because the watcher needs it to wake. Destroying a thread
  // that is still joinable would terminate the process.
  ~DockerWatch() {
    {
      std::lock_guard<std::mutex> l(state->mu);
      state->stop = true;
      state->cv.notify_all();
    }
    if (watcher.joinable()) watcher.join();
  }
};

}  // namespace

// Matches whole path components at the start of the argument: with "/src/app" mapped to
// "/workspace", "/src/app/a.c" becomes "/workspace/a.c", while "/src/app2" and "--dir=/src/app"
// stay as they are.
std::string RewriteDockerPathArg(const std::string& arg, const std::string& host_dir,
                                 const std::string& container_dir) {
  std::string host = DockerCleanPath(host_dir);
  while (!host.empty() && host.back() == '/') host.pop_back();
  std::string container = container_dir;
  while (container.size() > 1 && container.back() == '/') container.pop_back();
  // A host folder of "/" was stripped to nothing above; no argument is rewritten then.
  if (host.empty()) return arg;
  if (arg == host) return container;
  if (arg.size() > host.size() && arg.compare(0, host.size(), host) == 0 && arg[host.size()] == '/') {
    return container + "/" + arg.substr(host.size() + 1);
  }
  return arg;
}

// Later sources win: allowed names from the command, then config.env, which is not filtered by the
// allowlist, then NO_COLOR=1 if still absent. The map leaves one entry per name, in sorted order.
std::vector<std::string> DockerContainerEnv(const std::optional<std::vector<std::string>>& command_env,
                                            const DockerExecutionConfig& config) {
  std::vector<std::string> allowed;
  for (const std::string& name : config.env_allowlist) {
    std::string n = DockerTrim(name);
    if (!n.empty()) allowed.push_back(std::move(n));
  }
  if (allowed.empty()) allowed = {"LANG", "LC_ALL", "NO_COLOR"};
  std::map<std::string, std::string> out;
  if (command_env) {
    for (const std::string& entry : *command_env) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      for (const std::string& a : allowed) {
        if (a == name) out[name] = entry.substr(eq + 1);
      }
    }
  }
  for (const auto& [key, value] : config.env) {
    std::string k = DockerTrim(key);
    if (!k.empty()) out[k] = value;
  }
  out.try_emplace("NO_COLOR", "1");
  std::vector<std::string> entries;
  entries.reserve(out.size());
  for (const auto& [k, v] : out) entries.push_back(k + "=" + v);
  return entries;
}

std::string DefaultColimaDockerSocket() {
  std::string home = DockerTrim(DockerHomeFolder());
  if (home.empty()) return "";
  const std::string path = home + "/.colima/default/docker.sock";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return path;
}

// A DOCKER_HOST that is set and not empty wins. Otherwise an existing Colima socket is used, and
// without one env stays unset.
Command DockerCLICommand(const std::vector<std::string>& args) {
  Command cmd;
  cmd.argv.push_back("docker");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  const char* docker_host = std::getenv("DOCKER_HOST");
  if (docker_host == nullptr || *docker_host == '\0') {
    if (std::string socket = DefaultColimaDockerSocket(); !socket.empty()) {
      std::vector<std::string> env;
      // A command's env stands for the whole environment, so everything is copied; an empty
      // DOCKER_HOST entry is left out to avoid a duplicate.
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::string_view(*e).rfind("DOCKER_HOST=", 0) != 0) env.emplace_back(*e);
      }
      env.push_back("DOCKER_HOST=unix://" + socket);
      cmd.env = std::move(env);
    }
  }
  return cmd;
}

base::Result<DockerWrappedCommand> WrapCommandForDocker(const Command& host, const DockerExecutionConfig& config) {
  if (host.argv.empty()) return base::Error::New("command has no argv");
  std::string host_dir = DockerTrim(config.host_work_dir);
  if (host_dir.empty()) host_dir = DockerTrim(host.dir);
  if (host_dir.empty()) return base::Error::New("docker mode requires HostWorkDir or command Dir");
  // Cleaned here so that the mount and the path rewriting below use the same form.
  host_dir = DockerCleanPath(host_dir);
  std::string container_dir = DockerTrim(config.container_work_dir);
  if (container_dir.empty()) container_dir = std::string(kDefaultContainerWorkDir);
  // docker splits "-v a:b" at every ':'; such a folder would mount the wrong place.
  if (host_dir.find(':') != std::string::npos) {
    return base::Error::New("docker mode: host folder " + base::Quote(host_dir) + " contains \":\"");
  }
  if (container_dir.find(':') != std::string::npos) {
    return base::Error::New("docker mode: container folder " + base::Quote(container_dir) + " contains \":\"");
  }
  std::string name = DockerTrim(config.container_name);
  if (name.empty()) name = fmt::format("velmar-worker-{}", docker_container_seq.fetch_add(1) + 1);
  std::string image = DockerTrim(config.image);
  if (image.empty()) image = std::string(kDefaultDockerImage);

  // "-i" keeps standard input open, so the stdin_data passed on below can reach the program in the
  // container.
  std::vector<std::string> args = {"run", "--rm", "-i", "--name", name, "-v", host_dir + ":" + container_dir,
                                   "-w", container_dir};
  if (std::string network = DockerTrim(config.network); !network.empty()) {
    args.push_back("--network");
    args.push_back(network);
  }
  for (const std::string& entry : DockerContainerEnv(host.env, config)) {
    args.push_back("-e");
    args.push_back(entry);
  }
  // Docker reads what follows the image as the container's command, so every option must come
  // before it.
  args.push_back(image);
  for (const std::string& a : host.argv) args.push_back(RewriteDockerPathArg(a, host_dir, container_dir));

  DockerWrappedCommand out;
  out.command = DockerCLICommand(args);
  out.command.stdin_data = host.stdin_data;
  out.container_name = name;
  return out;
}

std::function<void()> StartDockerCancelCleanup(const base::Context& ctx, const std::string& container_name) {
  if (DockerTrim(container_name).empty()) return [] {};
  auto watch = std::make_shared<DockerWatch>();
  std::shared_ptr<DockerWatchState> state = watch->state;
  // The thread holds the state but not the watch; otherwise the watch could never be released by
  // its owners while the thread waits.
  watch->watcher = std::thread([state, name = container_name] {
    bool ended;
    {
      std::unique_lock<std::mutex> l(state->mu);
      state->cv.wait(l, [&] { return state->stop || state->ended; });
      ended = state->ended;
    }
    if (!ended) return;
    RunDockerCleanupCommand({"stop", "--time", "3", name});
    RunDockerCleanupCommand({"rm", "-f", name});
  });
  // The callback only sets a flag and notifies, so whoever cancels the context is not held up by
  // docker commands.
  watch->registration = ctx.OnCancel([state] {
    std::lock_guard<std::mutex> l(state->mu);
    state->ended = true;
    state->cv.notify_all();
  });
  return [watch, ctx] { watch->Finish(ctx); };
}

}  // namespace velmar::clirunner
