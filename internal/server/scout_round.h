// Scout rounds: one research parent that records the round and one queued
// scout task per topic, each run on its own through the agent-task API.
// Also the two text helpers the scout automation shares with the rounds.
//
// Thread safety: plain functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmar::server {

// Each entry trimmed; blank entries and repeats dropped, first occurrences
// kept in order. An empty input gives an empty list.
std::vector<std::string> CompactStringList(const std::vector<std::string>& values);

// A key made of a free text: trimmed and lower-cased, every run of
// characters other than a-z, 0-9, ".", "_", ":" and "-" becomes one "-",
// hyphens trimmed from both ends, at most 96 bytes.
std::string NormalizeAgentTaskKey(std::string_view text);

}  // namespace velmar::server
