/*
 * Stores lessons as rows of the lessons table and renders them as JSON. The queries that return
 * whole lessons share one column list and pass their rows to ScanLessons, and both JSON functions
 * go through WriteLesson, so a lesson looks the same alone or in a list. Failed statements come
 * back wrapped in a "store: ..." text, while a SetActive or Delete that touches no row yields
 * kErrLessonNotFound. Create does not call HasSimilar, so a caller that wants to avoid
 * near-duplicates has to ask first.
 */
#include "store/lesson_store.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// ScanLessons binds these by position, so a column added, dropped or moved here needs the same
// change there. The INSERT in Create spells out its own list.
constexpr const char* kLessonColumns =
    "id, workspace_id, agent_id, lesson, category, source, active, created_at, updated_at";

// How much of a new lesson's text must match the start of an existing one.
constexpr size_t kSimilarPrefixBytes = 20;

Result<std::vector<Lesson>> ScanLessons(const Rows& rows) {
  std::vector<Lesson> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Lesson l;
    // One row that fails to scan ends the whole call with an error; the caller never receives a
    // partial list.
    VELMAR_RETURN_IF_ERROR_WRAP(row.Scan(&l.id, &l.workspace_id, &l.agent_id, &l.lesson, &l.category, &l.source,
                                         &l.active, &l.created_at, &l.updated_at),
                                "store: scan lesson");
    out.push_back(std::move(l));
  }
  return out;
}

void WriteLesson(base::JsonWriter& w, const Lesson& l) {
  w.BeginObject();
  w.Key("ID").String(l.id);
  w.Key("WorkspaceID").String(l.workspace_id);
  w.Key("AgentID").String(l.agent_id);
  w.Key("Lesson").String(l.lesson);
  w.Key("Category").String(l.category);
  w.Key("Source").String(l.source);
  w.Key("Active").Bool(l.active);
  w.Key("CreatedAt").String(base::FormatRFC3339Nano(l.created_at));
  w.Key("UpdatedAt").String(base::FormatRFC3339Nano(l.updated_at));
  w.EndObject();
}

}  // namespace

std::string LessonJson(const Lesson& lesson) {
  base::JsonWriter w;
  WriteLesson(w, lesson);
  return w.Take();
}

std::string LessonListJson(const std::vector<Lesson>& lessons) {
  if (lessons.empty()) return "[]";
  base::JsonWriter w;
  w.BeginArray();
  for (const Lesson& l : lessons) WriteLesson(w, l);
  w.EndArray();
  return w.Take();
}

Result<Lesson> LessonStore::Create(const Context& ctx, const LessonCreateOptions& opts) {
  // The workspace is tested before the text, so options lacking both report workspace_id. Agent
  // id, category and source may be empty.
  if (opts.workspace_id.empty()) return RequiredError("lesson", "workspace_id");
  if (opts.lesson.empty()) return RequiredError("lesson", "text");
  Lesson l;
  l.id = NewID();
  l.workspace_id = opts.workspace_id;
  l.agent_id = opts.agent_id;
  l.lesson = opts.lesson;
  l.category = opts.category;
  l.source = opts.source;
  l.active = true;
  // A single clock reading serves both fields, so a lesson that was never changed has equal times.
  l.created_at = l.updated_at = base::NowUnixNanos();
  // The active column is the literal 1 in the SQL, giving eight placeholders for nine columns. It
  // has to agree with the l.active = true above, because the returned lesson is this struct and
  // not a row read back.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "INSERT INTO lessons (id, workspace_id, agent_id, lesson, category, source, active, created_at, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
              l.id, l.workspace_id, l.agent_id, l.lesson, l.category, l.source, l.created_at, l.updated_at),
      "store: create lesson");
  return l;
}

Result<std::vector<Lesson>> LessonStore::ListForAgent(const Context& ctx, const std::string& workspace_id,
                                                      const std::string& agent_id) {
  // The parentheses matter: AND binds tighter than OR, so without them the workspace-wide lessons
  // of other workspaces, and inactive ones, would match too. With an empty agent id both halves
  // ask the same thing and only workspace-wide lessons return.
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
               std::string("SELECT ") + kLessonColumns +
                   " FROM lessons WHERE workspace_id = ? AND active = 1 AND (agent_id = ? OR agent_id = '') "
                   "ORDER BY created_at DESC",
               workspace_id, agent_id),
      "store: list lessons for agent");
  return ScanLessons(rows);
}

Result<std::vector<Lesson>> LessonStore::List(const Context& ctx, const std::string& workspace_id) {
  // No condition on active here, so switched-off lessons are listed as well, unlike in
  // ListForAgent.
  auto rows = VELMAR_TRY_WRAP(s_.Query(ctx,
                                       std::string("SELECT ") + kLessonColumns +
                                           " FROM lessons WHERE workspace_id = ? ORDER BY created_at DESC",
                                       workspace_id),
                              "store: list lessons");
  return ScanLessons(rows);
}

Error LessonStore::SetActive(const Context& ctx, const std::string& id, bool active) {
  // updated_at moves even when the flag already had the requested value.
  auto n = VELMAR_TRY_WRAP(
      s_.Exec(ctx, "UPDATE lessons SET active = ?, updated_at = ? WHERE id = ?", active, base::NowUnixNanos(), id),
      "store: set active lesson");
  if (n == 0) return Error::Of(kErrLessonNotFound);
  return Error();
}

Error LessonStore::Delete(const Context& ctx, const std::string& id) {
  auto n = VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM lessons WHERE id = ?", id), "store: delete lesson");
  if (n == 0) return Error::Of(kErrLessonNotFound);
  return Error();
}

Result<int64_t> LessonStore::DeleteByAgent(const Context& ctx, const std::string& agent_id) {
  // The DELETE below has no workspace condition, so an empty id would reach across all workspaces.
  // For a real agent without lessons the result is a count of 0, not kErrLessonNotFound.
  if (agent_id.empty()) return RequiredError("lesson", "agent_id");
  return VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM lessons WHERE agent_id = ?", agent_id),
                         "store: delete lessons by agent");
}

Result<bool> LessonStore::HasSimilar(const Context& ctx, const std::string& workspace_id,
                                     const std::string& agent_id, const std::string& text) {
  // Without this the pattern would be a bare "%", which matches every lesson of the agent.
  if (text.empty()) return false;
  // A cut inside a multi-byte character would be invalid UTF-8, which the
  // server refuses; back off to the last whole character.
  const std::string pattern = std::string(base::TruncateBytes(text, kSimilarPrefixBytes)) + "%";
  // Both sides are lowered by the server, so case is folded by one set of rules. For example
  // "ALWAYS RUN THE TESTS first" is cut after 20 bytes to "ALWAYS RUN THE TESTS%" and finds a
  // stored "Always Run The Tests before committing". The agent id is compared for equality, so
  // workspace-wide lessons are not considered for a named agent.
  auto row = s_.QueryRow(ctx,
                         "SELECT COUNT(*) FROM lessons WHERE workspace_id = ? AND agent_id = ? "
                         "AND lower(lesson) LIKE lower(?)",
                         workspace_id, agent_id, pattern);
  if (!row.ok()) return Result<bool>(false, Error::Wrap("store: check similar", row.error()));
  return row->Int64(0) > 0;
}

}  // namespace velmar::store
