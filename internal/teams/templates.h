// Team templates: ready-made departments with their members, so one call
// can set up a whole team. They live in one user-editable JSON file
// (DefaultTemplatesPath) which is created with the built-in templates the
// first time it is needed; an existing file is never rewritten or merged.
//
// Thread safety: one read/write lock per Loader. Load holds it exclusively
// (including the first-use file creation); Lookup and the key collection of
// IDs share it. Two loaders on one file do not coordinate: the seed is
// written to "<path>.tmp" and renamed, so no reader sees half a file.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace velmar::teams {

inline const base::ErrorKind kErrTemplateNotFound{"teams: template not found"};

// One agent to hire. class_id is left out of the file when empty;
// system_prompt is always written.
struct Member {
  std::string name{};
  std::string role{};
  std::string class_id{};  // JSON key "class"
  std::string system_prompt{};

  bool operator==(const Member&) const = default;
};

// One template; the texts and members are left out of the file when empty.
struct Template {
  std::string id{};
  std::string name{};
  std::string description{};
  std::string icon{};
  std::string color{};
  std::vector<Member> members{};

  bool operator==(const Template&) const = default;
};

// "<home>/.velmar/team-templates.json".
std::string DefaultTemplatesPath(std::string_view home);

// The built-in templates, in order (dev, marketing, content).
const std::vector<Template>& Seed();

// The file's bytes for templates: a JSON array indented by two blanks,
// Korean text and emoji written as they are.
std::string EncodeTemplates(const std::vector<Template>& templates);

// Decodes the file's bytes (a JSON array of templates; null is no
// templates). Unknown keys are ignored; a key of the wrong type fails.
base::Result<std::vector<Template>> DecodeTemplates(std::string_view bytes);

class Loader {
 public:
  explicit Loader(std::string path) : path_(std::move(path)) {}
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Re-reads the file (creating it with the built-in templates when
  // absent) and returns the map from id to template. Templates with an
  // empty id are skipped; a later one replaces an earlier one of the same id.
  base::Result<std::map<std::string, Template>> Load();
  // Answers from memory once loaded; the first call loads.
  // kErrTemplateNotFound for an unknown id.
  base::Result<Template> Lookup(std::string_view id);
  // Always re-loads, then gives every id in ascending byte order.
  base::Result<std::vector<std::string>> IDs();

  const std::string& path() const { return path_; }

 private:
  base::Error EnsureFile() const;

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Template> templates_ VELMAR_GUARDED_BY(mu_);
  bool loaded_ VELMAR_GUARDED_BY(mu_) = false;
};

// A loader over path that has loaded nothing.
std::unique_ptr<Loader> NewLoader(std::string path);

}  // namespace velmar::teams
