// Departments and the department store.
//
// A department groups agents: a name, a look (colour, icon), an optional
// lead agent and a place in the display order. Each one is a small JSON
// file, <workspace>/.velmar/departments/<id>.json; agents point to their
// department by its id. The store caches nothing, so a file edited by hand
// is seen by the next call.
//
// Thread safety: one Store per workspace, shared by every caller of the
// process. Create, ApplyPatch and Delete hold its read/write lock
// exclusively (so two departments created at once never share an automatic
// sort order); Load and List share it. Other processes are not coordinated
// with: a record is replaced by writing "<id>.json.tmp" and renaming it over
// the record, so readers never see half a file.
//
// Ids become file names and may come from a model: an id that is empty,
// "." or "..", or holds "/", "\" or NUL names no department
// (kErrDepartmentNotFound) and never reaches the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::departments {

inline const base::ErrorKind kErrDepartmentNotFound{"departments: department not found"};

// One record, in file order.
struct Department {
  std::string id{};           // random UUID v4 text; also the file name
  std::string name{};         // always written, also when empty
  std::string description{};  // the other texts are left out of the file when empty
  std::string lead_agent_id{};
  std::string color{};
  std::string icon{};
  int64_t sort_order = 0;  // smaller first; left out when 0
  int64_t created_at = 0;  // Unix nanoseconds, UTC; 0 is the zero instant

  bool operator==(const Department&) const = default;
};

// Input of Create, stored as given (names are the callers' to check).
struct CreateOptions {
  std::string name{};
  std::string description{};
  std::string lead_agent_id{};
  std::string color{};
  std::string icon{};
  int64_t sort_order = 0;  // 0: the next free place after the others
};

// Input of ApplyPatch: an absent field keeps the stored value, a present one
// replaces it, an empty text included (so a lead can be cleared).
struct UpdatePatch {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> lead_agent_id{};
  std::optional<std::string> color{};
  std::optional<std::string> icon{};
  std::optional<int64_t> sort_order{};
};

// The store folder of a workspace: "<workspace>/.velmar/departments".
std::string Dir(std::string_view workspace);

// The bytes of a record file: two-space indented JSON in field order, no
// trailing newline, empty optional fields left out.
std::string EncodeDepartment(const Department& department);

class Store;

// Opens the store over dir, creating it and its parents (0700) when
// missing: "departments: create store dir \"<dir>\": <cause>".
base::Result<std::unique_ptr<Store>> NewStore(std::string dir);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }

  // A new record with a random id, created now.
  base::Result<Department> Create(const CreateOptions& options);
  // The record as its file holds it (the id inside is not compared).
  base::Result<Department> Load(std::string_view id) const;
  // Every readable record by sort order, then creation time; unreadable
  // files are left out.
  base::Result<std::vector<Department>> List() const;
  // Partial update; returns the record as written. Id and creation time
  // never change.
  base::Result<Department> ApplyPatch(std::string_view id, const UpdatePatch& patch);
  // Removes the record file. Agents that name the department are the
  // caller's to clear.
  base::Error Delete(std::string_view id);

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  friend base::Result<std::unique_ptr<Store>> NewStore(std::string dir);

  base::Result<Department> LoadLocked(std::string_view id) const;
  base::Error WriteLocked(std::string_view file_id, const Department& department) const;
  int64_t NextSortOrderLocked() const;

  const std::string dir_;
  // Shared for reads, exclusive for each change; guards the files.
  mutable std::shared_mutex mu_;
};

}  // namespace velmar::departments
