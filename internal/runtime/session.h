// Session files: one conversation of a native runtime, kept in memory as a
// message list and persisted as an append-only file of JSON lines,
// <dir>/<id>.jsonl (by default ~/.velmar/sessions).
//
// Each line is one record, {"ts":...,"turn":{"messages":[...]}} or
// {"ts":...,"compact":{"messages":[...],"summary":...,"removed":n}}, synced to
// stable storage before the writing call returns. Replaying the file rebuilds
// the list: a compact record replaces everything before it.
//
// Thread safety: every method may be called from any thread. Messages takes
// the read lock; AppendTurn, ApplyCompaction and Close take the write lock,
// so a reader never sees half a turn and records never interleave. Nothing
// guards against two processes appending to the same file.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/thread_annotations.h"
#include "runtime/compaction_result.h"
#include "runtime/conversation.h"

namespace velmar::runtime {

// The longest record line: far above what one turn of the tools makes (a
// 10 MiB file or shell output, JSON-escaped, a few times over). The writer
// refuses a longer record and replay skips a longer line as corrupt, so every
// record written is read back.
inline constexpr size_t kMaxSessionLineBytes = 256 * 1024 * 1024;

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Path() const { return path_; }

  // A copy of the current history; changing it never changes the session.
  std::vector<Message> Messages() const;
  // The same messages shared (immutable), not copied: the runtime keeps
  // these as its history, so an agent's history is held once in memory.
  MessageList SharedMessages() const;
  // The last n shared messages (fewer when the history is shorter).
  MessageList SharedTail(size_t n) const;
  // Counts the changes of the history (turns appended, compactions applied):
  // a holder of a copy taken at one revision knows it is still current while
  // the revision stays the same.
  uint64_t Revision() const;

  // Stamps messages whose CreatedAt is 0 with one shared time (the caller's
  // messages stay as they are), writes one turn record and then appends the
  // stamped copies. No messages: nothing is written. On failure (also a
  // record over kMaxSessionLineBytes) the history is unchanged and the file
  // is put back to its size before the write.
  base::Error AppendTurn(const std::vector<Message>& messages);

  // Writes one compact record and replaces the history with the result's
  // messages (not stamped).
  base::Error ApplyCompaction(const CompactionResult& result);

  // Closes the file; later writes fail with "session: closed" while Messages
  // keeps answering. Closing again succeeds.
  base::Error Close();

  // Lets go of the history in memory (an agent that has been idle a while):
  // the next call that needs it replays the file, which holds the same
  // messages. Nothing changes for callers, revision included. Kept in memory
  // when the file is closed or ends in a torn record.
  void Unload();
  bool Loaded() const;

 private:
  friend base::Result<std::shared_ptr<Session>> NewSession(const std::string& dir);
  friend base::Result<std::shared_ptr<Session>> OpenSession(const std::string& dir, const std::string& id);

  Session(std::string id, std::string dir, std::string path, std::unique_ptr<base::AppendFile> file,
          std::vector<Message> messages);
  // Writes one record line and syncs it; the write lock is held.
  base::Error WriteRecordLocked(const std::string& record);
  // Replays the file after an Unload; the write lock is held.
  void ReloadLocked() const;
  // The history for a reader: under the read lock when it is in memory,
  // else reloaded under the write lock.
  template <typename F>
  auto ReadHistory(F&& read) const;

  mutable std::shared_mutex mu_;
  const std::string id_;
  const std::string dir_;
  const std::string path_;
  std::unique_ptr<base::AppendFile> file_ VELMAR_GUARDED_BY(mu_);  // none once closed
  mutable MessageList messages_ VELMAR_GUARDED_BY(mu_);
  mutable bool unloaded_ VELMAR_GUARDED_BY(mu_) = false;  // messages_ is empty until replayed
  uint64_t revision_ VELMAR_GUARDED_BY(mu_) = 0;
  // A failed write left bytes that could not be cut off again: the next
  // record starts on a fresh line so it is not glued onto the fragment.
  bool torn_tail_ VELMAR_GUARDED_BY(mu_) = false;
};

// A new session with a fresh id and an empty history; creates the folder
// (0700) and the file (0600).
base::Result<std::shared_ptr<Session>> NewSession(const std::string& dir);

// Replays <dir>/<id>.jsonl and reopens it for appending. The id must be a
// native session id; the file must exist. Corrupt and record-less lines are
// skipped with a warning on standard error.
base::Result<std::shared_ptr<Session>> OpenSession(const std::string& dir, const std::string& id);

// 16 characters of 0-9 and a-f.
bool IsNativeSessionID(std::string_view text);

}  // namespace velmar::runtime
