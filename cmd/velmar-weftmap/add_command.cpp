// add: one URL fetched into the corpus through the fetch guard.
#include <fmt/format.h>

#include "commands.h"
#include "weftmap/console.h"
#include "weftmap/ingest.h"

namespace velmar::weftmap_cli {

// Reads one URL and its options by hand, passes them to weftmap::Ingest and prints where the
// result was saved. An option takes the next argument as its value even when that starts with
// "--"; an option left without a value, an unknown "--" word and a second URL are ignored. The
// status is 1 without a URL or when Ingest fails.
int AddCommand(const Args& args) {
  weftmap::IngestOptions options;
  std::string url;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--author" && has_value) {
      options.author = args[++i];
    } else if (a == "--contributor" && has_value) {
      options.contributor = args[++i];
    } else if (a == "--dir" && has_value) {
      options.target_dir = args[++i];
    } else if (url.empty() && !a.starts_with("--")) {
      url = a;
    }
  }
  if (url.empty()) {
    weftmap::PrintErrorLine("Usage: weftmap add <url> [--author Name] [--contributor Name] [--dir ./raw]");
    return 1;
  }
  base::Result<std::string> saved = weftmap::Ingest(url, options);
  if (!saved.ok()) return ErrorExit(saved.error().Message());
  weftmap::PrintLine("Saved to " + *saved);
  weftmap::PrintLine("Run velmar-weftmap update to update the graph.");
  return 0;
}

}  // namespace velmar::weftmap_cli
