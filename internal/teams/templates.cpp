/*
 * Keeps team templates in a JSON file and a copy of them in memory. Load creates the file from the
 * embedded seed if it is absent, then reads, decodes and swaps in the new map, all under the
 * exclusive lock. Lookup answers from that map and loads just when nothing is loaded yet, while
 * IDs loads on each call. Encoding and decoding name the same keys separately, so a new field has
 * to be added to both.
 */
#include "teams/templates.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "embedded/velmar_teams_seed_data.h"

namespace velmar::teams {

using base::Error;
using base::Json;
using base::OrderedJson;

// "/home/u" and "/home/u/" give the same path; an empty home gives one directly under the root.
std::string DefaultTemplatesPath(std::string_view home) {
  std::string path(home);
  if (path.empty() || path.back() != '/') path += '/';
  return path + ".velmar/team-templates.json";
}

std::unique_ptr<Loader> NewLoader(std::string path) { return std::make_unique<Loader>(std::move(path)); }

namespace {

OrderedJson TeamMemberJson(const Member& m) {
  OrderedJson j = OrderedJson::object();
  j["name"] = m.name;
  j["role"] = m.role;
  if (!m.class_id.empty()) j["class"] = m.class_id;
  j["system_prompt"] = m.system_prompt;
  return j;
}

// A key left out here decodes back to an empty value, so encoding and then decoding gives an equal
// template.
OrderedJson TeamTemplateJson(const Template& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.id;
  j["name"] = t.name;
  if (!t.description.empty()) j["description"] = t.description;
  if (!t.icon.empty()) j["icon"] = t.icon;
  if (!t.color.empty()) j["color"] = t.color;
  if (!t.members.empty()) {
    OrderedJson members = OrderedJson::array();
    for (const Member& m : t.members) members.push_back(TeamMemberJson(m));
    j["members"] = std::move(members);
  }
  return j;
}

// A string field; null leaves the value as it is (the decoding of the file
// format this follows treats null as absent).
Error DecodeTeamText(const Json& obj, const char* key, std::string_view where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    // The text names the place, for example "cannot decode member.role: not a string".
    return Error::New("cannot decode " + std::string(where) + "." + key + ": not a string");
  }
  out = it->get<std::string>();
  return {};
}

// Checks types, not presence: a member without a name or role is accepted with empty texts.
base::Result<Member> DecodeTeamMember(const Json& j) {
  Member m;
  if (!j.is_object()) return Error::New("cannot decode member: not an object");
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "name", "member", m.name));
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "role", "member", m.role));
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "class", "member", m.class_id));
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "system_prompt", "member", m.system_prompt));
  return m;
}

base::Result<Template> DecodeTeamTemplate(const Json& j) {
  Template t;
  if (!j.is_object()) return Error::New("cannot decode template: not an object");
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "id", "template", t.id));
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "name", "template", t.name));
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "description", "template", t.description));
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "icon", "template", t.icon));
  VELMAR_RETURN_IF_ERROR(DecodeTeamText(j, "color", "template", t.color));
  auto members = j.find("members");
  if (members != j.end() && !members->is_null()) {
    if (!members->is_array()) return Error::New("cannot decode template.members: not an array");
    // One bad member fails its template, and through DecodeTemplates the whole file; nothing is
    // loaded in part.
    for (const Json& m : *members) t.members.push_back(VELMAR_TRY(DecodeTeamMember(m)));
  }
  return t;
}

// Writes data to path (the fixed "<file>.tmp" sibling), never through a link.
Error WriteTeamSeedTmp(const std::string& path, std::string_view data) {
  // O_TRUNC reuses a file left by an interrupted attempt, and O_NOFOLLOW makes the open fail if
  // the name is a symbolic link. The mode counts only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  if (Error err = base::WriteAll(fd, path, data)) {
    ::close(fd);
    return err;
  }
  // Synced before the caller renames it, so that a crash cannot leave the final name on a file
  // whose contents never reached the disk.
  if (::fsync(fd) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::ErrnoError("sync", path, err);
  }
  // Checked as well, since some file systems report a failed write only at close.
  if (::close(fd) != 0) return base::ErrnoError("close", path, errno);
  return {};
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string TeamParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string EncodeTemplates(const std::vector<Template>& templates) {
  OrderedJson array = OrderedJson::array();
  for (const Template& t : templates) array.push_back(TeamTemplateJson(t));
  return base::DumpIndent(array, 2);
}

base::Result<std::vector<Template>> DecodeTemplates(std::string_view bytes) {
  Json doc = VELMAR_TRY(base::ParseJsonText(bytes));
  std::vector<Template> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Error::New("cannot decode templates: not an array");
  for (const Json& t : doc) out.push_back(VELMAR_TRY(DecodeTeamTemplate(t)));
  return out;
}

const std::vector<Template>& Seed() {
  // A local static is initialized once even when several threads arrive together, so later calls
  // just return the reference.
  static const std::vector<Template> seed = [] {
    base::Result<std::vector<Template>> decoded = DecodeTemplates(embedded::SeedTemplatesJson);
    // The seed is part of the build and checked by the tests; a broken one
    // is a build fault, not a runtime condition.
    if (!decoded.ok()) std::abort();
    return *std::move(decoded);
  }();
  return seed;
}

// Called by Load with mu_ held exclusively, so threads sharing a Loader cannot write the same tmp
// file at once.
Error Loader::EnsureFile() const {
  if (path_.empty()) return Error::New("teams: empty templates path");
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return {};
  // Only ENOENT means the file is absent. After another failure, such as a denied directory, a
  // user's file may well exist and must not be replaced by the seed.
  if (errno != ENOENT) {
    return Error::Wrap("teams: stat " + base::Quote(path_), base::ErrnoError("stat", path_, errno));
  }
  const std::string dir = TeamParentDir(path_);
  VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "teams: create dir " + base::Quote(dir));
  const std::string data = EncodeTemplates(Seed());
  // In the same directory as the target, so the rename stays on one file system and replaces the
  // name in a single step.
  const std::string tmp = path_ + ".tmp";
  VELMAR_RETURN_IF_ERROR_WRAP(WriteTeamSeedTmp(tmp, data), "teams: write seed tmp");
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // Built before the unlink, which may change errno.
    const Error err = base::ErrnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Error::Wrap("teams: rename seed", err);
  }
  return {};
}

// The steps that return errors come before templates_ is assigned, so a missing or malformed file
// leaves the earlier map in use.
base::Result<std::map<std::string, Template>> Loader::Load() {
  std::unique_lock lock(mu_);
  VELMAR_RETURN_IF_ERROR(EnsureFile());
  const std::string bytes = VELMAR_TRY_WRAP(base::ReadFile(path_), "teams: read " + base::Quote(path_));
  std::vector<Template> list = VELMAR_TRY_WRAP(DecodeTemplates(bytes), "teams: parse " + base::Quote(path_));
  std::map<std::string, Template> templates;
  for (Template& t : list) {
    if (t.id.empty()) continue;
    // The key gets its own copy because t, id included, is moved into the map by the same call.
    std::string id = t.id;
    templates.insert_or_assign(std::move(id), std::move(t));
  }
  // Copied, not moved: the caller gets a map of its own that a later Load does not touch.
  templates_ = templates;
  loaded_ = true;
  return templates;
}

base::Result<Template> Loader::Lookup(std::string_view id) {
  {
    // The inner block ends this shared lock before Load asks for the exclusive one; holding it
    // across that call would deadlock the thread on itself.
    std::shared_lock lock(mu_);
    if (loaded_) {
      auto it = templates_.find(std::string(id));
      // An unknown id does not cause a re-read: a template added to the file later is found only
      // after Load or IDs has run.
      if (it == templates_.end()) return Error::Of(kErrTemplateNotFound);
      return it->second;
    }
  }
  // Two first callers may both get here and load in turn; the second just reads the file again.
  VELMAR_RETURN_IF_ERROR(Load().error());
  std::shared_lock lock(mu_);
  auto it = templates_.find(std::string(id));
  if (it == templates_.end()) return Error::Of(kErrTemplateNotFound);
  return it->second;
}

base::Result<std::vector<std::string>> Loader::IDs() {
  VELMAR_RETURN_IF_ERROR(Load().error());
  // Load has released its lock by now, so another Load may have come between; the ids are then
  // those of the newer map, still from one consistent state.
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(templates_.size());
  for (const auto& [id, t] : templates_) ids.push_back(id);  // std::map keeps byte order
  return ids;
}

}  // namespace velmar::teams
