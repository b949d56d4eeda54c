// The commands of velmar-weftmap. Each takes the arguments after its command
// word and returns the exit status: 0 success, 1 an error, 2 a refused
// command or an option error of save-result.
#pragma once

#include <string>
#include <vector>

namespace velmar::weftmap_cli {

using Args = std::vector<std::string>;

// The usage text, printed for no arguments, -h and --help.
std::string UsageText();

int UpdateCommand(const Args& args);
int WatchCommand(const Args& args);
int CheckUpdateCommand(const Args& args);
int ClusterOnlyCommand(const Args& args);
int MergeGraphsCommand(const Args& args);
int CloneCommand(const Args& args);
int SaveResultCommand(const Args& args);
int BenchmarkCommand(const Args& args);
int AddCommand(const Args& args);
// query, path or explain.
int LookupCommand(const std::string& command, const Args& args);

// "error: <text>" on standard error; returns 1.
int ErrorExit(const std::string& text);

}  // namespace velmar::weftmap_cli
