/*
 * Keeps agent records as one JSON file each in a directory, with a cache in memory that is checked
 * against file stamps. EncodeAgent and DecodeAgent translate between record and text; LoadLocked
 * and WriteLocked are the paths to a file that the public methods share. mu_ orders readers and
 * writers of the files, while cache_mu_ guards the cached records, the cached id list and the
 * pending activity times. Locks are taken in the order mu_, rewrite_mu_, cache_mu_. Activity times
 * are collected in memory, and a background thread writes them out in batches.
 */
#include "agents/agent_store.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_folder.h"

namespace velmar::agents {
namespace {

using base::Error;
using base::OrderedJson;

// Stands in the file for a time that is not set, so the time keys are present in each record;
// DecodeAgentTime turns it back into "unset".
constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

// ---- Encoding ------------------------------------------------------------

void AppendAgentKey(std::string& out, std::string_view key) {
  // Opens with a comma, so it fits only after a first member. EncodeAgent writes "id" by hand for
  // that reason.
  out += ",\n  ";
  base::AppendJsonString(out, key);
  out += ": ";
}

void AppendAgentText(std::string& out, std::string_view key, std::string_view value) {
  AppendAgentKey(out, key);
  base::AppendJsonString(out, value);
}

// An empty value leaves the key out altogether. Reading such a file leaves the field at its
// initial value.
void AppendAgentOptionalText(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) AppendAgentText(out, key, value);
}

void AppendAgentList(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  AppendAgentKey(out, key);
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // Elements stand one per line, indented by four; the comma comes before each element but the
    // first, so none trails the last.
    out += i == 0 ? "\n    " : ",\n    ";
    base::AppendJsonString(out, list[i]);
  }
  out += "\n  ]";
}

void AppendAgentTime(std::string& out, std::string_view key, std::optional<int64_t> unix_nanos) {
  AppendAgentText(out, key, unix_nanos ? base::FormatRFC3339Nano(*unix_nanos) : std::string(kZeroInstant));
}

// ---- Decoding ------------------------------------------------------------
// As the records have always been read: keys match without regard to ASCII
// case, unknown keys are ignored, null leaves a text, bool or time as it is
// (and clears a list), and a value of the wrong type fails the record.

Error AgentTypeMismatch(std::string_view field, std::string_view want, const OrderedJson& got) {
  return Error::New(
      fmt::format("json: cannot unmarshal {} into agent field {} of type {}", base::json_folder::KindName(got), field, want));
}

Error DecodeAgentText(const OrderedJson& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return AgentTypeMismatch(field, "string", v);
  out = v.get<std::string>();
  return Error();
}

Error DecodeAgentList(const OrderedJson& v, std::string_view field, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    // Null becomes "no list", which is not the same as an empty list; for tools the two are kept
    // apart through reading and writing.
    out.reset();
    return Error();
  }
  if (!v.is_array()) return AgentTypeMismatch(field, "[]string", v);
  std::vector<std::string> list;
  for (const OrderedJson& e : v) {
    // Starts empty for each element, so a null inside the array becomes an empty string, while a
    // number there fails the whole list.
    std::string s;
    VELMAR_RETURN_IF_ERROR(DecodeAgentText(e, field, s));
    list.push_back(std::move(s));
  }
  // Assigned only once each element has decoded, so a failure leaves the caller's list as it was.
  out = std::move(list);
  return Error();
}

// The zero instant reads as unset; it lies outside the range of Unix
// nanoseconds, so it is recognised by its text.
Error DecodeAgentTime(const OrderedJson& v, std::string_view field, std::optional<int64_t>& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return AgentTypeMismatch(field, "time", v);
  const std::string text = v.get<std::string>();
  if (base::json_folder::IsZeroInstant(text)) {
    out.reset();
    return Error();
  }
  base::Result<int64_t> t = base::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

Error DecodeAgentBool(const OrderedJson& v, std::string_view field, bool& out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return AgentTypeMismatch(field, "bool", v);
  out = v.get<bool>();
  return Error();
}

// One row per key of the record.
struct AgentField {
  std::string_view key;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  Error (*decode)(const OrderedJson& v, std::string_view key, Agent& a);
};

// Maps each key to the code that fills its field. A new field needs a row here, a larger array
// size in both places, and a line in EncodeAgent; without that last one the value is read but lost
// at the next write of the record.
const std::array<AgentField, 19>& AgentFields() {
  using V = const OrderedJson&;
  using K = std::string_view;
  static constexpr std::array<AgentField, 19> kFields = {{
      {"id", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.id); }},
      {"name", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.name); }},
      {"class", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.class_id); }},
      {"system_prompt", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.system_prompt); }},
      {"tools", [](V v, K k, Agent& a) { return DecodeAgentList(v, k, a.tools); }},
      {"model_override", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.model_override); }},
      {"provider", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.provider); }},
      {"parent_id", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.parent_id); }},
      {"created_at",
       [](V v, K k, Agent& a) {
         // created_at is a plain number with 0 for "not set", whereas the decoder works on an
         // optional. Loading the current value first lets a null leave it unchanged, and the zero
         // instant comes back as 0.
         std::optional<int64_t> t;
         if (a.created_at != 0) t = a.created_at;
         VELMAR_RETURN_IF_ERROR(DecodeAgentTime(v, k, t));
         a.created_at = t.value_or(0);
         return Error();
       }},
      {"session_id", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.session_id); }},
      {"last_active_at", [](V v, K k, Agent& a) { return DecodeAgentTime(v, k, a.last_active_at); }},
      {"archived", [](V v, K k, Agent& a) { return DecodeAgentBool(v, k, a.archived); }},
      {"archived_at", [](V v, K k, Agent& a) { return DecodeAgentTime(v, k, a.archived_at); }},
      {"avatar", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.avatar); }},
      {"department_id", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.department_id); }},
      {"instructions_mode", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.instructions_mode); }},
      {"instructions_root", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.instructions_root); }},
      {"last_instructions_hash", [](V v, K k, Agent& a) { return DecodeAgentText(v, k, a.last_instructions_hash); }},
      {"allowed_mcp_servers",
       [](V v, K k, Agent& a) {
         // The same bridge for a field without an "absent" state: null and [] both end as an empty
         // list, which EncodeAgent then leaves out.
         std::optional<std::vector<std::string>> list;
         if (!a.allowed_mcp_servers.empty()) list = a.allowed_mcp_servers;
         VELMAR_RETURN_IF_ERROR(DecodeAgentList(v, k, list));
         a.allowed_mcp_servers = list.value_or(std::vector<std::string>());
         return Error();
       }},
  }};
  return kFields;
}

base::Result<Agent> DecodeAgent(std::string_view bytes) {
  OrderedJson doc = VELMAR_TRY(base::json_folder::ParseRecord(bytes));
  if (!doc.is_object()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into an agent record", base::json_folder::KindName(doc)));
  }
  Agent a;
  for (const auto& [key, v] : doc.items()) {
    for (const AgentField& field : AgentFields()) {
      if (base::json_folder::KeyIs(key, field.key)) {
        // Gets the table's spelling of the key, not the file's, so error messages name the field
        // uniformly. One bad value fails the whole record.
        VELMAR_RETURN_IF_ERROR(field.decode(v, field.key, a));
        break;
      }
    }
  }
  return a;
}

// The legacy key of the class: only read, never written.
std::string LegacyRole(std::string_view bytes) {
  // Parses the bytes a second time, because DecodeAgent skips "role" as an unknown key. A failure
  // here only means there is no role to take over, so it gives an empty string and not an error.
  base::Result<OrderedJson> doc = base::json_folder::ParseRecord(bytes);
  if (!doc.ok() || !doc->is_object()) return "";
  std::string role;
  for (const auto& [key, v] : doc->items()) {
    if (base::json_folder::KeyIs(key, "role") && DecodeAgentText(v, "role", role)) return "";
  }
  return role;
}

}  // namespace

std::string AgentsDir(std::string_view workspace) { return std::string(workspace) + "/.velmar/agents"; }

// Writes the members by hand in a fixed order and layout, so equal records give equal text. Some
// keys are written even when empty; others are left out.
std::string EncodeAgent(const Agent& a) {
  std::string out = "{\n  ";
  base::AppendJsonString(out, "id");
  out += ": ";
  base::AppendJsonString(out, a.id);
  AppendAgentText(out, "name", a.name);
  AppendAgentText(out, "class", a.class_id);
  AppendAgentText(out, "system_prompt", a.system_prompt);
  // An absent list is written as null and an empty one as [], so the difference survives a round
  // trip.
  if (a.tools) {
    AppendAgentList(out, "tools", *a.tools);
  } else {
    AppendAgentKey(out, "tools");
    out += "null";
  }
  AppendAgentText(out, "model_override", a.model_override);
  AppendAgentOptionalText(out, "provider", a.provider);
  AppendAgentOptionalText(out, "parent_id", a.parent_id);
  AppendAgentTime(out, "created_at", a.created_at == 0 ? std::nullopt : std::optional<int64_t>(a.created_at));
  AppendAgentOptionalText(out, "session_id", a.session_id);
  AppendAgentTime(out, "last_active_at", a.last_active_at);
  if (a.archived) {
    AppendAgentKey(out, "archived");
    out += "true";
  }
  AppendAgentTime(out, "archived_at", a.archived_at);
  AppendAgentOptionalText(out, "avatar", a.avatar);
  AppendAgentOptionalText(out, "department_id", a.department_id);
  AppendAgentOptionalText(out, "instructions_mode", a.instructions_mode);
  AppendAgentOptionalText(out, "instructions_root", a.instructions_root);
  AppendAgentOptionalText(out, "last_instructions_hash", a.last_instructions_hash);
  if (!a.allowed_mcp_servers.empty()) AppendAgentList(out, "allowed_mcp_servers", a.allowed_mcp_servers);
  out += "\n}";
  return out;
}

base::Result<std::unique_ptr<Store>> NewStore(std::string dir) {
  // The store is built only once its directory is there; a failure comes back with the quoted
  // path.
  if (Error err = base::MkdirAll(dir, base::kPrivateDirMode)) {
    return Error::Wrap("agents: create store dir " + base::Quote(dir), err);
  }
  return std::unique_ptr<Store>(new Store(std::move(dir)));
}

Store::~Store() {
  {
    // The flag is set under the mutex the writer waits with, so the writer cannot check it, miss
    // the change and then sleep through the notification. The lock ends before the join, since the
    // writer needs it to wake up.
    std::lock_guard lock(cache_mu_);
    stopping_ = true;
  }
  activity_cv_.notify_all();
  // Not joinable when no activity was ever noted, as the thread starts with the first note.
  if (activity_writer_.joinable()) activity_writer_.join();
  // The writer leaves its loop without a last write, so what is still pending goes out here, after
  // the join.
  Flush();
}

// The caller holds cache_mu_. The time only moves forward: a stored 100 with a pending 150 gives
// 150, with a pending 90 it stays 100.
void Store::OverlayActivity(std::string_view file_id, Agent& agent) const {
  auto it = pending_activity_.find(file_id);
  if (it != pending_activity_.end() && (!agent.last_active_at || *agent.last_active_at < it->second)) {
    agent.last_active_at = it->second;
  }
}

// The caller holds mu_, shared or exclusive, but not cache_mu_, which is locked here in short
// sections. Several shared readers can be in here at once.
base::Result<Agent> Store::LoadLocked(std::string_view id) const {
  // Checked before a path is built from the id; an id that fails is reported like one that does
  // not exist.
  if (!base::json_folder::IsSafeID(id)) return Error::Of(kErrAgentNotFound);
  const std::string path = base::json_folder::RecordPath(dir_, id);
  base::Result<base::FileStamp> before = base::StatFileStamp(path);
  if (before.ok()) {
    std::lock_guard cache(cache_mu_);
    auto it = records_.find(id);
    // The same stamp is not enough: StampSettled must also accept it against the time the entry
    // was taken, otherwise the file is read again.
    if (it != records_.end() && it->second.stamp == *before && base::StampSettled(it->second.stamp, it->second.stamped_at)) {
      // A copy, so the overlaid activity time reaches the caller without changing the cached
      // record, which mirrors the file.
      Agent agent = it->second.agent;
      OverlayActivity(id, agent);
      return agent;
    }
  }
  // Taken before the read, so the cache entry does not claim to be newer than the bytes it holds.
  const int64_t read_at = base::NowUnixNanos();
  base::Result<std::string> bytes = base::json_folder::ReadRecord(dir_, id, kErrAgentNotFound, "agents");
  if (!bytes.ok()) {
    std::lock_guard cache(cache_mu_);
    // Drops the entry of a file that can no longer be read, so no old copy stays behind.
    records_.erase(std::string(id));
    return bytes.error();
  }
  base::Result<Agent> agent = DecodeAgent(*bytes);
  if (!agent.ok()) return Error::Wrap("agents: unmarshal " + base::Quote(id), agent.error());
  // Only a record without a class is searched for the old key, so an existing class wins over a
  // leftover role.
  if (agent->class_id.empty()) {
    if (std::string role = LegacyRole(*bytes); !role.empty()) {
      agent->class_id = role;
      // Rewritten at once so the file loses the legacy key; a failure only
      // means the next load migrates again.
      std::lock_guard rewrite(rewrite_mu_);
      (void)WriteLocked(id, *agent);
    }
  }
  std::lock_guard cache(cache_mu_);
  // Kept only when the file stood still while it was read (a rewrite above
  // keeps its own entry).
  if (before.ok()) {
    if (base::Result<base::FileStamp> after = base::StatFileStamp(path); after.ok() && *after == *before) {
      records_[std::string(id)] = CachedRecord{*after, read_at, *agent};
    }
  }
  OverlayActivity(id, *agent);
  return agent;
}

// Caches the list of ids by the directory's stamp, in the same way LoadLocked caches a record. The
// caller holds mu_.
base::Result<std::vector<std::string>> Store::ListIDsLocked() const {
  base::Result<base::FileStamp> before = base::StatFileStamp(dir_);
  if (before.ok()) {
    std::lock_guard cache(cache_mu_);
    if (dir_stamp_ == *before && base::StampSettled(*dir_stamp_, dir_stamped_at_)) return ids_;
  }
  const int64_t read_at = base::NowUnixNanos();
  std::vector<std::string> ids = VELMAR_TRY(base::json_folder::ListIDs(dir_));
  std::lock_guard cache(cache_mu_);
  if (base::Result<base::FileStamp> after = base::StatFileStamp(dir_); before.ok() && after.ok() && *after == *before) {
    dir_stamp_ = *after;
    dir_stamped_at_ = read_at;
    ids_ = ids;
  } else {
    // The directory changed during the listing or has no stamp. The ids are still returned, but
    // the next call lists again.
    dir_stamp_.reset();
  }
  return ids;
}

// The file is the one the record was loaded from: an id edited inside a
// file by hand never names another agent's file. Activity noted for that
// file goes along, so it needs no write of its own.
Error Store::WriteLocked(std::string_view file_id, const Agent& agent_in) const {
  // A copy, because the pending activity time is merged into it before it is encoded.
  Agent agent = agent_in;
  {
    std::lock_guard cache(cache_mu_);
    OverlayActivity(file_id, agent);
  }
  const int64_t written_at = base::NowUnixNanos();
  Error err = base::json_folder::WriteRecord(dir_, file_id, EncodeAgent(agent), "agents", agent.id);
  std::lock_guard cache(cache_mu_);
  // Dropped before the result is looked at: after a failed write the cache must not vouch for the
  // file, so the next load reads it.
  records_.erase(std::string(file_id));
  if (err) return err;
  // NoteActivity does not take mu_, so a newer time can arrive during the write. If 150 was
  // written and 200 has been noted since, the entry stays for the next flush.
  if (auto it = pending_activity_.find(file_id);
      it != pending_activity_.end() && agent.last_active_at && *agent.last_active_at >= it->second) {
    pending_activity_.erase(it);
  }
  if (base::Result<base::FileStamp> stamp = base::StatFileStamp(base::json_folder::RecordPath(dir_, file_id));
      stamp.ok()) {
    records_[std::string(file_id)] = CachedRecord{*stamp, written_at, std::move(agent)};
  }
  return Error();
}

// Takes only cache_mu_, which is free while a record file is being written, so noting activity
// does not wait for that write.
void Store::NoteActivity(std::string_view id, int64_t at_unix_nanos) {
  if (!base::json_folder::IsSafeID(id)) return;
  std::lock_guard cache(cache_mu_);
  int64_t& pending = pending_activity_[std::string(id)];
  // A new entry starts at 0, and the latest time wins: 300 followed by 200 stays 300.
  pending = std::max(pending, at_unix_nanos);
  // The thread starts with the first note. Checking and starting under cache_mu_ keeps two callers
  // from starting two threads, and stopping_ keeps one from starting during shutdown.
  if (!activity_writer_.joinable() && !stopping_) activity_writer_ = std::thread([this] { WriteActivityLoop(); });
  activity_cv_.notify_all();
}

void Store::WriteActivityLoop() {
  std::unique_lock cache(cache_mu_);
  while (!stopping_) {
    activity_cv_.wait(cache, [this] { return stopping_ || !pending_activity_.empty(); });
    if (stopping_) break;
    // Everything noted in the next moments goes out in the same writes.
    activity_cv_.wait_for(cache, kActivityWriteDelay, [this] { return stopping_; });
    if (stopping_) break;
    // Flush locks mu_ and then cache_mu_. Keeping cache_mu_ here would lock it twice in this
    // thread and reverse the order the other methods use.
    cache.unlock();
    Flush();
    cache.lock();
  }
}

void Store::Flush() {
  std::unique_lock lock(mu_);
  // The ids are copied out because WriteLocked locks cache_mu_ itself and removes entries from the
  // map.
  std::vector<std::string> ids;
  {
    std::lock_guard cache(cache_mu_);
    for (const auto& [id, at] : pending_activity_) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    base::Result<Agent> a = LoadLocked(id);
    // LoadLocked has already merged the pending time into the record, so writing it back is all
    // that is needed; on success WriteLocked clears the entry.
    if (a.ok() && !WriteLocked(id, *a)) continue;
    // A record that is gone or cannot be read or written keeps no activity
    // (the next turn notes it again).
    std::lock_guard cache(cache_mu_);
    pending_activity_.erase(id);
  }
}

base::Result<Agent> Store::Create(const CreateOptions& options) {
  Agent a;
  a.id = base::NewUUID();
  a.name = options.name;
  a.class_id = options.class_id;
  a.system_prompt = options.system_prompt;
  a.tools = options.tools;
  a.model_override = options.model_override;
  a.provider = options.provider;
  a.parent_id = options.parent_id;
  a.department_id = options.department_id;
  a.instructions_mode = options.instructions_mode;
  a.instructions_root = options.instructions_root;
  a.allowed_mcp_servers = options.allowed_mcp_servers;
  a.created_at = base::NowUnixNanos();
  // Locked only for the write: nobody else knows the new id yet.
  std::unique_lock lock(mu_);
  VELMAR_RETURN_IF_ERROR(WriteLocked(a.id, a));
  return a;
}

base::Result<Agent> Store::Load(std::string_view id) const {
  // A shared lock is enough even though a load may fill the cache or migrate a file, since those
  // steps have their own mutexes.
  std::shared_lock lock(mu_);
  return LoadLocked(id);
}

base::Result<std::vector<Agent>> Store::ListAll() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids = VELMAR_TRY_WRAP(ListIDsLocked(), "agents: list dir");
  std::vector<Agent> agents;
  for (const std::string& id : ids) {
    base::Result<Agent> a = LoadLocked(id);
    if (a.ok()) agents.push_back(std::move(*a));  // a broken record never breaks the list
  }
  // Oldest first. Records with equal times keep the order of the id list, and those without a
  // creation time, held as 0, come before any dated after 1970.
  std::stable_sort(agents.begin(), agents.end(),
                   [](const Agent& x, const Agent& y) { return x.created_at < y.created_at; });
  return agents;
}

base::Result<std::vector<Agent>> Store::List() const {
  std::vector<Agent> all = VELMAR_TRY(ListAll());
  std::erase_if(all, [](const Agent& a) { return a.archived; });
  return all;
}

base::Error Store::Update(const Agent& agent) {
  std::unique_lock lock(mu_);
  // Loaded only to make sure the record exists, so an update does not create one. The given agent
  // then replaces the whole record, unlike in ApplyPatch.
  base::Result<Agent> current = LoadLocked(agent.id);
  if (!current.ok()) return current.error();
  return WriteLocked(agent.id, agent);
}

base::Result<Agent> Store::ApplyPatch(std::string_view id, const UpdatePatch& patch) {
  // Held from the load to the write, so two patches to one agent cannot overwrite each other's
  // fields.
  std::unique_lock lock(mu_);
  Agent a = VELMAR_TRY(LoadLocked(id));
  // An unset member leaves the field alone, while a set but empty one clears it: a name of ""
  // empties the name.
  if (patch.name) a.name = *patch.name;
  if (patch.system_prompt) a.system_prompt = *patch.system_prompt;
  if (patch.tools) a.tools = *patch.tools;
  if (patch.model_override) a.model_override = *patch.model_override;
  if (patch.provider) {
    // A new runner starts a fresh session and gets its instructions again.
    if (*patch.provider != a.provider) {
      a.session_id.clear();
      a.last_instructions_hash.clear();
    }
    a.provider = *patch.provider;
  }
  if (patch.avatar) a.avatar = *patch.avatar;
  if (patch.department_id) a.department_id = *patch.department_id;
  if (patch.instructions_mode) a.instructions_mode = *patch.instructions_mode;
  if (patch.instructions_root) a.instructions_root = *patch.instructions_root;
  if (patch.allowed_mcp_servers) a.allowed_mcp_servers = *patch.allowed_mcp_servers;
  VELMAR_RETURN_IF_ERROR(WriteLocked(id, a));
  return a;
}

base::Error Store::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  {
    std::lock_guard cache(cache_mu_);
    records_.erase(std::string(id));
    // Removed together with the record, so the writer thread has no activity left to write for a
    // deleted agent.
    pending_activity_.erase(std::string(id));
  }
  return base::json_folder::DeleteRecord(dir_, id, kErrAgentNotFound);
}

base::Result<Agent> Store::Archive(std::string_view id) {
  std::unique_lock lock(mu_);
  Agent a = VELMAR_TRY(LoadLocked(id));
  // Archiving again writes nothing and keeps the first archived_at.
  if (a.archived) return a;
  a.archived = true;
  a.archived_at = base::NowUnixNanos();
  VELMAR_RETURN_IF_ERROR(WriteLocked(id, a));
  return a;
}

base::Result<Agent> Store::Restore(std::string_view id) {
  std::unique_lock lock(mu_);
  Agent a = VELMAR_TRY(LoadLocked(id));
  a.archived = false;
  // Cleared together with the flag, so a later Archive sets a fresh time.
  a.archived_at.reset();
  VELMAR_RETURN_IF_ERROR(WriteLocked(id, a));
  return a;
}

}  // namespace velmar::agents
