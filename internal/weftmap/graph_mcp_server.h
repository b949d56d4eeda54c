// The graph MCP server: JSON-RPC, one message a line, over a reader and a
// writer, answering seven lookup tools about one graph.json that is read
// once at start. No command starts it; it serves until its input ends.
#pragma once

#include <cstdio>
#include <string>

namespace velmar::weftmap {

// Longest request line read; a longer one is answered with a parse error and
// skipped.
inline constexpr size_t kMaxMcpLineBytes = 4 << 20;

// Loads the graph (errors on err, exit status 1), then answers requests from
// in on out until in ends (status 0). Blank lines are skipped.
int Serve(const std::string& graph_path, std::FILE* in, std::FILE* out, std::FILE* err = stderr);

}  // namespace velmar::weftmap
