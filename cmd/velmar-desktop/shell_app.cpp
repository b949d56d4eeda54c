// The shell's run: GTK start, the setup on the main thread, exit requests
// from SIGINT, SIGTERM and SIGHUP, the event loop.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "desktop/app_config.h"
#include "desktop/app_state.h"
#include "desktop/setup.h"
#include "desktop/tray.h"
#include "gtk_glue.h"

namespace velmar::desktop_gtk {

void SetDefaultIcon();  // dialog_window.cpp

namespace {

constexpr int kSetupFailed = 101;

desktop::QuitAllowedFlag g_quit_allowed;
desktop::DaemonRuntime g_daemon_runtime;
desktop::PendingUpdate g_pending_update;
std::atomic<bool> g_loop_running{false};

void HandleExitRequest();

// Asks the loop to end the application (status 0); from any thread. The
// request comes back as an exit request, which the set flag lets through.
void ExitApp() {
  if (!g_loop_running.load(std::memory_order_acquire)) ::_exit(0);
  g_idle_add(
      [](gpointer) -> gboolean {
        HandleExitRequest();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// An exit request (main thread): let it through, end at once without a
// daemon, or hand it to the quit flow.
void HandleExitRequest() {
  desktop::ExitDecision d = desktop::DecideExitRequest(g_quit_allowed, desktop::HomeFolder(std::getenv("HOME")));
  switch (d.action) {
    case desktop::ExitAction::kProceed:
      gtk_main_quit();
      break;
    case desktop::ExitAction::kExitNow:
      ExitApp();
      break;
    case desktop::ExitAction::kQuitFlow:
      desktop::SpawnQuitFlow(QuitFlowDeps(), d.addr, d.token);
      break;
  }
}

gboolean OnExitSignal(gpointer) {
  HandleExitRequest();
  return G_SOURCE_CONTINUE;
}

}  // namespace

desktop::QuitFlowDeps QuitFlowDeps() {
  desktop::QuitFlowDeps deps;
  // The running program even after an update replaced its file.
  deps.dialog = [](const desktop::DialogSpec& spec) { return desktop::RunDialogChild("/proc/self/exe", spec); };
  deps.flag = &g_quit_allowed;
  deps.exit_app = ExitApp;
  return deps;
}

void PrintLine(const char* text) {
  std::string line = "velmar-desktop: ";
  line.append(text).append("\n");
  ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
  (void)rc;
}

int RunShell(const char* argv0) {
  int one = 1;
  char* args[] = {const_cast<char*>(argv0), nullptr};
  char** argv = args;
  GError* error = nullptr;
  g_set_prgname("velmar-desktop");
  if (!gtk_init_with_args(&one, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string text =
        std::string("error while building velmar desktop app: ") + (error ? error->message : "cannot open display");
    if (error) g_error_free(error);
    PrintLine(text.c_str());
    return kSetupFailed;
  }
  const desktop::AppConfig& config = desktop::Config();
  g_set_application_name(std::string(config.product_name).c_str());
  SetDefaultIcon();

  desktop::SetupOptions opts;
  opts.home_env = std::getenv("HOME");
  opts.executable = desktop::RunningExecutable();
  opts.resource_dir_name = std::string(config.resource_dir_name);
  opts.dev_daemon_path = std::string(config.dev_daemon_path);
  opts.attach.product_version = std::string(config.version);
  opts.attach.log = [](std::string_view line) {
    ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
    (void)rc;
  };
  const std::string self = opts.executable.value_or("/proc/self/exe");
  opts.attach.dialog = [self](const desktop::DialogSpec& spec) { return desktop::RunDialogProcess(self, spec); };

  base::Result<desktop::SetupResult> setup = desktop::RunSetup(std::move(opts), g_daemon_runtime);
  if (!setup.ok()) {
    PrintLine(setup.error().Message().c_str());
    return kSetupFailed;
  }
  if (setup->exit_quietly) return 0;
  RegisterUpdateCommands(g_daemon_runtime, g_pending_update);
  for (base::Error err : {CreateMainWindow(setup->page_url, g_daemon_runtime.addr(), g_daemon_runtime.token()),
                          CreateTray(setup->home, g_daemon_runtime.addr(), g_daemon_runtime.token())}) {
    if (err) {
      PrintLine(err.Message().c_str());
      return kSetupFailed;
    }
  }
  // Without a tray host and a shortcut a hidden window could never return
  // (a second launch only exits): closing it then asks to quit.
  const bool shortcut = RegisterShortcut();
  if (desktop::CloseQuits(TrayHostRegistered(), shortcut)) {
    PrintLine(std::string(desktop::kNoWayBack).c_str());
    SetCloseRequestHandler(HandleExitRequest);
  }

  // Exit requests from here on; during the setup these signals keep their
  // default action (a shell stopped while starting leaves its daemon running).
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, OnExitSignal, nullptr);
  g_loop_running.store(true, std::memory_order_release);
  gtk_main();
  g_loop_running.store(false, std::memory_order_release);
  return 0;
}

}  // namespace velmar::desktop_gtk
