// The work of `glob_search`; its row is in search_tools.cpp, its texts in specs/glob_search.*.

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "tools/files/paths.h"
#include "tools/files/search_tools.h"
#include "tools/files/tree_walk.h"

namespace velmar::tools {

namespace {

// A matching file and the modification time it is ranked by. The time is taken once, during the
// walk, so the sort compares stored numbers.
struct Hit {
  std::string path;
  int64_t mtime_ns;
};

}  // namespace

base::Result<std::string> detail::RunGlobSearch(ToolCall& call) {
  const base::Context& ctx = call.ctx();
  std::string pattern, cwd;
  int64_t limit = 0;
  std::vector<std::string> exclude;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("pattern", &pattern)
                             .String("cwd", &cwd)
                             .Int("limit", &limit)
                             .Strings("exclude", &exclude)
                             .Decoded());
  if (pattern.empty()) return base::Error::New("glob_search: pattern is required");
  if (limit <= 0) limit = 200;

  std::string start;
  // A relative cwd is joined to the process's working folder, and an empty one gives that folder
  // itself.
  if (cwd.empty() || cwd.front() != '/') {
    start = detail::JoinPath(VELMAR_TRY_WRAP(detail::WorkingDir(), "glob_search: getwd"), cwd);
  } else {
    start = detail::CleanPath(cwd);
  }

  const detail::GlobMatcher matcher(pattern);
  std::vector<Hit> hits;
  base::Error err = detail::WalkTree(ctx, start, [&](const detail::WalkEntry& e) {
    if (e.is_dir) {
      // The start folder has rel "." and is entered even if its own name is on a skip list.
      // Exclude entries are compared with the bare folder name, so "build" prunes a folder of that
      // name at any depth, and files are not tested against them.
      if (e.rel != "." && (detail::IsExcludedDir(e.name) ||
                           std::find(exclude.begin(), exclude.end(), e.name) != exclude.end())) {
        return detail::WalkAction::kSkipDir;
      }
      return detail::WalkAction::kContinue;
    }
    if (matcher.Match(ctx, e.rel)) hits.push_back(Hit{e.path, detail::EntryMtimeNanos(e.path)});
    return detail::WalkAction::kContinue;
  });
  VELMAR_RETURN_IF_ERROR_WRAP(err, "glob_search: walk");

  // Sorting must come before the cut so that the newest files survive: times 10, 30, 20 with limit
  // 2 leave 30 and 20. Files with equal times stay in walk order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.mtime_ns > b.mtime_ns; });
  const bool truncated = static_cast<int64_t>(hits.size()) > limit;
  if (truncated) hits.resize(static_cast<size_t>(limit));

  std::string out = fmt::format("glob {} in {}: {} match(es)", base::Quote(pattern), start, hits.size());
  if (truncated) out += fmt::format(" (truncated at limit={})", limit);
  out += "\n";
  for (const Hit& h : hits) {
    out += h.path;
    out += "\n";
  }
  // File names are raw bytes on Linux, so the finished text may need repair.
  if (!base::ValidUTF8(out)) out = base::ToValidUTF8(out);
  return out;
}

}  // namespace velmar::tools
