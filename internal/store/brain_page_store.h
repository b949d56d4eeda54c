// BrainPageStore: the knowledge pages of each workspace (table brain_pages),
// addressed by workspace id and slug. A page can be archived (kept, hidden
// from ordinary reads) and soft-deleted (undone by Restore); rows are never
// removed.
//
// Thread safety: stateless over the shared Store; any thread may call it.
// Update and AppendTimeline are one statement each and write only what they
// change, so concurrent edits of different fields and appends all land.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

// Times are Unix nanoseconds.
struct BrainPage {
  std::string id{};
  std::string workspace_id{};
  std::string slug{};
  std::string type{};
  std::string title{};
  std::vector<std::string> tags{};
  std::string body{};
  std::string timeline{};  // entries one per line
  std::string source{};
  std::string owner_agent_id{};  // empty = a page of the whole workspace
  double confidence = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> deleted_at{};
  std::optional<int64_t> archived_at{};
};

struct BrainPageCreateOptions {
  std::string workspace_id{};
  std::string slug{};  // empty = SlugifyBrainTitle(title), or a random id when that is empty
  std::string type{};  // empty = "project"
  std::string title{};
  std::vector<std::string> tags{};
  std::string body{};
  std::string timeline{};
  std::string source{};
  std::string owner_agent_id{};
  double confidence = 0;  // 0 = 1.0
};

// Absent fields keep the stored value; present ones are written, empty included.
struct BrainPageUpdateOptions {
  std::optional<std::string> title{};
  std::optional<std::string> type{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::string> body{};
  std::optional<std::string> timeline{};
  std::optional<std::string> source{};
  std::optional<std::string> owner_agent_id{};
  std::optional<double> confidence{};
};

struct BrainPageListOptions {
  std::string workspace_id{};  // required
  std::string query{};         // words; a page matching any one of them is found
  std::string type{};
  std::string owner_agent_id{};
  bool include_global = false;  // with an owner: also the pages without owner
  bool include_deleted = false;
  bool include_archived = false;
  int limit = 0;  // 10 when 0 or less
};

// Lower-cased letters and digits of any script, every run of other
// characters between them turned into one "-"; "" when none is left.
std::string SlugifyBrainTitle(std::string_view title);

class BrainPageStore {
 public:
  explicit BrainPageStore(Store& s) : s_(s) {}

  Result<BrainPage> Create(const base::Context& ctx, const BrainPageCreateOptions& opts);
  // A live page (neither archived nor deleted).
  Result<BrainPage> Get(const base::Context& ctx, const std::string& workspace_id, const std::string& slug);
  // A page that is not deleted, archived or not.
  Result<BrainPage> GetIncludingArchived(const base::Context& ctx, const std::string& workspace_id,
                                         const std::string& slug);
  // The page in any state.
  Result<BrainPage> GetIncludingDeleted(const base::Context& ctx, const std::string& workspace_id,
                                        const std::string& slug);
  // Live pages only; the slug never changes.
  Result<BrainPage> Update(const base::Context& ctx, const std::string& workspace_id, const std::string& slug,
                           const BrainPageUpdateOptions& opts);
  // Adds the trimmed entry as the timeline's last line (live pages only).
  Result<BrainPage> AppendTimeline(const base::Context& ctx, const std::string& workspace_id,
                                   const std::string& slug, const std::string& entry);
  // Most recently updated first.
  Result<std::vector<BrainPage>> List(const base::Context& ctx, const BrainPageListOptions& opts);
  Error Archive(const base::Context& ctx, const std::string& workspace_id, const std::string& slug);
  Result<BrainPage> Unarchive(const base::Context& ctx, const std::string& workspace_id, const std::string& slug);
  // Soft delete.
  Error Delete(const base::Context& ctx, const std::string& workspace_id, const std::string& slug);
  // Clears the delete mark only; an archived page stays archived.
  Result<BrainPage> Restore(const base::Context& ctx, const std::string& workspace_id, const std::string& slug);

 private:
  Result<BrainPage> Read(const base::Context& ctx, const std::string& workspace_id, const std::string& slug,
                         bool include_deleted, bool include_archived);
  Store& s_;
};

inline BrainPageStore NewBrainPageStore(Store& s) { return BrainPageStore(s); }

}  // namespace velmar::store
