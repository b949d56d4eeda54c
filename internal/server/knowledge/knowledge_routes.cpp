/*
 * Serves the knowledge graph's status, its rebuild and a search over brain pages. A rebuild checks
 * its settings, waits for the workspace's turn, exports the live pages, runs the builder on them
 * as a child process, and records the outcome before answering with a fresh status. Status
 * combines the store, the files on disk and that record. The gate and the memory are process-wide,
 * keyed by workspace, each with its own mutex. Search uses neither and reads the store after
 * resolving the tenant.
 */
#include "server/knowledge/knowledge_routes.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "clirunner/driver.h"
#include "runtime/tenant.h"
#include "server/core/http_replies.h"
#include "server/knowledge/brain_routes.h"
#include "server/knowledge/knowledge_export.h"
#include "store/brain_page_store.h"

namespace velmar::server::knowledge {

namespace {

// Go's zero time; KnowledgeTime writes it for 0, where formatting would give a moment around 1970.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr int kKnowledgePageLimit = 10000;
constexpr int kKnowledgeSearchDefaultLimit = 50;
constexpr int kKnowledgeSearchMaxLimit = 200;
// The builder's output is kept for the answer; a runaway builder cannot
// fill the daemon's memory.
constexpr size_t kRebuildOutputCap = 4 << 20;

std::string KnowledgeTime(int64_t unix_nanos) {
  return unix_nanos == 0 ? std::string(kZeroTime) : base::FormatRFC3339Nano(unix_nanos, base::Zone::kLocal);
}

// One rebuild of a workspace at a time: two would each empty the corpus
// and run two builders on one output folder.
class KnowledgeRebuildGate {
 public:
  // Waits for the workspace's turn; fails when ctx ends first.
  base::Error Enter(const base::Context& ctx, const std::string& workspace) {
    std::unique_lock<std::mutex> l(mu_);
    // A free workspace is entered even if ctx has already ended; ctx is looked at while waiting.
    while (busy_.count(workspace) != 0) {
      if (ctx.Done()) return ctx.Err();
      // Nothing signals cv_ when ctx ends, so the wait is cut into 50 ms slices and ctx is checked
      // between them.
      cv_.wait_for(l, std::chrono::milliseconds(50));
    }
    busy_[workspace] = true;
    return base::Error();
  }
  void Leave(const std::string& workspace) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // A key's presence means busy and the stored bool is not read, so the entry must be erased;
      // setting it to false would block the workspace for good.
      busy_.erase(workspace);
    }
    // Waiters for different workspaces share one condition variable; waking a single one could
    // pick a thread whose workspace is still busy.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> busy_ VELMAR_GUARDED_BY(mu_);
};

KnowledgeRebuildGate& RebuildGate() {
  static KnowledgeRebuildGate gate;
  return gate;
}

// Go's wording of how the child ended.
std::string RebuildChildError(const base::Context& ctx, const base::ProcessResult& r) {
  // A child stopped by the deadline or a cancel is reported in the context's words, which give the
  // cause that a bare signal would not.
  if ((r.timed_out || r.canceled) && ctx.Err()) return ctx.Err().Message();
  if (r.signal != 0) return base::ExitStatus{.exit_code = -1, .signal = r.signal}.String();
  return base::ExitStatus{.exit_code = r.exit_code, .signal = 0}.String();
}

// What the last rebuild of each workspace printed and how it failed, so
// later status reads still show it (kept for the daemon's life).
struct KnowledgeRebuildRecord {
  std::string output;
  // Empty when the last recorded rebuild did not fail. Put replaces the whole record, so a success
  // clears an older failure.
  std::string error;
};
class KnowledgeRebuildMemory {
 public:
  void Put(const std::string& workspace, KnowledgeRebuildRecord record) {
    std::lock_guard<std::mutex> l(mu_);
    last_[workspace] = std::move(record);
  }
  KnowledgeRebuildRecord Get(const std::string& workspace) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = last_.find(workspace);
    return it == last_.end() ? KnowledgeRebuildRecord{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, KnowledgeRebuildRecord> last_ VELMAR_GUARDED_BY(mu_);
};

KnowledgeRebuildMemory& LastKnowledgeRebuild() {
  static KnowledgeRebuildMemory memory;
  return memory;
}

// brain_store is a borrowed pointer, so deps must outlive the options. rebuild_timeout is not set
// here and keeps its default.
KnowledgeOptions KnowledgeOptionsOf(const KnowledgeServices& deps) {
  return {.workspace = deps.workspace, .brain_store = deps.brain_store.get(), .weftmap_bin = deps.weftmap_bin};
}

}  // namespace

std::string KnowledgeCorpusDir(std::string_view workspace) {
  return runtime::JoinPath({workspace, ".velmar/knowledge/corpus"});
}
// Beside the corpus folder, not inside it, so emptying the corpus for an export leaves the graph
// alone.
std::string KnowledgeGraphDir(std::string_view workspace) {
  return runtime::JoinPath({workspace, ".velmar/knowledge/graph"});
}

// An empty workspace is the one error this returns. A missing store or a failed List leaves the
// page count or the latest time at 0, so status still answers with what the disk shows.
base::Result<base::OrderedJson> BuildKnowledgeStatus(const base::Context& ctx, const KnowledgeOptions& options,
                                                     std::string_view rebuild_output) {
  if (options.workspace.empty()) return base::Error::New("knowledge: workspace is not configured");
  const std::string corpus = KnowledgeCorpusDir(options.workspace);
  const std::string graph = KnowledgeGraphDir(options.workspace);
  const std::optional<int64_t> graph_time = GraphPageModifiedAt(graph);
  int64_t page_count = 0;
  int64_t latest = 0;
  if (options.brain_store != nullptr) {
    store::BrainPageListOptions live;
    live.workspace_id = options.workspace;
    live.include_global = true;
    live.limit = kKnowledgePageLimit;
    if (auto pages = options.brain_store->List(ctx, live); pages.ok()) page_count = static_cast<int64_t>(pages->size());
    // Archived and deleted pages count too: archiving a page changes the graph.
    store::BrainPageListOptions every = live;
    every.include_deleted = true;
    every.include_archived = true;
    if (auto pages = options.brain_store->List(ctx, every); pages.ok()) {
      for (const store::BrainPage& p : *pages) latest = std::max(latest, p.updated_at);
    }
  }
  base::OrderedJson j;
  j["workspace"] = options.workspace;
  j["corpus_dir"] = corpus;
  j["graph_dir"] = graph;
  j["graph_available"] = graph_time.has_value();
  // Without a graph there is no time: the key is left out, not the zero time.
  if (graph_time) j["graph_updated_at"] = KnowledgeTime(*graph_time);
  if (!options.weftmap_bin.empty()) j["weftmap_bin"] = options.weftmap_bin;
  j["weftmap_bin_ready"] = WeftmapBinReady(options.weftmap_bin);
  j["brain_page_count"] = page_count;
  j["latest_brain_page_updated_at"] = KnowledgeTime(latest);
  j["exported_doc_count"] = CountMarkdownFiles(corpus);
  // With the newest page at time 200, a graph from 150 is dirty and one from 200 is not. Pages
  // without a graph are dirty; no pages at all is not.
  j["dirty"] = latest != 0 && (!graph_time || latest > *graph_time);
  const KnowledgeRebuildRecord last = LastKnowledgeRebuild().Get(options.workspace);
  // Fresh output passed by a rebuild wins over the remembered one, and it also keeps
  // last_rebuild_error out below.
  if (!rebuild_output.empty()) {
    j["last_rebuild_output"] = std::string(rebuild_output);
  } else if (!last.output.empty()) {
    j["last_rebuild_output"] = last.output;
  }
  if (rebuild_output.empty() && !last.error.empty()) j["last_rebuild_error"] = last.error;
  j["developer_graph_safe"] = true;
  j["product_graph_servable"] = graph_time.has_value();
  return j;
}

// Settings are checked before the gate and the export, so a missing builder is reported while the
// old corpus is still in place.
base::Result<base::OrderedJson> RebuildKnowledgeGraph(const base::Context& parent, const KnowledgeOptions& options) {
  if (options.workspace.empty()) return base::Error::New("knowledge: workspace is not configured");
  if (options.brain_store == nullptr) return base::Error::New("knowledge: brain store is not configured");
  if (options.weftmap_bin.empty()) {
    return base::Error::New("knowledge: bundled velmar-weftmap helper is not configured");
  }
  if (!WeftmapBinReady(options.weftmap_bin)) {
    return base::Error::New("knowledge: bundled velmar-weftmap helper is not executable: " + options.weftmap_bin);
  }
  // The time limit counts from the request, the wait for another rebuild included.
  base::CancellableContext limited = base::WithTimeout(parent, options.rebuild_timeout);
  const base::Context& ctx = limited.ctx;
  VELMAR_RETURN_IF_ERROR(RebuildGate().Enter(ctx, options.workspace));
  // Declared after Enter has succeeded: a caller whose wait failed must not release the turn
  // another rebuild holds. From here each return, including those inside the macros, frees the
  // workspace. It keeps a reference, so options must last through the call.
  struct GateExit {
    const std::string& workspace;
    ~GateExit() { RebuildGate().Leave(workspace); }
  } gate_exit{options.workspace};

  store::BrainPageListOptions live;
  live.workspace_id = options.workspace;
  live.include_global = true;
  live.limit = kKnowledgePageLimit;
  std::vector<store::BrainPage> pages = VELMAR_TRY(options.brain_store->List(ctx, live));
  // Noted now because pages is moved into the export below.
  const bool any = !pages.empty();
  const std::string corpus = KnowledgeCorpusDir(options.workspace);
  const std::string graph = KnowledgeGraphDir(options.workspace);
  VELMAR_RETURN_IF_ERROR(ExportBrainPages(corpus, std::move(pages)));
  // The export has already emptied the corpus. The builder is not started, and command is null
  // where a full run gives the argument list.
  if (!any) {
    LastKnowledgeRebuild().Put(options.workspace, {.output = "no brain pages to index", .error = ""});
    base::OrderedJson status = VELMAR_TRY(BuildKnowledgeStatus(ctx, options, "no brain pages to index"));
    status["command"] = nullptr;
    return status;
  }

  const std::vector<std::string> command = {options.weftmap_bin, "update", corpus, "--out", graph, "--force"};
  base::ProcessOptions po;
  // Both streams into one pipe, in the order the builder wrote them.
  po.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  // The builder's path becomes $0 and the rest become "$@", so the shell does not split or expand
  // paths with spaces. exec replaces the shell, so the exit status seen is the builder's own.
  po.argv.insert(po.argv.end(), command.begin(), command.end());
  po.env = clirunner::MergeEnv({{"VELMAR_WEFTMAP_OUT", graph}});
  po.stdin_mode = base::StdioMode::kNull;
  base::RunLimits limits;
  limits.stdout_cap = kRebuildOutputCap;
  limits.stderr_cap = kRebuildOutputCap;
  base::Result<base::ProcessResult> ran = base::Run(ctx, po, limits);
  std::string output;
  std::string failure;
  if (ran.ok()) {
    output = std::string(base::TrimSpace(ran->stdout + ran->stderr));
    if (ran->exit_code != 0 || ran->timed_out || ran->canceled) failure = RebuildChildError(ctx, *ran);
  } else {
    failure = ran.error().Message();
  }
  const std::string failed_text =
      failure.empty() ? std::string() : "knowledge: velmar-weftmap rebuild failed: " + failure + "\n" + output;
  // Recorded before the status is built and the failure returned, so later status reads can show a
  // failed run as last_rebuild_error.
  LastKnowledgeRebuild().Put(options.workspace, {.output = output, .error = failed_text});
  base::OrderedJson status = VELMAR_TRY(BuildKnowledgeStatus(ctx, options, output));
  if (!failure.empty()) return base::Error::New(failed_text);
  status["command"] = command;
  return status;
}

namespace {

void HandleKnowledgeStatus(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<base::OrderedJson> status = BuildKnowledgeStatus(req.Context(), KnowledgeOptionsOf(deps));
  if (!status.ok()) return WriteError(rw, 400, status.error().Message());
  WriteJSON(rw, *status);
}

// Runs within the request: the answer waits for the builder, and the request's context carries
// through the gate, the store read and the child. A builder failure is answered with 400, like a
// bad setting.
void HandleKnowledgeRebuild(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<base::OrderedJson> rebuilt = RebuildKnowledgeGraph(req.Context(), KnowledgeOptionsOf(deps));
  if (!rebuilt.ok()) return WriteError(rw, 400, rebuilt.error().Message());
  WriteJSON(rw, *rebuilt);
}

void HandleKnowledgeSearch(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<runtime::TenantContext> tenant = runtime::ResolveTenant(deps.workspace, deps.home_dir);
  if (!tenant.ok()) return WriteError(rw, 400, tenant.error().Message());
  store::BrainPageListOptions opts;
  opts.workspace_id = tenant->workspace;
  opts.query = req.QueryValue("q");
  opts.type = req.QueryValue("type");
  opts.include_global = true;
  // The exact text "true" is needed; "1" or "TRUE" does not ask for archived pages.
  opts.include_archived = req.QueryValue("include_archived") == "true";
  opts.limit = ParseRouteListLimit(req.QueryValue("limit"), kKnowledgeSearchDefaultLimit, kKnowledgeSearchMaxLimit);
  base::Result<std::vector<store::BrainPage>> pages = deps.brain_store->List(req.Context(), opts);
  if (!pages.ok()) return WriteError(rw, 400, pages.error().Message());
  // Each page is already JSON text, so the array is joined by hand; no pages give "[]".
  std::string list = "[";
  for (size_t i = 0; i < pages->size(); ++i) {
    if (i) list += ',';
    list += BrainPageResponseJSON((*pages)[i]);
  }
  list += ']';
  WriteJSONText(rw, list);
  rw.Header().Set("Content-Type", "application/json; charset=utf-8");
}

}  // namespace

std::span<const RouteRow<KnowledgeServices>> KnowledgeRoutes() {
  // Static storage keeps the returned span valid after the call. Search alone names the brain
  // store as a need: status works without it, and rebuild reports its absence itself.
  static constexpr RouteRow<KnowledgeServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/knowledge/status",
       .scope = AuthScope::kObserve,
       .serve = HandleKnowledgeStatus},
      {.method = "POST",
       .pattern = "/v1/knowledge/rebuild",
       .scope = AuthScope::kAdmin,
       .serve = HandleKnowledgeRebuild},
      {.method = "GET",
       .pattern = "/v1/knowledge/search",
       .scope = AuthScope::kObserve,
       .needs = Needs(kBrainStore, "knowledge search unavailable: brain store is not configured"),
       .serve = HandleKnowledgeSearch},
  };
  return kRows;
}

}  // namespace velmar::server::knowledge
