/*
 * Each function builds line and line feed in one string, so a single fwrite carries both before
 * the flush.
 */
#include "weftmap/console.h"

#include <cstdio>
#include <string>

namespace velmar::weftmap {

void PrintErrorLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void PrintLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmar::weftmap
