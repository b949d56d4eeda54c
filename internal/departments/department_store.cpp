/*
 * Keeps department records as JSON files, one per id, and turns them into Department values and
 * back. Reads go from the file's bytes through DecodeDepartment, which matches keys against a
 * table of field decoders; writes go through EncodeDepartment, which fixes the key order. The
 * public Store methods take the lock and then call the Locked helpers, which take none themselves.
 * Nothing is kept in memory between calls, so the lock guards the files: it must span the whole of
 * a read followed by a write.
 */
#include "departments/department_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_folder.h"

namespace velmar::departments {
namespace {

using base::Error;
using base::OrderedJson;

constexpr std::string_view kDepartmentZeroInstant = "0001-01-01T00:00:00Z";
constexpr int64_t kSortOrderStep = 1000;

// ---- Encoding ------------------------------------------------------------

void AppendDepartmentText(std::string& out, std::string_view key, std::string_view value) {
  out += ",\n  ";
  base::AppendJsonString(out, key);
  out += ": ";
  base::AppendJsonString(out, value);
}

void AppendDepartmentOptionalText(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) AppendDepartmentText(out, key, value);
}

// ---- Decoding ------------------------------------------------------------
// The ordinary JSON rules: keys match without regard to ASCII case, unknown
// keys are ignored, null leaves a field as it is, a value of the wrong type
// fails the record.

Error DepartmentTypeMismatch(std::string_view field, std::string_view want, const OrderedJson& got) {
  std::string kind = base::json_folder::KindName(got);
  // A number also shows its value, as in "number 1.5", since the kind alone would not tell why an
  // integer field refused it.
  if (got.is_number()) kind += " " + base::Dump(got);
  return Error::New(fmt::format("json: cannot unmarshal {} into department field {} of type {}", kind, field, want));
}

Error DecodeDepartmentText(const OrderedJson& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return DepartmentTypeMismatch(field, "string", v);
  out = v.get<std::string>();
  return Error();
}

Error DecodeDepartmentInt(const OrderedJson& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return Error();
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Error();
  }
  if (v.is_number_float()) {
    // 3e3 is an integer written another way; 1.5 is not.
    const double d = v.get<double>();
    // The bound lies just below 2^63 (about 9.22e18), so the cast cannot overflow. 3e3 gives 3000,
    // 1.5 fails the rounding test and 1e19 fails the bound.
    if (std::nearbyint(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return Error();
    }
  }
  return DepartmentTypeMismatch(field, "int64", v);  // also an integer beyond int64
}

// The zero instant reads as 0: it lies outside the range of Unix
// nanoseconds, so it is recognised by its text.
Error DecodeDepartmentTime(const OrderedJson& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return DepartmentTypeMismatch(field, "time", v);
  const std::string text = v.get<std::string>();
  if (base::json_folder::IsZeroInstant(text)) {
    out = 0;
    return Error();
  }
  base::Result<int64_t> t = base::ParseRFC3339(text);
  // The parser's own error is passed on as it is, without the field name that a type mismatch
  // carries.
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

// One row of the decoding table. The decoders capture nothing, so they convert to plain function
// pointers and the table can be constexpr.
struct DepartmentField {
  std::string_view key;
  Error (*decode)(const OrderedJson& v, std::string_view key, Department& d);
};

const std::array<DepartmentField, 8>& DepartmentFields() {
  using V = const OrderedJson&;
  using K = std::string_view;
  static constexpr std::array<DepartmentField, 8> kFields = {{
      {"id", [](V v, K k, Department& d) { return DecodeDepartmentText(v, k, d.id); }},
      {"name", [](V v, K k, Department& d) { return DecodeDepartmentText(v, k, d.name); }},
      {"description", [](V v, K k, Department& d) { return DecodeDepartmentText(v, k, d.description); }},
      {"lead_agent_id", [](V v, K k, Department& d) { return DecodeDepartmentText(v, k, d.lead_agent_id); }},
      {"color", [](V v, K k, Department& d) { return DecodeDepartmentText(v, k, d.color); }},
      {"icon", [](V v, K k, Department& d) { return DecodeDepartmentText(v, k, d.icon); }},
      {"sort_order", [](V v, K k, Department& d) { return DecodeDepartmentInt(v, k, d.sort_order); }},
      {"created_at", [](V v, K k, Department& d) { return DecodeDepartmentTime(v, k, d.created_at); }},
  }};
  return kFields;
}

base::Result<Department> DecodeDepartment(std::string_view bytes) {
  base::Result<OrderedJson> doc = base::json_folder::ParseRecord(bytes);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into a department record", base::json_folder::KindName(*doc)));
  }
  Department d;
  // No key is required: a missing one leaves the default, so "{}" decodes to an empty record. Keys
  // that differ only in case, such as "name" and "NAME", fill the same field, and the one visited
  // last stands unless it is null.
  for (const auto& [key, v] : doc->items()) {
    for (const DepartmentField& field : DepartmentFields()) {
      if (base::json_folder::KeyIs(key, field.key)) {
        // Passes the table's spelling of the key, so an error names sort_order even where the file
        // says SORT_ORDER.
        VELMAR_RETURN_IF_ERROR(field.decode(v, field.key, d));
        break;
      }
    }
  }
  return d;
}

}  // namespace

std::string Dir(std::string_view workspace) { return std::string(workspace) + "/.velmar/departments"; }

std::string EncodeDepartment(const Department& d) {
  std::string out = "{\n  ";
  base::AppendJsonString(out, "id");
  out += ": ";
  base::AppendJsonString(out, d.id);
  AppendDepartmentText(out, "name", d.name);
  AppendDepartmentOptionalText(out, "description", d.description);
  AppendDepartmentOptionalText(out, "lead_agent_id", d.lead_agent_id);
  AppendDepartmentOptionalText(out, "color", d.color);
  AppendDepartmentOptionalText(out, "icon", d.icon);
  // A missing key reads back as 0, so leaving it out loses nothing; negative orders are written.
  if (d.sort_order != 0) {
    out += ",\n  \"sort_order\": ";
    out += std::to_string(d.sort_order);
  }
  // 0 is written as the zero instant, which DecodeDepartmentTime turns back into 0. The start of
  // 1970 is 0 in Unix nanoseconds too, so a file holding that time is rewritten with the zero
  // instant.
  AppendDepartmentText(out, "created_at",
                       d.created_at == 0 ? std::string(kDepartmentZeroInstant) : base::FormatRFC3339Nano(d.created_at));
  out += "\n}";
  return out;
}

base::Result<std::unique_ptr<Store>> NewStore(std::string dir) {
  if (Error err = base::MkdirAll(dir, base::kPrivateDirMode)) {
    return Error::Wrap("departments: create store dir " + base::Quote(dir), err);
  }
  return std::unique_ptr<Store>(new Store(std::move(dir)));
}

// The caller must hold mu_, shared or exclusive. Public methods use this rather than Load, because
// a std::shared_mutex must not be locked again by the thread that holds it.
base::Result<Department> Store::LoadLocked(std::string_view id) const {
  std::string bytes = VELMAR_TRY(base::json_folder::ReadRecord(dir_, id, kErrDepartmentNotFound, "departments"));
  base::Result<Department> department = DecodeDepartment(bytes);
  if (!department.ok()) return Error::Wrap("departments: unmarshal " + base::Quote(id), department.error());
  return department;
}

// The file is the one the record was loaded from: an id edited inside a
// file by hand never names another file (or a path outside the folder).
Error Store::WriteLocked(std::string_view file_id, const Department& department) const {
  return base::json_folder::WriteRecord(dir_, file_id, EncodeDepartment(department), "departments", department.id);
}

// Every "*.json" entry counts, readable or not, so a broken file still
// takes a place; of the readable ones the largest positive order wins.
int64_t Store::NextSortOrderLocked() const {
  base::Result<std::vector<std::string>> ids = base::json_folder::ListIDs(dir_);
  // A failed listing is not reported from here; Create goes on with 1000 and returns whatever its
  // write yields.
  if (!ids.ok()) return kSortOrderStep;
  int64_t largest = 0;
  for (const std::string& id : *ids) {
    base::Result<Department> d = LoadLocked(id);
    if (d.ok() && d->sort_order > largest) largest = d->sort_order;
  }
  if (largest > 0) {
    // A hand-edited order near the top of the range stays where it is
    // instead of wrapping to the front.
    return largest > INT64_MAX - kSortOrderStep ? INT64_MAX : largest + kSortOrderStep;
  }
  // Reached when no readable record has a positive order: two files with orders 0 and -7 give 2 *
  // 1000 + 1000 = 3000, and an empty folder gives 1000.
  return static_cast<int64_t>(ids->size()) * kSortOrderStep + kSortOrderStep;
}

base::Result<Department> Store::Create(const CreateOptions& options) {
  // Held from choosing the order until the file is written. Otherwise two callers could both see
  // 2000 as the largest and both take 3000.
  std::unique_lock lock(mu_);
  Department d;
  // 0 asks for an automatic place, which is at least 1000, so a record gets order 0 through
  // ApplyPatch and not from here.
  d.sort_order = options.sort_order != 0 ? options.sort_order : NextSortOrderLocked();
  d.id = base::NewUUID();
  d.created_at = base::NowUnixNanos();
  d.name = options.name;
  d.description = options.description;
  d.lead_agent_id = options.lead_agent_id;
  d.color = options.color;
  d.icon = options.icon;
  VELMAR_RETURN_IF_ERROR(WriteLocked(d.id, d));
  return d;
}

base::Result<Department> Store::Load(std::string_view id) const {
  std::shared_lock lock(mu_);
  return LoadLocked(id);
}

base::Result<std::vector<Department>> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids = VELMAR_TRY_WRAP(base::json_folder::ListIDs(dir_), "departments: list dir");
  std::vector<Department> out;
  for (const std::string& id : ids) {
    base::Result<Department> d = LoadLocked(id);
    if (d.ok()) out.push_back(std::move(*d));  // a broken file never breaks the list
  }
  // Records equal in both order and creation time keep the sequence ListIDs gave them, as the sort
  // is stable.
  std::stable_sort(out.begin(), out.end(), [](const Department& a, const Department& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.created_at < b.created_at;
  });
  return out;
}

base::Result<Department> Store::ApplyPatch(std::string_view id, const UpdatePatch& patch) {
  // Load, change and write happen under one exclusive lock, so two patches to different fields of
  // a record both survive.
  std::unique_lock lock(mu_);
  // A record that cannot be decoded returns here, before the write, so a patch never replaces a
  // broken file.
  Department d = VELMAR_TRY(LoadLocked(id));
  if (patch.name) d.name = *patch.name;
  if (patch.description) d.description = *patch.description;
  if (patch.lead_agent_id) d.lead_agent_id = *patch.lead_agent_id;
  if (patch.color) d.color = *patch.color;
  if (patch.icon) d.icon = *patch.icon;
  if (patch.sort_order) d.sort_order = *patch.sort_order;
  VELMAR_RETURN_IF_ERROR(WriteLocked(id, d));
  return d;
}

// The record is not decoded first, so a file with broken contents does not fail here for that
// reason.
base::Error Store::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  return base::json_folder::DeleteRecord(dir_, id, kErrDepartmentNotFound);
}

}  // namespace velmar::departments
