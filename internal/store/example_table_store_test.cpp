// How a table store is written over Store: a thin class holding the Store,
// "required" checks before any statement, `?` statements with bound values,
// errors wrapped with the step, no-row mapped to the store's own not-found,
// a transaction where several statements must hold together.
#include <gtest/gtest.h>

#include "base/format.h"
#include "store/encoding.h"
#include "store/store.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

// done_at is empty for an open note, while its column holds 0 for the same state.
struct Note {
  std::string id;
  std::string workspace_id;
  std::vector<std::string> tags;
  std::optional<int64_t> done_at;
  int64_t created_at = 0;
};

class NoteStore {
 public:
  explicit NoteStore(Store& s) : s_(s) {}

  // The check runs before any statement, so a refused note leaves no trace. The returned Note is
  // the value built here, not a row read back.
  Result<Note> Create(const Context& ctx, const std::string& workspace_id, std::vector<std::string> tags) {
    if (workspace_id.empty()) return RequiredError("note", "workspace_id");
    Note n{NewID(), workspace_id, std::move(tags), std::nullopt, base::NowUnixNanos()};
    std::string tags_json = VELMAR_TRY(MarshalStringList(n.tags));
    // An open note is written as done_at 0, since the column does not take null.
    auto r = s_.Exec(ctx, "INSERT INTO notes (id, workspace_id, tags_json, done_at, created_at) VALUES (?, ?, ?, ?, ?)",
                     n.id, n.workspace_id, tags_json, int64_t{0}, n.created_at);
    if (!r.ok()) return base::Error::Wrap("store: create note", r.error());
    return n;
  }

  Result<Note> Get(const Context& ctx, const std::string& workspace_id, const std::string& id) {
    // The workspace is part of the condition, so another workspace's note id gives the same
    // not-found error as an unknown one.
    auto row = s_.QueryRow(ctx, "SELECT id, workspace_id, tags_json, done_at, created_at FROM notes WHERE workspace_id = ? AND id = ?",
                           workspace_id, id);
    // Must come before the general check: no row is an error as well and would otherwise be
    // wrapped as a failed read.
    if (base::Is(row.error(), kErrNoRows)) return base::Error::New("store: note not found");
    if (!row.ok()) return base::Error::Wrap("store: get note", row.error());
    return Scan(*row);
  }

  Result<std::vector<Note>> List(const Context& ctx, const std::string& workspace_id, int limit) {
    // A limit of 0 or less becomes 1 and one above 100 becomes 100.
    limit = std::clamp(limit, 1, 100);
    auto rows = s_.Query(ctx, "SELECT id, workspace_id, tags_json, done_at, created_at FROM notes WHERE workspace_id = ? ORDER BY created_at DESC LIMIT ?",
                         workspace_id, limit);
    if (!rows.ok()) return base::Error::Wrap("store: list notes", rows.error());
    std::vector<Note> out;
    // One row that does not scan fails the whole list; no partial result is returned.
    for (const Row& row : *rows) out.push_back(VELMAR_TRY(Scan(row)));
    return out;
  }

  // Marks every note of a workspace done, all or none.
  Result<int64_t> FinishAll(const Context& ctx, const std::string& workspace_id) {
    auto tx = VELMAR_TRY(s_.Begin(ctx));
    const int64_t now = base::NowUnixNanos();
    // Notes already done are left out, so they keep their first time and are not counted in the
    // result.
    auto n = tx->Exec(ctx, "UPDATE notes SET done_at = ? WHERE workspace_id = ? AND done_at = 0", now, workspace_id);
    if (!n.ok()) return base::Error::Wrap("store: finish notes", n.error());
    // The count is returned only after the commit succeeded; an earlier return leaves the update
    // uncommitted.
    if (base::Error err = tx->Commit()) return base::Error::Wrap("store: finish notes commit", err);
    return *n;
  }

 private:
  // Reads by position, so the SELECT lists in Get and List must keep this column order.
  static Result<Note> Scan(const Row& row) {
    Note n;
    std::string tags_json;
    int64_t done_at = 0;
    VELMAR_RETURN_IF_ERROR(row.Scan(&n.id, &n.workspace_id, &tags_json, &done_at, &n.created_at));
    n.tags = UnmarshalStringList(tags_json);
    // Turns the stored 0 back into an empty done_at.
    n.done_at = TimePtrFromUnixNano(done_at);
    return n;
  }
  // Held by reference, so the Store must outlive this object.
  Store& s_;
};

// A store's tests open their private database through the shared fixture.
class ExampleTableStoreTest : public TableStoreTest {};

TEST_F(ExampleTableStoreTest, CreateGetListFinish) {
  Store& store = *db_;
  ASSERT_TRUE(store.Exec(Context(), "CREATE TABLE notes (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL,"
                                    " tags_json TEXT NOT NULL DEFAULT '[]', done_at BIGINT NOT NULL DEFAULT 0,"
                                    " created_at BIGINT NOT NULL)").ok());
  NoteStore notes(store);

  EXPECT_EQ(notes.Create(Context(), "", {}).error().Message(), "store: note workspace_id required");
  auto a = notes.Create(Context(), "/ws", {"x", "y"});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(notes.Create(Context(), "/ws", {}).ok());

  auto got = notes.Get(Context(), "/ws", a->id);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(got->done_at.has_value());
  EXPECT_EQ(notes.Get(Context(), "/other", a->id).error().Message(), "store: note not found");

  EXPECT_EQ(notes.List(Context(), "/ws", 0).value().size(), 1u);  // limit clamped to 1
  EXPECT_TRUE(notes.List(Context(), "/none", 50).value().empty());
  // Both notes of the workspace were open, so two rows change.
  EXPECT_EQ(notes.FinishAll(Context(), "/ws").value_or(-1), 2);
  EXPECT_TRUE(notes.Get(Context(), "/ws", a->id)->done_at.has_value());
}

}  // namespace
}  // namespace velmar::store
