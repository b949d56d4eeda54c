// LessonStore: short advice an agent has learned (table lessons), for one
// agent or, with an empty agent id, for every agent of the workspace.
// Lessons can be switched off without being deleted.
//
// Thread safety: stateless over the shared Store; any thread may call it.
// HasSimilar and Create are separate statements: two writers testing the
// same text at once can both create it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

// Times are Unix nanoseconds.
struct Lesson {
  std::string id{};
  std::string workspace_id{};
  std::string agent_id{};  // empty = every agent of the workspace
  std::string lesson{};
  std::string category{};
  std::string source{};
  bool active = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The API form: the field names as keys, times in RFC 3339 UTC.
std::string LessonJson(const Lesson& lesson);
// A JSON array of LessonJson; [] when the list is empty.
std::string LessonListJson(const std::vector<Lesson>& lessons);

struct LessonCreateOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::string lesson{};
  std::string category{};
  std::string source{};
};

class LessonStore {
 public:
  explicit LessonStore(Store& s) : s_(s) {}

  // Active from the start; the text is stored as given.
  Result<Lesson> Create(const base::Context& ctx, const LessonCreateOptions& opts);
  // The agent's active lessons and the active workspace-wide ones, newest first.
  Result<std::vector<Lesson>> ListForAgent(const base::Context& ctx, const std::string& workspace_id,
                                           const std::string& agent_id);
  // Every lesson of the workspace, newest first.
  Result<std::vector<Lesson>> List(const base::Context& ctx, const std::string& workspace_id);
  Error SetActive(const base::Context& ctx, const std::string& id, bool active);
  Error Delete(const base::Context& ctx, const std::string& id);
  // Every lesson of the agent, in every workspace; returns how many. An
  // empty agent id is refused rather than taken to mean the workspace-wide lessons.
  Result<int64_t> DeleteByAgent(const base::Context& ctx, const std::string& agent_id);
  // Whether a lesson of exactly this agent id (active or not) begins, in any
  // letter case, with the first 20 bytes of `text`, cut back to a whole
  // character. "%" and "_" in those bytes act as wildcards.
  Result<bool> HasSimilar(const base::Context& ctx, const std::string& workspace_id, const std::string& agent_id,
                          const std::string& text);

 private:
  Store& s_;
};

inline LessonStore NewLessonStore(Store& s) { return LessonStore(s); }

}  // namespace velmar::store
