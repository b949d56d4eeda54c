// The update commands' GTK side: the page's channel for install events and
// the restart, an execv of the new program from the main thread.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include <glib.h>

#include "desktop/updater.h"
#include "gtk_glue.h"

namespace velmar::desktop_gtk {

// updater_settings.cpp in the shipping program, updater_testhooks.cpp in
// the test-hooks build.
desktop::UpdaterConfig UpdaterSettings();

namespace {

struct RestartRequest {
  std::string executable;
  std::promise<base::Error> done;
};

// Main thread: replaces the process; returns only when execv failed. The
// instance lock is close-on-exec, so the new program takes it again.
// The page gets the install's last events first.
gboolean ExecNewProgram(gpointer data) {
  auto* request = static_cast<RestartRequest*>(data);
  FlushPageThen([request] {
    char* argv[] = {request->executable.data(), nullptr};
    ::execv(request->executable.c_str(), argv);
    request->done.set_value(base::Error::New(std::strerror(errno)));
  });
  return G_SOURCE_REMOVE;
}

base::Error RestartFromMainThread(const std::string& executable) {
  RestartRequest request;
  request.executable = executable;
  std::future<base::Error> result = request.done.get_future();
  g_main_context_invoke(nullptr, ExecNewProgram, &request);
  return result.get();
}

}  // namespace

void RegisterUpdateCommands(const desktop::DaemonRuntime& runtime, desktop::PendingUpdate& pending) {
  desktop::UpdateCommandEnv env;
  env.config = UpdaterSettings();
  env.runtime = &runtime;
  env.pending = &pending;
  env.send = [](long long channel, const std::string& message) { PostChannelMessage(channel, message); };
  env.restart = RestartFromMainThread;
  desktop::SetUpdateCommandEnv(std::move(env));
}

}  // namespace velmar::desktop_gtk
