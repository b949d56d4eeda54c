// ChatEventStore: the timeline entries the chat view shows between an
// agent's messages (table chat_events), paged by an entry id.
//
// A page is the newest entries (no cursor), the entries older than
// before_id (newest first) or those newer than since_id (oldest first). The
// cursor is a (created_at, id) pair, so entries of the same instant are
// split by id and neither repeat nor go missing across pages.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/read_barrier.h"
#include "store/store.h"

namespace velmar::store {

struct ChatEvent {
  std::string id{};
  std::string workspace_id{};
  std::string agent_id{};
  std::string type{};
  std::string source{};
  std::string payload{};     // one JSON value
  int64_t created_at = 0;  // Unix nanoseconds
};

// The API form, the payload embedded as a JSON value.
std::string ChatEventJson(const ChatEvent& event);

struct ChatEventAppendOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::string type{};
  std::string source{};   // "system" when empty
  std::string payload{};  // "{}" when empty; otherwise must be JSON
};

struct ChatEventListOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::string before_id{};
  std::string since_id{};
  int limit = 0;  // 50 when 0 or less, at most 200
};

// The entry Append would store for the options (id and time set now), or
// its refusal of them; nothing is written.
Result<ChatEvent> NewChatEvent(ChatEventAppendOptions opts);

class ChatEventStore {
 public:
  explicit ChatEventStore(Store& s) : s_(s) {}

  Result<ChatEvent> Append(const base::Context& ctx, ChatEventAppendOptions opts);
  // One page; a cursor that names no entry of the agent gives an empty page.
  Result<std::vector<ChatEvent>> List(const base::Context& ctx, const ChatEventListOptions& opts);
  // Reads wait on it first (the daemon's event persister installs its
  // flush); copies of this store share it.
  ReadBarrier& read_barrier() const { return *read_barrier_; }

 private:
  Store& s_;
  std::shared_ptr<ReadBarrier> read_barrier_ = std::make_shared<ReadBarrier>();
};

inline ChatEventStore NewChatEventStore(Store& s) { return ChatEventStore(s); }

}  // namespace velmar::store
