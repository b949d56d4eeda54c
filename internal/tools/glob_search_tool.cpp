/*
 * Finds files by glob and answers with their paths, the most recently modified first. Execute
 * decodes the input, settles the start folder, then hands WalkTree a callback that prunes folders
 * and records a Hit for each file the matcher accepts. Sorting and the limit come only after the
 * whole walk, so a small limit shortens the answer but not the work. All state lives in locals of
 * the one call.
 */
#include "tools/glob_search_tool.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "tools/paths.h"
#include "tools/tool_input.h"
#include "tools/tree_walk.h"

namespace velmar::tools {

namespace {

constexpr std::string_view kGlobSearchDescription =
    "glob 패턴에 맞는 파일을 찾아 수정 시각이 최근인 것부터 나열합니다. "
    ".git/, node_modules/, vendor/ 같은 잡음 폴더는 자동으로 빠지며, exclude 로 뺄 폴더를 더 지정할 수 있습니다.";

constexpr std::string_view kGlobSearchInputSchema =
    R"({"type":"object","properties":{)"
    R"("pattern":{"type":"string","description":"Glob pattern; ** matches any number of path segments recursively )"
    R"((e.g. \"**/*.py\" for every Python file, \"tests/**/*_test.py\" for the tests under tests/)."},)"
    R"("cwd":{"type":"string","description":"Base directory. Default: current working directory."},)"
    R"("limit":{"type":"integer","description":"Max results (default 200)."},)"
    R"("exclude":{"type":"array","items":{"type":"string"},"description":"기본 잡음 폴더 외에 더 뺄 폴더 이름들입니다. 예: [\"target\", \"out\"]"}},)"
    R"("required":["pattern"]})";

struct Hit {
  std::string path;
  int64_t mtime_ns;
};

}  // namespace

runtime::ToolSpec GlobSearchTool::Spec() const {
  return runtime::ToolSpec{"glob_search", std::string(kGlobSearchDescription), std::string(kGlobSearchInputSchema)};
}

std::optional<runtime::Capability> GlobSearchTool::Capability() const { return runtime::CapRead; }

base::Result<std::string> GlobSearchTool::Execute(const base::Context& ctx, const std::string& input) {
  if (input.empty()) return base::Error::New("glob_search: empty input");
  std::string pattern, cwd;
  int64_t limit = 0;
  std::vector<std::string> exclude;
  detail::InputFields fields(input);
  fields.String("pattern", &pattern).String("cwd", &cwd).Int("limit", &limit).Strings("exclude", &exclude);
  if (fields.error()) return base::Error::Wrap("glob_search: parse input", fields.error());
  if (pattern.empty()) return base::Error::New("glob_search: pattern is required");
  // A missing, zero or negative limit all mean the default that the schema promises.
  if (limit <= 0) limit = 200;

  std::string start;
  // An empty or relative cwd is joined to the working directory, so only an absolute one works
  // without looking that directory up.
  if (cwd.empty() || cwd.front() != '/') {
    base::Result<std::string> wd = detail::WorkingDir();
    if (!wd.ok()) return base::Error::Wrap("glob_search: getwd", wd.error());
    start = detail::JoinPath(*wd, cwd);
  } else {
    start = detail::CleanPath(cwd);
  }

  const detail::GlobMatcher matcher(pattern);
  std::vector<Hit> hits;
  base::Error err = detail::WalkTree(ctx, start, [&](const detail::WalkEntry& e) {
    if (e.is_dir) {
      // The start folder itself is exempt, so a search begun inside a folder with an excluded name
      // still runs. Exclude entries are compared whole with the folder's name at any depth.
      if (e.rel != "." && (detail::IsExcludedDir(e.name) ||
                           std::find(exclude.begin(), exclude.end(), e.name) != exclude.end())) {
        return detail::WalkAction::kSkipDir;
      }
      return detail::WalkAction::kContinue;
    }
    // The modification time is looked up only for files that match.
    if (matcher.Match(ctx, e.rel)) hits.push_back(Hit{e.path, detail::EntryMtimeNanos(e.path)});
    return detail::WalkAction::kContinue;
  });
  if (err) return base::Error::Wrap("glob_search: walk", err);

  // Stable, so files with equal times keep the order of the walk.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.mtime_ns > b.mtime_ns; });
  const bool truncated = static_cast<int64_t>(hits.size()) > limit;
  // Must follow the sort: with limit 2 and times 10, 30, 20 the files of 30 and 20 remain. The
  // match count printed below is the count after this cut.
  if (truncated) hits.resize(static_cast<size_t>(limit));

  std::string out = fmt::format("glob {} in {}: {} match(es)", base::Quote(pattern), start, hits.size());
  if (truncated) out += fmt::format(" (truncated at limit={})", limit);
  out += "\n";
  for (const Hit& h : hits) {
    out += h.path;
    out += "\n";
  }
  if (!base::ValidUTF8(out)) out = base::ToValidUTF8(out);
  return out;
}

}  // namespace velmar::tools
