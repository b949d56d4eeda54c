// The main window: one GtkWindow with a WebKitWebView of the daemon's page,
// the injected scripts, the navigation policy (the main frame stays on the
// daemon's origin), hiding on close, and the native bridge's GTK side.
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/app_config.h"
#include "desktop/main_window.h"
#include "embedded/velmar_desktop_web_data.h"
#include "gtk_glue.h"

namespace velmar::desktop_gtk {

namespace {

constexpr char kLabelKey[] = "velmar-label";
constexpr int kWorkerThreads = 2;

struct MainWindowState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string daemon_addr;
  std::string origin;
};
MainWindowState g_main;
GThreadPool* g_workers = nullptr;

// Replies and channel messages from workers, in the order they were made;
// drained on the main thread so their order survives the hand-over.
struct OutboxItem {
  const char* kind;  // the relay's "reply" or "message"
  std::string text;
};
std::mutex g_outbox_mu;
std::deque<OutboxItem> g_outbox;

void EvaluateInWorld(const std::string& script, GAsyncReadyCallback done = nullptr, gpointer data = nullptr) {
  if (g_main.view == nullptr) return;
  std::string world(desktop::kBridgeWorld);
  webkit_web_view_evaluate_javascript(g_main.view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                      nullptr, nullptr, done, data);
}

std::string RelayScript(const OutboxItem& item) {
  return std::string("window.__velmarRelay && window.__velmarRelay(\"") + item.kind + "\", " +
         desktop::JsStringLiteral(item.text) + ");";
}

// A flush of the outbox before the process is replaced: the continuation
// runs once the page has run every relayed script, or after kFlushBoundMs
// (a page that has gone or hangs does not hold the restart back).
constexpr guint kFlushBoundMs = 2000;
struct PageFlush {
  int pending = 0;
  bool fired = false;
  std::function<void()> then;
};

void FirePageFlush(PageFlush* flush) {
  if (flush->fired) return;
  flush->fired = true;
  flush->then();  // with execv this does not return
}

void OnFlushEvaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* flush = static_cast<PageFlush*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value) g_object_unref(value);
  if (--flush->pending == 0) {
    FirePageFlush(flush);
    delete flush;
  }
}

gboolean DrainOutbox(gpointer) {
  std::deque<OutboxItem> ready;
  {
    std::lock_guard<std::mutex> lock(g_outbox_mu);
    ready.swap(g_outbox);
  }
  for (const OutboxItem& item : ready) EvaluateInWorld(RelayScript(item));
  return G_SOURCE_REMOVE;
}

void PostToPage(const char* kind, std::string text) {
  {
    std::lock_guard<std::mutex> lock(g_outbox_mu);
    g_outbox.push_back(OutboxItem{kind, std::move(text)});
  }
  g_main_context_invoke(nullptr, DrainOutbox, nullptr);
}

void PostReply(std::string reply) { PostToPage("reply", std::move(reply)); }

void RunCommandJob(gpointer data, gpointer) {
  auto* call = static_cast<desktop::NativeCall*>(data);
  desktop::NativeOutcome outcome = desktop::RunNativeCommand(*call);
  PostReply(desktop::NativeReply(call->id, outcome));
  delete call;
}

std::string WindowLabel(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  const char* label = top ? static_cast<const char*>(g_object_get_data(G_OBJECT(top), kLabelKey)) : nullptr;
  return label ? label : "";
}

gboolean OnNativeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The relay does not wait for this reply; the answer comes as an event.
  JSCValue* done = jsc_value_new_undefined(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  if (!jsc_value_is_string(value) || g_main.view == nullptr) return TRUE;
  char* text = jsc_value_to_string(value);
  auto* call = new desktop::NativeCall;
  bool parsed = desktop::ParseNativeCall(text, *call);
  g_free(text);
  if (!parsed) {
    delete call;
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(g_main.view);
  std::string refused =
      desktop::CheckNativeCall(WindowLabel(GTK_WIDGET(g_main.view)), uri ? uri : "", g_main.daemon_addr, *call);
  if (!refused.empty()) {
    PostReply(desktop::NativeReply(call->id, desktop::NativeOutcome{false, refused}));
    delete call;
    return TRUE;
  }
  g_thread_pool_push(g_workers, call, nullptr);
  return TRUE;
}

void OnChildExit(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// Hands a link to the system's handler: argv, no shell, stdin from
// /dev/null, the child reaped by a child watch.
void OpenExternally(const char* uri) {
  char program[] = "xdg-open";
  gchar* argv[] = {program, const_cast<gchar*>(uri), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
    std::string text = std::string("xdg-open: ") + (error ? error->message : "failed");
    if (error) g_error_free(error);
    PrintLine(text.c_str());
    return;
  }
  g_child_watch_add(pid, OnChildExit, nullptr);
}

// The main frame stays on the daemon's origin. Every navigation is decided
// when it is requested (DecideNavigation), so another origin gets no request
// from the window before the system's handler has the address. A main-frame
// document that still arrives from elsewhere (data: and the like) is stopped
// at its answer.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      switch (desktop::DecideNavigation(uri, g_main.origin, new_window)) {
        case desktop::NavigationVerdict::kLoad:
          return FALSE;
        case desktop::NavigationVerdict::kOpenExternally:
          webkit_policy_decision_ignore(decision);
          OpenExternally(uri.c_str());
          return TRUE;
        case desktop::NavigationVerdict::kRefuse:
          webkit_policy_decision_ignore(decision);
          return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      const char* raw = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
      std::string uri = raw ? raw : "";
      if (desktop::UrlOrigin(uri) == g_main.origin) return FALSE;
      // Only a document no request-time decision saw gets here from another
      // origin (a redirect WebKit did not ask about): hand it on once.
      webkit_policy_decision_ignore(decision);
      if (desktop::OpensExternally(uri)) OpenExternally(uri.c_str());
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// window.open asks for a view without a policy decision: none is made, and
// an address elsewhere goes to the system's handler as a link would.
GtkWidget* OnCreateView(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (desktop::DecideNavigation(uri, g_main.origin, true) == desktop::NavigationVerdict::kOpenExternally) {
    OpenExternally(uri.c_str());
  }
  return nullptr;
}

// A load that fails or that the policy stopped keeps the page shown,
// rather than WebKit's error page in its place.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }

void (*g_close_request)() = nullptr;

// Closing hides the window; the application, the tray and the daemon stay,
// unless nothing could show the window again.
gboolean OnDeleteEvent(GtkWidget* window, GdkEvent*, gpointer) {
  if (g_close_request) {
    g_close_request();
  } else {
    gtk_widget_hide(window);
  }
  return TRUE;
}

void AddScript(WebKitUserContentManager* ucm, const std::string& source, const char* world,
               const gchar* const* allow_list) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

}  // namespace

base::Error CreateMainWindow(const std::string& page_url, const std::string& daemon_addr, const std::string& token) {
  g_main.daemon_addr = daemon_addr;
  g_main.origin = desktop::DaemonOrigin(daemon_addr);
  GError* error = nullptr;
  g_workers = g_thread_pool_new(RunCommandJob, nullptr, kWorkerThreads, FALSE, &error);
  if (g_workers == nullptr) {
    base::Error err = base::Error::New(std::string("main window: ") + (error ? error->message : "no worker threads"));
    if (error) g_error_free(error);
    return err;
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Match patterns carry no port; the scripts test the origin themselves. A
  // daemon not on 127.0.0.1 gets no pattern, and the origin test alone.
  static const gchar* const kLoopbackPages[] = {"http://127.0.0.1/*", nullptr};
  const gchar* const* allow = daemon_addr.rfind("127.0.0.1:", 0) == 0 ? kLoopbackPages : nullptr;
  std::string world(desktop::kBridgeWorld);
  AddScript(ucm, desktop::TokenScript(desktop::embedded::TokenInjectJs, g_main.origin, token), nullptr, allow);
  AddScript(ucm, desktop::BridgePageScript(g_main.origin), nullptr, allow);
  AddScript(ucm, desktop::BridgeRelayScript(g_main.origin), world.c_str(), allow);
  std::string handler(desktop::kBridgeHandler);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), world.c_str())) {
    g_object_unref(ucm);
    return base::Error::New("main window: the native bridge cannot be registered");
  }
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(OnNativeMessage), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (view == nullptr || window == nullptr) return base::Error::New("main window: cannot be created");
  std::string label(desktop::kMainWindowLabel);
  g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(label.c_str()), g_free);
  const desktop::AppConfig& config = desktop::Config();
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.product_name).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  GdkGeometry hints{};
  hints.min_width = 960;
  hints.min_height = 700;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, desktop::kIconSize,
                                             desktop::kIconSize, desktop::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreateView), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_main.window = window;
  g_main.view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(g_main.view, page_url.c_str());
  gtk_widget_show_all(window);
  return {};
}

void SetCloseRequestHandler(void (*handler)()) { g_close_request = handler; }

void PostChannelMessage(long long channel, const std::string& message_json) {
  PostToPage("message", "{\"channel\":" + std::to_string(channel) + ",\"message\":" + message_json + "}");
}

void FlushPageThen(std::function<void()> then) {
  std::deque<OutboxItem> ready;
  {
    std::lock_guard<std::mutex> lock(g_outbox_mu);
    ready.swap(g_outbox);
  }
  if (g_main.view == nullptr) {
    then();
    return;
  }
  // Scripts run in the order they were sent: the last one's answer also
  // covers those an earlier drain sent without waiting.
  auto* flush = new PageFlush;
  flush->then = std::move(then);
  flush->pending = static_cast<int>(ready.size()) + 2;  // the no-op below and the bound
  for (const OutboxItem& item : ready) EvaluateInWorld(RelayScript(item), OnFlushEvaluated, flush);
  EvaluateInWorld("0;", OnFlushEvaluated, flush);
  g_timeout_add(
      kFlushBoundMs,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<PageFlush*>(data);
        FirePageFlush(f);
        if (--f->pending == 0) delete f;
        return G_SOURCE_REMOVE;
      },
      flush);
}

void ShowMainWindow() {
  if (g_main.window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(g_main.window));
  gtk_widget_show_all(g_main.window);
  gtk_window_present(GTK_WINDOW(g_main.window));
}

void NavigateMain(desktop::MainPath path) {
  ShowMainWindow();
  if (g_main.view == nullptr) return;
  std::string script = desktop::NavigateScript(path);
  webkit_web_view_evaluate_javascript(g_main.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace velmar::desktop_gtk
