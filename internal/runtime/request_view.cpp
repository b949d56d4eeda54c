/*
 * Builds the message list of a request from a conversation's history, reusing what earlier calls
 * worked out. Build drops state past the history's end, extends the running token sums, decides
 * where the compacted part ends, feeds newly compacted messages to the summary, and emits a
 * continuation message followed by the kept messages in shortened form. Shortened forms are tied
 * to the identity of their source message and the continuation to a version number that moves with
 * each change of the summary, so stale entries are found by comparison.
 */
#include "runtime/request_view.h"

#include <algorithm>

#include "runtime/compaction.h"
#include "runtime/request_shaping.h"

namespace velmar::runtime {

namespace {

// Compact's defaults for settings of 0 or less.
CompactionConfig RequestViewCompactionConfig(CompactionConfig c) {
  if (c.preserve_recent <= 0) c.preserve_recent = kDefaultCompactionPreserveRecent;
  if (c.max_estimated_tokens <= 0) c.max_estimated_tokens = kDefaultCompactionMaxEstimatedTokens;
  return c;
}

// Hands back the original pointer when nothing changed, which lets callers share the message
// instead of holding an equal copy.
MessageList::Shared ShareOr(std::optional<Message> changed, const MessageList::Shared& same) {
  return changed ? std::make_shared<const Message>(std::move(*changed)) : same;
}

}  // namespace

RequestView::RequestView(RequestViewOptions options) : options_(std::move(options)) {
  options_.compaction = RequestViewCompactionConfig(options_.compaction);
}

void RequestView::Reset() {
  token_prefix_.assign(1, 0);
  prefix_ = 0;
  RestartSummary(0);
  continuation_source_.reset();
  continuation_ = Kept{};
  kept_.clear();
  kept_base_ = 0;
}

void RequestView::ShrinkToFit() {
  token_prefix_.shrink_to_fit();
  kept_.shrink_to_fit();
}

void RequestView::Truncate(size_t size) {
  // There is one entry more than messages counted: for size 3 the entries 0 to 3 stay.
  if (token_prefix_.size() > size + 1) token_prefix_.resize(size + 1);
  // The summary is not wound back message by message; it starts over when it covers a lost one.
  if (summarised_ > size) RestartSummary(0);
  if (kept_base_ >= size) {
    kept_.clear();
    kept_base_ = 0;
  } else if (kept_base_ + kept_.size() > size) {
    kept_.resize(size - kept_base_);
  }
}

// Finds or makes the slot for a history index, growing the deque at either end: with base 5, index
// 3 adds two slots in front and the base becomes 3. A new slot has a null source, so the
// comparison below fills it.
RequestView::Kept& RequestView::KeptAt(const MessageList& history, size_t index) {
  if (kept_.empty()) kept_base_ = index;
  while (index < kept_base_) {
    kept_.emplace_front();
    --kept_base_;
  }
  while (index >= kept_base_ + kept_.size()) kept_.emplace_back();
  Kept& kept = kept_[index - kept_base_];
  const MessageList::Shared& source = history.SharedAt(index);
  // Identity, not content, is compared: a message replaced by a stamped equal gets its forms made
  // again.
  if (kept.source != source) {
    kept.source = source;
    kept.capped = ShareOr(CapMessageForRequest(*source, options_.block_char_limit), source);
    kept.excerpted.reset();
  }
  return kept;
}

MessageList::Shared RequestView::Shaped(Kept& kept, bool excerpt) {
  if (!excerpt) return kept.capped;
  if (!kept.excerpted) {
    kept.excerpted =
        ShareOr(SummarizeToolResultsForRequest(*kept.capped, options_.tool_result_summary_threshold), kept.capped);
  }
  return kept.excerpted;
}

void RequestView::RestartSummary(size_t from) {
  summary_ = SummaryBuilder();
  summarised_ = from;
  ++summary_version_;
}

MessageList::Shared RequestView::Continuation(const MessageList& history, size_t prefix, size_t cut) {
  MessageList::Shared head = prefix == 1 ? history.SharedAt(0) : nullptr;
  const bool preserved_tail = cut < history.size();
  // The preserved-tail flag goes into the text, so a change of it alone also forces a rebuild.
  if (continuation_.source && continuation_version_ == summary_version_ && continuation_source_ == head &&
      continuation_preserved_tail_ == preserved_tail) {
    return continuation_.source;
  }
  std::string summary = summary_.Summary();
  if (head) {
    if (auto existing = detail::ExtractExistingSummary(*head)) summary = detail::MergeSummaries(*existing, summary);
  }
  Message message;
  message.role = std::string(kRoleSystem);
  message.content.push_back(ContentBlock::TextBlock(detail::BuildContinuation(summary, preserved_tail)));
  auto shared = std::make_shared<const Message>(std::move(message));
  continuation_ = Kept{shared, ShareOr(CapMessageForRequest(*shared, options_.block_char_limit), shared), nullptr};
  continuation_source_ = std::move(head);
  continuation_version_ = summary_version_;
  continuation_preserved_tail_ = preserved_tail;
  return shared;
}

MessageList RequestView::Build(const MessageList& history, int64_t protected_tail) {
  const size_t n = history.size();
  Truncate(n);  // a history shorter than the last one lost its end
  const size_t prefix = n > 0 && IsContinuationMessage(history[0]) ? 1 : 0;
  if (prefix != prefix_) {
    Reset();  // the first message is another one: not the same history
    prefix_ = prefix;
  }
  // Only messages not yet counted are estimated. With tokens 5, 7 and 9 the sums are 0, 5, 12, 21,
  // and tail_tokens(1) below is 21 - 5 = 16.
  for (size_t i = token_prefix_.size() - 1; i < n; ++i) {
    token_prefix_.push_back(token_prefix_.back() + EstimateMessageTokens(history[i]));
  }
  if (protected_tail < 0) protected_tail = 0;
  auto protected_from = [&](size_t view_size) {
    return static_cast<uint64_t>(protected_tail) >= view_size ? 0 : view_size - static_cast<size_t>(protected_tail);
  };

  const CompactionConfig& c = options_.compaction;
  auto tail_tokens = [&](size_t k) { return token_prefix_[n] - token_prefix_[k]; };
  const size_t keep = std::min(static_cast<size_t>(c.preserve_recent), n - prefix);
  size_t cut = prefix;
  bool compact = n > prefix && tail_tokens(prefix) >= c.max_estimated_tokens;
  if (compact) {
    cut = detail::KeepFromIn(history, n - keep, prefix, c.max_kept_tokens, tail_tokens);
    compact = keep < n - prefix || cut > prefix;  // as ShouldCompact
  }
  MessageList out;
  if (!compact) {
    const size_t protected_start = protected_from(n);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(Shaped(KeptAt(history, i), i < protected_start));
    return out;
  }

  if (summarised_ > cut || summarised_ < prefix) RestartSummary(prefix);  // the cut went back: read again
  for (; summarised_ < cut; ++summarised_) {
    summary_.Add(history[summarised_]);
    ++summary_version_;
  }
  Continuation(history, prefix, cut);

  const size_t view_size = 1 + n - cut;
  const size_t protected_start = protected_from(view_size);
  out.reserve(view_size);
  out.push_back(Shaped(continuation_, 0 < protected_start));
  // Positions are those of the view, not of the history: with n 10, cut 7 and a protected tail of
  // 2, the view has 4 entries, and only the continuation and message 7 may be excerpted.
  for (size_t i = cut; i < n; ++i) out.push_back(Shaped(KeptAt(history, i), 1 + i - cut < protected_start));
  while (!kept_.empty() && kept_base_ < cut) {  // compacted away
    kept_.pop_front();
    ++kept_base_;
  }
  return out;
}

}  // namespace velmar::runtime
