// Engine: the life of a workflow - submission for approval, approval,
// rejection, revision, cancellation - and the progress of an approved one as
// its step issues are done. It runs no work itself: every step is an issue,
// created blocked on submission and opened by the current dispatcher once the
// steps it depends on are done.
//
// Thread safety: every operation may be called from any thread (routes,
// agent tools, the issue-completed consumer, the watchdog). Each reads the
// record, decides and writes the whole record back, so operations on one
// workflow id are serialised by a per-id lock (held across the store round
// trips of that one workflow, never across another workflow's); operations
// on different workflows run in parallel. The dispatcher is swapped under
// its own read/write lock and called after the lock is released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "tools/issues/workflow_engine.h"
#include "workflow/dispatcher.h"
#include "workflow/workflow.h"
#include "workflow/workflow_store.h"

namespace velmar::workflow {

// Where the engine announces changes; the daemon turns each call into a bus event.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void PublishStepReady(const base::Context& ctx, const Workflow& wf, const std::string& step_id,
                                const std::string& issue_id) = 0;
  virtual void PublishWorkflowEvent(const base::Context& ctx, const std::string& type, const Workflow& wf) = 0;
};

struct EngineOptions {
  std::shared_ptr<Store> store;            // required
  std::shared_ptr<IssueOps> issues;        // required
  std::shared_ptr<Dispatcher> dispatcher;  // required
  std::shared_ptr<ClassResolver> resolver;  // null: CatalogResolver over the process registry
  std::shared_ptr<EventPublisher> bus;     // may be null: no events
  std::string default_tenant_id;
  std::function<std::string()> new_id;     // null: "wf-" and a random UUID
};

// Locks keyed by text: one mutex per key while someone holds or waits for
// it, dropped when the last one lets go.
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> lock_;
  };
  size_t KeysForTest() const;

 private:
  struct Entry {
    std::shared_ptr<std::mutex> lock;
    int users = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_ VELMAR_GUARDED_BY(mu_);
};

class Engine final : public tools::WorkflowEngine {
 public:
  // A missing store, issue operations or dispatcher stops the program.
  explicit Engine(EngineOptions options);

  base::Result<Workflow> Submit(const base::Context& ctx, const std::string& yaml) override;
  base::Result<Workflow> Approve(const base::Context& ctx, const std::string& id,
                                 const std::string& approver) override;
  base::Result<Workflow> Reject(const base::Context& ctx, const std::string& id, const std::string& reason) override;
  base::Result<Workflow> Update(const base::Context& ctx, const std::string& id, const std::string& yaml) override;
  base::Result<Workflow> Cancel(const base::Context& ctx, const std::string& id);
  base::Result<Workflow> Get(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<Workflow>> List(const base::Context& ctx, const ListFilter& filter) override;
  base::Result<std::vector<Template>> Templates() override;
  std::optional<Template> LookupTemplate(const std::string& id) override;

  // A step's issue is done: opens the steps that became ready, completes
  // the workflow when every step is done. Unknown and inactive workflows
  // are no error; reporting one completion twice changes nothing more.
  base::Error OnIssueCompleted(const base::Context& ctx, const std::string& workflow_id, const std::string& step_id);
  // Repairs progress a lost completion left behind; the ids of the steps
  // dispatched without error, in order.
  base::Result<std::vector<std::string>> Reconcile(const base::Context& ctx, const std::string& workflow_id);
  // Steps dispatched from now on follow this dispatcher; null is ignored.
  void SetDispatcher(std::shared_ptr<Dispatcher> dispatcher);

 private:
  struct ProgressTexts {
    const char* get;
    const char* load;
    const char* mark_running;
  };
  base::Context WithTenant(const base::Context& ctx) const;
  base::Error Dispatch(const base::Context& ctx, const Workflow& wf, const std::string& step_id);
  void PublishDispatchError(const base::Context& ctx, const Workflow& wf, const std::string& label,
                            const base::Error& err);
  void Publish(const base::Context& ctx, const std::string& type, const Workflow& wf);
  // The common part of OnIssueCompleted and Reconcile; the steps dispatched.
  base::Result<std::vector<std::string>> Advance(const base::Context& ctx, const std::string& workflow_id,
                                                 const std::string& step_done, const ProgressTexts& texts);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<IssueOps> issues_;
  const std::shared_ptr<ClassResolver> resolver_;
  const std::shared_ptr<EventPublisher> bus_;
  mutable std::shared_mutex dispatcher_mu_;
  std::shared_ptr<Dispatcher> dispatcher_ VELMAR_GUARDED_BY(dispatcher_mu_);
  const std::string default_tenant_id_;
  const std::function<std::string()> new_id_;
  KeyedMutex workflow_locks_;
};

}  // namespace velmar::workflow
