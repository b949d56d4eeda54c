// The rule-based summary of the messages that compaction takes out of a
// history: counts, tools, the latest requests, keyword highlights (English and
// Korean), pending work, key files, the latest text and a bounded timeline,
// wrapped in <summary> tags. No model is asked. Every collected item is
// bounded, so the summary stays small whatever the size of the run.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/conversation.h"

namespace velmar::runtime {

inline constexpr size_t kCompactMaxTimelineEntries = 40;
inline constexpr size_t kCompactTimelineHeadEntries = 8;

// The key files of one message: its smallest distinct paths, at most 8.
// The summary's key files are the smallest of those of all its messages, so
// a caller may keep them per message instead of scanning texts again.
std::vector<std::string> MessageKeyFiles(const Message& message);

// The summary of a run of messages built one message at a time, for a run
// that only grows at its end (what compaction takes out of a history that
// grows): each message is read once, when it is added, and Summary costs the
// same however long the run is. Summary equals SummarizeMessages of the
// added messages. A plain value; not thread-safe.
class SummaryBuilder {
 public:
  // key_files, when given, is MessageKeyFiles of the message.
  void Add(const Message& message, const std::vector<std::string>* key_files = nullptr);
  size_t size() const { return count_; }
  std::string Summary() const;

 private:
  size_t count_ = 0;
  size_t users_ = 0, assistants_ = 0, tools_ = 0;
  std::set<std::string> tool_names_;
  std::deque<std::string> recent_requests_;
  std::array<std::vector<std::string>, 3> highlights_;  // decisions, preferences, open questions
  std::deque<std::string> pending_;
  std::set<std::string, std::less<>> key_files_;
  std::optional<std::string> current_;
  std::vector<std::string> timeline_head_;
  std::deque<std::string> timeline_tail_;
};

// The whole summary of a run of messages ("<summary>" ... "</summary>").
// per_message_key_files, when given, holds MessageKeyFiles of each message.
std::string SummarizeMessages(std::span<const Message> messages,
                              std::span<const std::vector<std::string>* const> per_message_key_files = {});

namespace detail {
// Whitespace-separated fields of text that look like source or config paths,
// in text order, repeats included.
std::vector<std::string> ExtractFileCandidates(std::string_view text);
// Each block's rendering cut to 160 characters, joined with " | ".
std::string SummarizeBlocks(const std::vector<ContentBlock>& blocks);
}  // namespace detail

}  // namespace velmar::runtime
