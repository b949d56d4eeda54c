// The setting and result of compacting a conversation history. The
// compaction step produces a CompactionResult; the session file records it
// (Session::ApplyCompaction). Plain values, copied freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/conversation.h"

namespace velmar::runtime {

struct CompactionConfig {
  int64_t preserve_recent = 0;      // most recent messages kept verbatim; 0 or less means 4
  int64_t max_estimated_tokens = 0;  // estimate at which compaction starts; 0 or less means 10000
  // When above 0 (the turn engine's requests, which must fit a context
  // window whatever the tool results of a running turn hold), a compacted
  // history keeps a tail estimated below this, even if that is fewer than
  // preserve_recent messages, and the cut falls between the rounds of a
  // turn. 0 or less: no bound, and the kept tail opens with a user message
  // (see detail::KeepFromIn).
  int64_t max_kept_tokens = 0;
};

struct CompactionResult {
  std::vector<Message> messages{};  // the new history
  std::string summary{};            // raw summary with its <summary> tags; empty when nothing was compacted
  int64_t removed_count = 0;         // messages taken out (an earlier continuation message not counted)
};

}  // namespace velmar::runtime
