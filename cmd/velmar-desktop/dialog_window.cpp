// The dialog mode: a GTK dialog titled with the product name, the message
// as plain text, the buttons in order, Enter on the default.
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>

#include <gtk/gtk.h>

#include "base/files.h"
#include "desktop/app_config.h"
#include "desktop/dialog.h"
#include "gtk_glue.h"

namespace velmar::desktop_gtk {

namespace {

// Reads a dialog request from stdin up to end of file, shows it with GTK and reports the choice
// through stdout and the exit status. The request is parsed before GTK starts, so a malformed one
// fails without needing a display. Button positions double as GTK response ids, which is how the
// answer is turned back into a label.
constexpr size_t kMaxRequestBytes = 1 << 20;

void FocusDefault(GtkWidget* /*dialog*/, gpointer button) { gtk_widget_grab_focus(GTK_WIDGET(button)); }

}  // namespace

void SetDefaultIcon() {
  const desktop::AppConfig& c = desktop::Config();
  // The pixbuf borrows the pixels without copying them, so icon_rgba must outlive it; a row is
  // kIconSize pixels of four bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(c.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, desktop::kIconSize,
                                             desktop::kIconSize, desktop::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

int RunDialogMode(const char* argv0) {
  std::string input;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Tested before appending: a total of exactly 1048576 bytes passes, while 1040000 held plus a
    // read of 16384 is refused.
    if (n < 0 || input.size() + static_cast<size_t>(n > 0 ? n : 0) > kMaxRequestBytes) {
      PrintLine("dialog request: unreadable or over 1 MiB");
      return 2;
    }
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  base::Result<desktop::DialogSpec> spec = desktop::ParseDialogRequest(input);
  if (!spec.ok()) {
    PrintLine(spec.error().Message().c_str());
    return 2;
  }
  int one = 1;
  // GTK gets an argument list holding just the program name, so it does not see --dialog.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  char** argv = args;
  GError* error = nullptr;
  if (!gtk_init_with_args(&one, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string text = std::string("dialog: ") + (error ? error->message : "cannot open display");
    if (error) g_error_free(error);
    PrintLine(text.c_str());
    return 2;
  }
  SetDefaultIcon();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                             spec->message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(desktop::Config().product_name).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GtkWidget* default_button = nullptr;
  int default_index = 0;
  for (size_t i = 0; i < spec->buttons.size(); ++i) {
    GtkWidget* b = gtk_dialog_add_button(GTK_DIALOG(dialog), spec->buttons[i].c_str(), static_cast<gint>(i));
    gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);  // labels are literal
    // With duplicate labels the first match wins; with no match the default response stays 0 and
    // no focus handler is connected.
    if (spec->buttons[i] == spec->default_button && default_button == nullptr) {
      default_button = b;
      default_index = static_cast<int>(i);
    }
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_index);
  if (default_button) g_signal_connect(dialog, "show", G_CALLBACK(FocusDefault), default_button);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // GTK's own responses, such as the one for Escape, are negative, so this test must come before
  // the value is used as an index.
  if (response < 0 || static_cast<size_t>(response) >= spec->buttons.size()) return 1;  // Escape, closed
  const std::string& label = spec->buttons[static_cast<size_t>(response)];
  // Compared by label, not position, so a second button with the cancel label also returns 1 and
  // prints nothing.
  if (spec->cancel_button && label == *spec->cancel_button) return 1;
  std::string line = label + "\n";
  if (!base::WriteAll(STDOUT_FILENO, "stdout", line).ok()) return 2;
  return 0;
}

}  // namespace velmar::desktop_gtk
