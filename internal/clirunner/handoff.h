// The hand-off text: the earlier conversation of an agent, compacted and
// bounded, put in front of the first input of a new CLI session (after a
// rotation or a provider change). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/conversation.h"

namespace velmar::clirunner {

// Code points of all entries together, and of one message's text.
inline constexpr size_t kHandoffBudgetChars = 48000;
inline constexpr size_t kHandoffMessageChars = 2400;

// A Korean Markdown text: heading, two sentences, then one entry
// "**<label>:** <text>" per message with text ("사용자", "에이전트", "요약" for
// a compaction summary; other system messages left out), cut to the budgets
// on character boundaries. Empty for no messages.
std::string FormatHandoff(const std::vector<runtime::Message>& messages);

// A system message whose first block is a text naming a summary.
bool IsCompactionSummaryMessage(const runtime::Message& message);

}  // namespace velmar::clirunner
