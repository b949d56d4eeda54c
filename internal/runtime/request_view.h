// RequestView: the message list of every model request of one conversation,
// kept from one request to the next. Each list equals what the three request
// steps give over the whole history - Compact, then CapMessageBlockText, then
// SummarizeHistoricalToolResultsForRequest - but a history that only grows
// at its end is read once: the summary of the compacted part grows with the
// history, token counts and shortened messages are kept per message, and
// messages that no step changes are the history's own shared messages. So
// the cost of a request depends on what it sends, not on how long the
// conversation has run.
//
// The history given to Build must extend the one of the previous call: the
// same messages at the same places, more at the end. A message already given
// may only be replaced by an equal one that differs in its creation time
// (the session stamps committed messages); a history that lost its end is
// told with Truncate (a shorter history is taken as one), any other change
// needs Reset.
// Not thread-safe: one view per conversation, used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "runtime/compaction_result.h"
#include "runtime/compaction_summary.h"
#include "runtime/conversation.h"

namespace velmar::runtime {

struct RequestViewOptions {
  CompactionConfig compaction{};           // values of 0 or less take Compact's defaults
  int64_t block_char_limit = 0;              // CapMessageBlockText's limit; 0 or less: uncut
  int64_t tool_result_summary_threshold = 0;  // 0 or less: 8000
};

class RequestView {
 public:
  explicit RequestView(RequestViewOptions options);

  // The request messages for history, with the last protected_tail messages
  // of the list never excerpted.
  MessageList Build(const MessageList& history, int64_t protected_tail);

  // The history lost its messages from size on (a turn that was not kept)
  // and may get other ones there: what was learnt of them is forgotten.
  void Truncate(size_t size);
  // Forgets everything learnt from earlier histories.
  void Reset();
  // Gives back the memory of what Reset forgot.
  void ShrinkToFit();

 private:
  // One history message of the kept part and its shortened forms.
  struct Kept {
    MessageList::Shared source;
    MessageList::Shared capped;     // CapMessageForRequest of source, or source
    MessageList::Shared excerpted;  // SummarizeToolResultsForRequest of capped, or capped; made when first asked for
  };

  Kept& KeptAt(const MessageList& history, size_t index);
  MessageList::Shared Shaped(Kept& kept, bool excerpt);
  MessageList::Shared Continuation(const MessageList& history, size_t prefix, size_t cut);
  void RestartSummary(size_t from);

  RequestViewOptions options_;
  // token_prefix_[i]: the estimated tokens of messages [0, i).
  std::vector<int64_t> token_prefix_{0};
  size_t prefix_ = 0;  // 1 when the history opens with a continuation message
  // The compacted part [prefix_, summarised_) read so far (summary_version_
  // counts its changes), and the continuation message last built from it.
  SummaryBuilder summary_;
  size_t summarised_ = 0;
  uint64_t summary_version_ = 0;
  Kept continuation_;
  MessageList::Shared continuation_source_;  // the earlier continuation it merged, when prefix_ is 1
  uint64_t continuation_version_ = 0;
  bool continuation_preserved_tail_ = false;
  // Kept messages from history index kept_base_ on.
  std::deque<Kept> kept_;
  size_t kept_base_ = 0;
};

}  // namespace velmar::runtime
