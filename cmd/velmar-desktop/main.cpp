// velmar-desktop: the desktop shell. Takes no arguments but the dialog mode's
// own "--dialog", which the shell uses to show its dialogs in a child.
#include <cstring>

#include "gtk_glue.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--dialog") == 0) {
    return velmar::desktop_gtk::RunDialogMode(argv[0]);
  }
  return velmar::desktop_gtk::RunShell(argv[0]);
}
