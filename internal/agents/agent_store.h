// Agent records and the agent store.
//
// Every agent of the company (CEO, master, executives, workers) is one small
// JSON file, <workspace>/.velmar/agents/<id>.json; there is no database table
// for agents. The same folder holds one sub-folder per agent for its
// instruction files, which the store ignores. The store keeps each record it
// read or wrote in memory with the stamp of its file (inode, size, times);
// every call still stats the file, so an edit made elsewhere is seen at once,
// while an unchanged record is never read and parsed again. The list of ids
// is kept the same way against the folder's stamp.
//
// Activity (NoteActivity: the time of an agent's last turn) is coalesced: the
// record shows it at once, and it is written to the file within
// kActivityWriteDelay, at Flush, or with the record's next write, so a busy
// agent's record is not rewritten and synced after every turn.
//
// Thread safety: one Store per workspace, shared by every caller of the
// process. A read/write lock makes each load-modify-write exclusive, so two
// patches of one agent never lose each other's changes; Load and ListAll
// read under the shared lock. Other processes are not coordinated with: a
// record is replaced by writing "<id>.json.tmp" and renaming it over the
// record, so readers never see a half-written file.
//
// Ids become file names, and callers pass ids that a model typed: an id that
// is empty, "." or "..", or holds "/", "\" or NUL names no agent
// (kErrAgentNotFound) and never reaches the file system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/thread_annotations.h"

namespace velmar::agents {

inline const base::ErrorKind kErrAgentNotFound{"agents: agent not found"};

// The longest an agent's noted activity waits before it reaches its file.
inline constexpr std::chrono::milliseconds kActivityWriteDelay{2000};

// One record, in file order. Times are Unix nanoseconds in UTC.
struct Agent {
  std::string id;  // random UUID v4 text; also the file name
  std::string name;
  std::string class_id;  // "class": the character class
  std::string system_prompt;
  std::optional<std::vector<std::string>> tools;  // written as null when absent
  std::string model_override;
  std::string provider;  // "claude-code", "codex-cli", "gemini-cli": coding-CLI agents
  std::string parent_id;
  int64_t created_at = 0;  // 0 stands for (and is written as) the zero instant
  std::string session_id;
  std::optional<int64_t> last_active_at;  // unset: written as the zero instant
  bool archived = false;
  std::optional<int64_t> archived_at;  // unset: written as the zero instant
  std::string avatar;
  std::string department_id;
  std::string instructions_mode;  // "managed", "external" or "" (none set up)
  std::string instructions_root;
  std::string last_instructions_hash;
  std::vector<std::string> allowed_mcp_servers;

  bool operator==(const Agent&) const = default;
};

// Input of Create: copied into the new record as given (nothing validated).
struct CreateOptions {
  std::string name;
  std::string class_id;
  std::string system_prompt;
  std::optional<std::vector<std::string>> tools;
  std::string model_override;
  std::string provider;
  std::string parent_id;
  std::string department_id;
  std::string instructions_mode;
  std::string instructions_root;
  std::vector<std::string> allowed_mcp_servers;
};

// Input of ApplyPatch: an absent field keeps the stored value, a present one
// (even empty) replaces it.
struct UpdatePatch {
  std::optional<std::string> name;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model_override;
  std::optional<std::string> provider;  // a different provider also clears session_id and last_instructions_hash
  std::optional<std::string> avatar;
  std::optional<std::string> department_id;
  std::optional<std::string> instructions_mode;
  std::optional<std::string> instructions_root;
  std::optional<std::vector<std::string>> allowed_mcp_servers;
};

// The store folder of a workspace: "<workspace>/.velmar/agents".
std::string AgentsDir(std::string_view workspace);

// The bytes of a record file: two-space indented JSON in field order, no
// trailing newline, "no"-when-empty fields left out.
std::string EncodeAgent(const Agent& agent);

class Store;

// Opens the store over dir, creating it and its parents (0700) when
// missing: "agents: create store dir \"<dir>\": <cause>".
base::Result<std::unique_ptr<Store>> NewStore(std::string dir);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Writes the activity still waiting.
  ~Store();

  const std::string& dir() const { return dir_; }

  // A new record: a random id, created now, the options' fields as given.
  base::Result<Agent> Create(const CreateOptions& options);
  // The record of id. A record with an empty class but a legacy "role" takes
  // the role as its class and is rewritten at once (a failed rewrite is
  // ignored).
  base::Result<Agent> Load(std::string_view id) const;
  // Every record, archived ones included, oldest first; records that fail to
  // load are skipped. A missing folder is an error ("agents: list dir: ...").
  base::Result<std::vector<Agent>> ListAll() const;
  // ListAll without the archived records.
  base::Result<std::vector<Agent>> List() const;
  // Replaces the whole stored record of agent.id, which must exist.
  base::Error Update(const Agent& agent);
  // Partial update; returns the record as written.
  base::Result<Agent> ApplyPatch(std::string_view id, const UpdatePatch& patch);
  // Removes the record file only (instruction folder and history stay).
  base::Error Delete(std::string_view id);
  // Marks the agent fired; an archived agent keeps its first archive time.
  base::Result<Agent> Archive(std::string_view id);
  // Clears the fired mark (and writes, archived or not).
  base::Result<Agent> Restore(std::string_view id);

  // The agent was active at at_unix_nanos: loads show it from now on, and
  // the record's file gets it within kActivityWriteDelay (an earlier time
  // than the one noted or stored changes nothing).
  void NoteActivity(std::string_view id, int64_t at_unix_nanos);
  // Writes every noted activity that is not in its file yet.
  void Flush();

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  friend base::Result<std::unique_ptr<Store>> NewStore(std::string dir);

  base::Result<Agent> LoadLocked(std::string_view id) const;
  base::Result<std::vector<std::string>> ListIDsLocked() const;
  base::Error WriteLocked(std::string_view file_id, const Agent& agent) const;
  // The noted activity of file_id laid over a record of it.
  void OverlayActivity(std::string_view file_id, Agent& agent) const;
  void WriteActivityLoop();

  struct CachedRecord {
    base::FileStamp stamp;
    int64_t stamped_at = 0;
    Agent agent;
  };

  const std::string dir_;
  // Shared for reads, exclusive for each load-modify-write; guards the files.
  mutable std::shared_mutex mu_;
  // Serialises the legacy-role rewrites that loads do under the shared lock.
  mutable std::mutex rewrite_mu_;

  // Taken inside mu_ (either mode) or alone, never the other way round.
  mutable std::mutex cache_mu_;
  // By file id: the record as last read from or written to its file.
  mutable std::map<std::string, CachedRecord, std::less<>> records_ VELMAR_GUARDED_BY(cache_mu_);
  // The ids of the folder as of dir_stamp_.
  mutable std::optional<base::FileStamp> dir_stamp_ VELMAR_GUARDED_BY(cache_mu_);
  mutable int64_t dir_stamped_at_ VELMAR_GUARDED_BY(cache_mu_) = 0;
  mutable std::vector<std::string> ids_ VELMAR_GUARDED_BY(cache_mu_);
  // By file id: activity noted and not yet in the file.
  mutable std::map<std::string, int64_t, std::less<>> pending_activity_ VELMAR_GUARDED_BY(cache_mu_);
  std::condition_variable activity_cv_;
  bool stopping_ VELMAR_GUARDED_BY(cache_mu_) = false;
  std::thread activity_writer_;  // started by the first NoteActivity
};

}  // namespace velmar::agents
