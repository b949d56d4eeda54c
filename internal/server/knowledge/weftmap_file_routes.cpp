// GET /v1/weftmap/status and GET /v1/weftmap/{file}: the graph builder's
// three output files, served only from a folder that holds graph.html (a
// graph too large for the viewer has no page, and its other files are not
// served either).
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "httpserver/static_files.h"
#include "server/core/http_replies.h"
#include "server/knowledge/knowledge_export.h"
#include "server/knowledge/knowledge_routes.h"

namespace velmar::server::knowledge {

namespace {

struct AllowedWeftmapFile {
  std::string_view name;
  std::string_view content_type;
};

constexpr std::array<AllowedWeftmapFile, 3> kAllowedWeftmapFiles = {{
    {"graph.html", "text/html; charset=utf-8"},
    {"graph.json", "application/json; charset=utf-8"},
    {"GRAPH_REPORT.md", "text/markdown; charset=utf-8"},
}};

const AllowedWeftmapFile* FindAllowedWeftmapFile(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return nullptr;
  for (const AllowedWeftmapFile& f : kAllowedWeftmapFiles) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void HandleWeftmapFile(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const AllowedWeftmapFile* allowed = FindAllowedWeftmapFile(req.PathValue("file"));
  if (allowed == nullptr) return WriteError(rw, 404, "404 page not found");
  std::optional<std::string> dir = ResolveWeftmapDir(deps);
  if (!dir) return WriteError(rw, 404, "file does not exist");
  // The file server keeps the lookup inside the folder (no link out of it)
  // and opens regular files only.
  base::Result<std::unique_ptr<httpserver::FileServer>> files = httpserver::FileServer::Open(*dir);
  if (!files.ok()) return WriteError(rw, 404, "404 page not found");
  base::Result<httpserver::ResolvedFile> file = (*files)->Lookup("/" + std::string(allowed->name));
  if (!file.ok()) return WriteError(rw, 404, "404 page not found");
  rw.Header().Set("Content-Type", std::string(allowed->content_type));
  (*files)->Serve(req, rw, *file);
}

}  // namespace

std::optional<std::string> ResolveWeftmapDir(const KnowledgeServices& deps) {
  // A configured folder is the only candidate, found or not.
  const std::string dir = !deps.weftmap_dir.empty() ? deps.weftmap_dir
                          : !deps.workspace.empty() ? KnowledgeGraphDir(deps.workspace)
                                                    : std::string();
  if (dir.empty() || !GraphPageModifiedAt(dir)) return std::nullopt;
  return dir;
}

namespace {

void HandleWeftmapStatus(KnowledgeServices& deps, httpserver::Request&, httpserver::ResponseWriter& rw) {
  base::OrderedJson j;
  j["graph_dir_available"] = ResolveWeftmapDir(deps).has_value();
  if (!deps.weftmap_bin.empty()) j["weftmap_bin"] = deps.weftmap_bin;
  j["weftmap_bin_ready"] = WeftmapBinReady(deps.weftmap_bin);
  WriteJSON(rw, j);
}

}  // namespace

std::span<const RouteRow<KnowledgeServices>> WeftmapFileRoutes() {
  static constexpr RouteRow<KnowledgeServices> kRows[] = {
      {.method = "GET", .pattern = "/v1/weftmap/status", .scope = AuthScope::kObserve, .serve = HandleWeftmapStatus},
      {.method = "GET", .pattern = "/v1/weftmap/{file}", .scope = AuthScope::kObserve, .serve = HandleWeftmapFile},
  };
  return kRows;
}

}  // namespace velmar::server::knowledge
