// The knowledge-aware write_file: the base tool's row (file_tools.cpp) over
// an ArtifactMemory that keeps the written file as a brain page, declared
// with texts of its own (specs/write_file.knowledge.*).
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"
#include "store/brain_page_store.h"
#include "tools/files/file_tools.h"
#include "tools/files/paths.h"
#include "tools/knowledge/knowledge_tool_parts.h"
#include "tools/text_fields.h"

namespace velmar::tools::detail {

namespace {

// The accepted knowledge_type values. Remember compares after trimming but with case kept, so
// "Lesson" is refused, while a blank value has already become "project".
constexpr std::string_view kArtifactPageTypes[] = {"project", "decision", "issue", "workflow", "lesson", "agent"};

// The last element without its extension.
std::string ArtifactStem(std::string_view element) {
  // Extension keeps its dot, so "Q3 Plan.md" gives "Q3 Plan". A name that is all extension, like
  // ".gitignore", gives an empty stem, which callers must handle.
  const std::string ext = Extension(element);
  return std::string(element.substr(0, element.size() - ext.size()));
}

// Turns nanoseconds into whole seconds and formats them in the process time zone, so the date in a
// timeline entry follows TZ rather than UTC.
std::string ArtifactLocalDate() {
  const std::time_t now = static_cast<std::time_t>(base::NowUnixNanos() / 1000000000);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The path as the page names it: relative to the daemon's working folder
// when it lies below it, else the file's name.
std::string ArtifactDisplayPath(const std::string& path) {
  if (base::Result<std::string> cwd = WorkingDir(); cwd.ok()) {
    base::Result<std::string> rel = RelPath(*cwd, path);
    // A relative path that climbs out starts with "..". That case, like a failed lookup of either
    // path, falls through to the bare file name instead of becoming an error.
    if (rel.ok() && !rel->starts_with("..")) return *rel;
  }
  return BaseName(path);
}

// Builds the tags of an automatic page: the extension first, then the stem of each path element,
// in lower case. "docs/plans/Q3 Plan.md" yields md, docs, plans, "q3 plan".
std::vector<std::string> ArtifactPathTags(const std::string& workspace_id, const std::string& path,
                                          const std::string& display_path) {
  std::vector<std::string> tags;
  const std::string ext = ToLower(Extension(BaseName(path)));
  // The emptiness check guards substr(1), which drops the dot and would throw on an empty string.
  if (!ext.empty()) tags.push_back(ext.substr(1));
  std::string rel = display_path;
  // Elements are taken relative to the workspace when the file lies below it, so the folders above
  // the workspace don't become tags. Otherwise the display path is split.
  if (base::Result<std::string> in_workspace = RelPath(CleanPath(workspace_id), path);
      in_workspace.ok() && *in_workspace != "." && !in_workspace->starts_with("..")) {
    rel = *in_workspace;
  }
  std::string_view rest = rel;
  while (true) {
    // On the last element slash is npos and substr takes all that remains. The break must come
    // before remove_prefix, because npos + 1 wraps to 0 and the loop would never advance.
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    const std::string tag = ToLower(base::TrimSpace(ArtifactStem(element)));
    // A hidden folder such as ".velmar" has an empty stem and adds no tag. The limit of 40 counts
    // runes, not bytes, so a long name in a multibyte script isn't cut off early.
    if (!tag.empty() && tag != "." && base::RuneCount(tag) <= 40) tags.push_back(tag);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return tags;
}

// Ties the file tool to one workspace and one agent. The store is borrowed through a raw pointer,
// so it must outlive this object and the tool row that shares it.
class BrainPageArtifactMemory : public ArtifactMemory {
 public:
  BrainPageArtifactMemory(store::BrainPageStore* pages, std::string workspace_id, std::string agent_id)
      : pages_(pages), workspace_id_(std::move(workspace_id)), agent_id_(std::move(agent_id)) {}

  const std::string& WorkspaceID() const override { return workspace_id_; }

  // Settles title, type, slug, owner and tags from the input, falling back to the path, then
  // creates the page or updates the one that holds the slug. The file is already on disk by now,
  // so an error returned here doesn't undo the write.
  base::Result<std::string> Remember(const base::Context& ctx, const WriteFileInput& in,
                                     const std::string& path) override {
    const std::string element = BaseName(path);
    std::string title(base::TrimSpace(in.knowledge_title));
    // "docs/notes.md" is titled "notes"; "out/.gitignore" has an empty stem and keeps its full
    // name.
    if (title.empty()) title = ArtifactStem(element);
    if (title.empty()) title = element;
    std::string type(base::TrimSpace(in.knowledge_type));
    if (type.empty()) type = "project";
    if (std::find(std::begin(kArtifactPageTypes), std::end(kArtifactPageTypes), type) == std::end(kArtifactPageTypes)) {
      return base::Error::New("write_file: invalid knowledge_type " + base::Quote(type));
    }
    std::string slug(base::TrimSpace(in.knowledge_slug));
    // A slug given by the caller is only trimmed here. Otherwise it is made from the title, and
    // from the file name when the title yields nothing.
    if (slug.empty()) slug = store::SlugifyBrainTitle(title);
    if (slug.empty()) slug = store::SlugifyBrainTitle(element);
    if (slug.empty()) return base::Error::New("write_file: knowledge slug could not be generated");
    // Type "agent" makes the page owned whatever owner_scope says. An empty owner means the page
    // belongs to no single agent.
    const bool agent_scope = ToLower(base::TrimSpace(in.owner_scope)) == "agent" || type == "agent";
    const std::string owner = agent_scope ? agent_id_ : "";
    const std::string display_path = ArtifactDisplayPath(path);
    std::vector<std::string> tags = {"artifact", "write-file"};
    tags.insert(tags.end(), in.knowledge_tags.begin(), in.knowledge_tags.end());
    if (in.auto_remember) {
      tags.push_back("auto-remember");
      for (std::string& tag : ArtifactPathTags(workspace_id_, path, display_path)) tags.push_back(std::move(tag));
    }
    const std::string entry = fmt::format("- {}: write_file {} artifact at `{}`.", ArtifactLocalDate(),
                                          in.auto_remember ? "auto-promoted" : "saved", display_path);
    const std::string source = "write_file:" + display_path;

    base::Result<store::BrainPage> existing = pages_->Get(ctx, workspace_id_, slug);
    store::BrainPage page;
    bool created = false;
    // Not-found is the one error that leads to a create; any other lookup failure must stop here,
    // or a page that exists could be taken for missing.
    if (base::Is(existing.error(), store::kErrBrainPageNotFound)) {
      page = VELMAR_TRY_WRAP(pages_->Create(ctx, {.workspace_id = workspace_id_,
                                                  .slug = slug,
                                                  .type = type,
                                                  .title = title,
                                                  .tags = tags,
                                                  .body = in.content,
                                                  .timeline = entry,
                                                  .source = source,
                                                  .owner_agent_id = owner,
                                                  .confidence = 1.0}),
                             "write_file: remember");
      created = true;
    } else if (!existing.ok()) {
      return base::Error::Wrap("write_file: remember", existing.error());
    } else if (!existing->owner_agent_id.empty() && existing->owner_agent_id != agent_id_) {
      return base::Error::New("write_file: remember: permission denied for slug " + base::Quote(slug));
    } else {
      // Update is handed the whole timeline, so the old entries are carried over and the new one
      // goes on its own line at the end.
      std::string timeline(base::TrimSpace(existing->timeline));
      if (!timeline.empty()) timeline += '\n';
      timeline += entry;
      // No type is passed: an existing page keeps its own, even when the input names another valid
      // one.
      page = VELMAR_TRY_WRAP(pages_->Update(ctx, workspace_id_, slug,
                                            {.title = title,
                                             .tags = tags,
                                             .body = in.content,
                                             .timeline = timeline,
                                             .source = source,
                                             .owner_agent_id = owner}),
                             "write_file: remember");
    }
    // Starts with "; " because it is appended to the file summary. Slug and type are read from the
    // returned page, so an update reports the type that was kept.
    return fmt::format("; remembered {} as {} ({}, {})", created ? "created" : "updated", page.slug, page.type,
                       in.auto_remember ? "automatic" : "requested");
  }

 private:
  store::BrainPageStore* const pages_;
  const std::string workspace_id_;
  const std::string agent_id_;
};

}  // namespace

ToolRow WriteFileWithKnowledgeRow(store::BrainPageStore* pages, std::string workspace_id, std::string agent_id) {
  // Without a store the variant writes files only, as the base one does, but
  // still declares its knowledge keys.
  std::shared_ptr<ArtifactMemory> memory;
  if (pages != nullptr) {
    memory = std::make_shared<BrainPageArtifactMemory>(pages, std::move(workspace_id), std::move(agent_id));
  }
  // Row is a reference into the temporary list, which lives until the loop ends. The explicit move
  // takes the row out instead of copying it.
  for (ToolRow& row : FileToolRows(std::move(memory))) {
    if (row.name == "write_file") {
      // Only the key of the texts changes; the tool's name stays "write_file".
      row.spec_name = "write_file.knowledge";
      return std::move(row);
    }
  }
  std::abort();  // the file family always has write_file
}

}  // namespace velmar::tools::detail
