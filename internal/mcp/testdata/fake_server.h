// Test helpers around the fake MCP server program (fake_mcp_server.cpp).
#pragma once

#include <string>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace velmar::mcp::testing {

inline std::string FakeServerPath() { return VELMAR_FAKE_MCP_SERVER; }

// Our environment plus extra "KEY=VALUE" entries (replacing ours).
inline std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const std::string& x : extra) replaced |= kv.substr(0, kv.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The lines the fake server logged (it flushes each one).
inline std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  auto text = base::ReadFile(path);
  if (!text.ok()) return lines;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  return lines;
}

}  // namespace velmar::mcp::testing
