/*
 * Moves stored workflows from one status to the next and opens their step issues along the way.
 * Each changing operation settles the tenant, takes the lock of the workflow id, checks the
 * status, writes the record and then publishes an event; all but Submit begin by loading the
 * record. Approve dispatches the root steps, and Advance, shared by OnIssueCompleted and
 * Reconcile, dispatches the later ones and completes the workflow. The per-id lock is not
 * recursive and is held while the store, dispatcher and publisher are called, so none of them may
 * call back into a changing operation on the same workflow from the same thread.
 */
#include "workflow/engine.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/format.h"
#include "store/store.h"

namespace velmar::workflow {

namespace {

[[noreturn]] void EngineWiringFault(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Returns a pointer into wf.steps, valid only while that vector is left unchanged, or null for an
// unknown id.
const Step* FindWorkflowStep(const Workflow& wf, const std::string& id) {
  for (const Step& step : wf.steps) {
    if (step.id == id) return &step;
  }
  return nullptr;
}

}  // namespace

// ---- KeyedMutex ----

KeyedMutex::Guard::Guard(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  {
    std::lock_guard<std::mutex> l(owner_.mu_);
    Entry& entry = owner_.entries_[key_];
    if (!entry.lock) entry.lock = std::make_shared<std::mutex>();
    // Counted before waiting, so the entry can't be dropped while somebody is still queued on it.
    // With one holder and one waiter users is 2; the holder's release makes it 1 and the entry
    // stays, the waiter's makes it 0 and the entry goes.
    ++entry.users;
    lock_ = entry.lock;
  }
  // Waits after mu_ is released; waiting under it would stall guards for every other key.
  lock_->lock();
}

KeyedMutex::Guard::~Guard() {
  // Released before the count goes down: a waiter can go ahead at once, and its own count keeps
  // the entry in the map. A guard that arrives after the erase finds no entry and makes a new
  // mutex, by which time nobody holds the old one.
  lock_->unlock();
  std::lock_guard<std::mutex> l(owner_.mu_);
  auto it = owner_.entries_.find(key_);
  if (it != owner_.entries_.end() && --it->second.users == 0) owner_.entries_.erase(it);
}

size_t KeyedMutex::KeysForTest() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

// ---- Engine ----

Engine::Engine(EngineOptions options)
    : store_(std::move(options.store)),
      issues_(std::move(options.issues)),
      resolver_(options.resolver ? std::move(options.resolver) : std::make_shared<CatalogResolver>()),
      bus_(std::move(options.bus)),
      dispatcher_(std::move(options.dispatcher)),
      default_tenant_id_(std::move(options.default_tenant_id)),
      new_id_(options.new_id ? std::move(options.new_id) : [] { return "wf-" + base::NewUUID(); }) {
  if (!store_) EngineWiringFault("workflow: New: Store nil");
  if (!issues_) EngineWiringFault("workflow: New: Issues nil");
  std::shared_lock<std::shared_mutex> l(dispatcher_mu_);
  if (!dispatcher_) EngineWiringFault("workflow: New: Dispatcher nil");
}

// A tenant already in the context wins. The default fills in only when there is none, and an empty
// default leaves the context as it came.
base::Context Engine::WithTenant(const base::Context& ctx) const {
  if (store::TenantIDFromContext(ctx).ok() || default_tenant_id_.empty()) return ctx;
  return store::WithTenantID(ctx, default_tenant_id_);
}

void Engine::SetDispatcher(std::shared_ptr<Dispatcher> dispatcher) {
  // Dispatch calls through the pointer without a null test, so a null must never be stored.
  if (!dispatcher) return;
  std::unique_lock<std::shared_mutex> l(dispatcher_mu_);
  dispatcher_ = std::move(dispatcher);
}

void Engine::Publish(const base::Context& ctx, const std::string& type, const Workflow& wf) {
  if (bus_) bus_->PublishWorkflowEvent(ctx, type, wf);
}

// The label and the error text become part of the event type, as in
// "workflow.dispatch_error:research:" followed by the message. Callers go on after this; the event
// is how the failure becomes known.
void Engine::PublishDispatchError(const base::Context& ctx, const Workflow& wf, const std::string& label,
                                  const base::Error& err) {
  Publish(ctx, "workflow.dispatch_error:" + label + ":" + err.Message(), wf);
}

base::Error Engine::Dispatch(const base::Context& ctx, const Workflow& wf, const std::string& step_id) {
  DispatchTarget target;
  target.workflow_id = wf.id;
  if (const Step* step = FindWorkflowStep(wf, step_id)) target.step = *step;
  // A step without an issue leaves issue_id empty, which the dispatchers here turn into an error.
  if (auto it = wf.step_issues.find(step_id); it != wf.step_issues.end()) target.issue_id = it->second;
  target.tenant_id = wf.tenant_id;
  target.approved_by = wf.approved_by;
  std::shared_ptr<Dispatcher> dispatcher;
  {
    std::shared_lock<std::shared_mutex> l(dispatcher_mu_);
    // The copied pointer keeps this dispatcher alive through the call even if SetDispatcher
    // replaces it meanwhile.
    dispatcher = dispatcher_;
  }
  return dispatcher->Dispatch(ctx, target);
}

base::Result<Workflow> Engine::Submit(const base::Context& ctx_in, const std::string& yaml) {
  const base::Context ctx = WithTenant(ctx_in);
  Workflow wf = VELMAR_TRY(Parse(yaml));
  // Parsing and validation come before any issue or record is created, so a bad definition leaves
  // nothing behind, and its error goes to the caller without a prefix.
  VELMAR_RETURN_IF_ERROR(Validate(&wf, *resolver_));
  // The id must be set before CreateBatch, which receives the workflow to create its issues for.
  wf.id = new_id_();
  wf.status = kStatusPendingApproval;
  wf.created_at = base::NowUnixNanos();
  // Held from before the issues exist until the event is out, so no other operation on this id
  // runs in between.
  KeyedMutex::Guard guard(workflow_locks_, wf.id);
  wf.step_issues = VELMAR_TRY_WRAP(issues_->CreateBatch(ctx, &wf), "workflow: submit: create issues");
  VELMAR_RETURN_IF_ERROR_WRAP(store_->Create(ctx, wf), "workflow: submit: store create");
  // Completes the copy that is published and returned; a tenant already present is kept.
  if (wf.tenant_id.empty()) {
    if (base::Result<std::string> tid = store::TenantIDFromContext(ctx); tid.ok()) wf.tenant_id = *tid;
  }
  Publish(ctx, "workflow.submitted", wf);
  return wf;
}

base::Result<Workflow> Engine::Approve(const base::Context& ctx_in, const std::string& id,
                                       const std::string& approver) {
  const base::Context ctx = WithTenant(ctx_in);
  KeyedMutex::Guard guard(workflow_locks_, id);
  Workflow wf = VELMAR_TRY(store_->Get(ctx, id));
  // Two refusals are told apart: a workflow that was approved, whether it has since started or
  // completed, is already decided, while a rejected or cancelled one is merely not pending.
  if (wf.status == kStatusApproved || wf.status == kStatusRunning || wf.status == kStatusCompleted) {
    return base::Error::Of(kErrAlreadyDecided);
  }
  if (wf.status != kStatusPendingApproval) return base::Error::Of(kErrNotPending);
  wf.status = kStatusApproved;
  wf.approved_at = base::NowUnixNanos();
  wf.approved_by = approver;
  // The approval is stored before any step is opened. If the write fails, no step has been
  // dispatched and the workflow is still pending.
  VELMAR_RETURN_IF_ERROR_WRAP(store_->Update(ctx, wf), "workflow: approve: store update");
  for (const std::string& root : RootStepIDs(wf.steps)) {
    // A root that fails to dispatch doesn't undo the approval or hold back the other roots.
    if (base::Error err = Dispatch(ctx, wf, root)) PublishDispatchError(ctx, wf, root, err);
  }
  Publish(ctx, "workflow.approved", wf);
  return wf;
}

base::Result<Workflow> Engine::Reject(const base::Context& ctx_in, const std::string& id, const std::string& reason) {
  const base::Context ctx = WithTenant(ctx_in);
  KeyedMutex::Guard guard(workflow_locks_, id);
  Workflow wf = VELMAR_TRY(store_->Get(ctx, id));
  if (wf.status != kStatusPendingApproval) return base::Error::Of(kErrNotPending);
  wf.status = kStatusRejected;
  wf.rejection_reason = reason;
  VELMAR_RETURN_IF_ERROR_WRAP(store_->Update(ctx, wf), "workflow: reject: store update");
  Publish(ctx, "workflow.rejected", wf);
  return wf;
}

base::Result<Workflow> Engine::Update(const base::Context& ctx_in, const std::string& id, const std::string& yaml) {
  const base::Context ctx = WithTenant(ctx_in);
  KeyedMutex::Guard guard(workflow_locks_, id);
  Workflow wf = VELMAR_TRY(store_->Get(ctx, id));
  if (wf.status != kStatusPendingApproval && wf.status != kStatusRejected) {
    return base::Error::New(fmt::format(
        "workflow update: status {} is final (only pending_approval/rejected can be revised)", base::Quote(wf.status)));
  }
  // Checked before the old issues are touched, so a faulty revision leaves the workflow and its
  // issues as they were.
  Workflow revised = VELMAR_TRY(Parse(yaml));
  VELMAR_RETURN_IF_ERROR(Validate(&revised, *resolver_));
  for (const auto& [step_id, issue_id] : wf.step_issues) {
    // Every old issue is tried; one that can't be cancelled is announced under the label
    // "cancel-old" and the revision goes on.
    if (base::Error err = issues_->SetStatus(ctx, issue_id, kStatusCancelled)) {
      PublishDispatchError(ctx, wf, "cancel-old", err);
    }
  }
  // The new issues are created for the same workflow, so the revision takes over the id, tenant
  // and creation time first.
  revised.id = wf.id;
  revised.tenant_id = wf.tenant_id;
  revised.created_at = wf.created_at;
  std::map<std::string, std::string> step_issues =
      VELMAR_TRY_WRAP(issues_->CreateBatch(ctx, &revised), "workflow update: create issues");
  // Only what the definition decides is copied onto the stored record. The status and the traces
  // of an earlier decision are reset below, so the revised workflow needs a fresh approval.
  wf.title = revised.title;
  wf.goal_id = revised.goal_id;
  wf.template_id = revised.template_id;
  wf.steps = revised.steps;
  wf.yaml_spec = revised.yaml_spec;
  wf.status = kStatusPendingApproval;
  wf.step_issues = std::move(step_issues);
  wf.rejection_reason.clear();
  wf.approved_at.reset();
  wf.approved_by.clear();
  VELMAR_RETURN_IF_ERROR_WRAP(store_->Update(ctx, wf), "workflow update: store update");
  Publish(ctx, "workflow.updated", wf);
  return wf;
}

base::Result<Workflow> Engine::Cancel(const base::Context& ctx_in, const std::string& id) {
  const base::Context ctx = WithTenant(ctx_in);
  KeyedMutex::Guard guard(workflow_locks_, id);
  Workflow wf = VELMAR_TRY(store_->Get(ctx, id));
  // A repeated cancel succeeds without touching issues or publishing a second event. No other
  // status is refused.
  if (wf.status == kStatusCancelled) return wf;
  // The statuses serve only to spare finished issues. A failed load doesn't stop the cancel: every
  // issue is then treated as unfinished.
  base::Result<std::unordered_map<std::string, std::string>> statuses = issues_->LoadStepStatuses(ctx, wf.id);
  for (const auto& [step_id, issue_id] : wf.step_issues) {
    if (statuses.ok()) {
      auto it = statuses->find(step_id);
      if (it != statuses->end() && it->second == "done") continue;
    }
    if (base::Error err = issues_->SetStatus(ctx, issue_id, kStatusCancelled)) {
      PublishDispatchError(ctx, wf, step_id, err);
    }
  }
  wf.status = kStatusCancelled;
  VELMAR_RETURN_IF_ERROR_WRAP(store_->Update(ctx, wf), "workflow: cancel: store update");
  Publish(ctx, "workflow.cancelled", wf);
  return wf;
}

base::Result<Workflow> Engine::Get(const base::Context& ctx, const std::string& id) {
  return store_->Get(WithTenant(ctx), id);
}

base::Result<std::vector<Workflow>> Engine::List(const base::Context& ctx, const ListFilter& filter) {
  return store_->List(WithTenant(ctx), filter);
}

base::Result<std::vector<Template>> Engine::Templates() { return workflow::Templates(); }

std::optional<Template> Engine::LookupTemplate(const std::string& id) { return workflow::LookupTemplate(id); }

// Works from the issues' present state rather than from the single completion reported, so it can
// be repeated: it collects the done steps, picks ready ones that are still blocked, marks the
// workflow running, dispatches them and finally checks for completion.
base::Result<std::vector<std::string>> Engine::Advance(const base::Context& ctx_in, const std::string& workflow_id,
                                                       const std::string& step_done, const ProgressTexts& texts) {
  std::vector<std::string> dispatched;
  if (workflow_id.empty()) return dispatched;
  const base::Context ctx = WithTenant(ctx_in);
  KeyedMutex::Guard guard(workflow_locks_, workflow_id);
  base::Result<Workflow> got = store_->Get(ctx, workflow_id);
  if (!got.ok()) {
    // An unknown workflow is no error, so a completion that names one is simply ignored.
    if (got.error().Is(kErrNotFound)) return dispatched;
    return base::Error::Wrap(texts.get, got.error());
  }
  Workflow wf = std::move(*got);
  // Pending, rejected, cancelled and completed workflows stop here, before their step statuses are
  // read.
  if (wf.status != kStatusApproved && wf.status != kStatusRunning) return dispatched;
  std::unordered_map<std::string, std::string> statuses =
      VELMAR_TRY_WRAP(issues_->LoadStepStatuses(ctx, wf.id), texts.load);
  // The completion being reported may not be visible in the issue yet.
  if (!step_done.empty()) statuses[step_done] = "done";
  std::set<std::string> done;
  for (const auto& [step_id, status] : statuses) {
    if (status == "done") done.insert(step_id);
  }
  std::vector<std::string> candidates;
  for (const std::string& id : ReadyStepIDs(wf.steps, done)) {
    auto it = statuses.find(id);
    // Being blocked is what makes a step eligible, which keeps repeated reports harmless. When
    // research is done, draft is blocked and gets chosen; a second report finds draft open and
    // chooses nothing. A step without a known status is passed over too.
    if (it != statuses.end() && it->second == "blocked") candidates.push_back(id);
  }
  if (!candidates.empty() && wf.status == kStatusApproved) {
    wf.status = kStatusRunning;
    // Written before the first dispatch: on failure no step has been opened, and the next call can
    // start again from the same state.
    VELMAR_RETURN_IF_ERROR_WRAP(store_->Update(ctx, wf), texts.mark_running);
    Publish(ctx, "workflow.running", wf);
  }
  for (const std::string& id : candidates) {
    if (base::Error err = Dispatch(ctx, wf, id)) {
      PublishDispatchError(ctx, wf, id, err);
      // The step isn't reported as dispatched. If its issue is still blocked, a later call can
      // choose it again.
      continue;
    }
    dispatched.push_back(id);
    if (bus_) {
      auto it = wf.step_issues.find(id);
      bus_->PublishStepReady(ctx, wf, id, it == wf.step_issues.end() ? std::string() : it->second);
    }
  }
  // Only steps of the current definition count.
  size_t done_steps = 0;
  for (const Step& step : wf.steps) done_steps += done.count(step.id);
  // Three steps with three of them done complete the workflow; a list without steps would compare
  // 0 with 0, hence the first test. A single-step workflow goes from approved straight to
  // completed, since it never has a candidate that would mark it running.
  if (!wf.steps.empty() && done_steps == wf.steps.size() && wf.status != kStatusCompleted) {
    wf.status = kStatusCompleted;
    // The event follows only a successful write. After a failed one the stored status is
    // unchanged, and a later call counts again.
    if (!store_->Update(ctx, wf)) Publish(ctx, "workflow.completed", wf);
  }
  return dispatched;
}

base::Error Engine::OnIssueCompleted(const base::Context& ctx, const std::string& workflow_id,
                                     const std::string& step_id) {
  static constexpr ProgressTexts kTexts{"workflow on-complete: get", "workflow on-complete: load statuses",
                                        "workflow on-complete: mark running"};
  base::Result<std::vector<std::string>> r = Advance(ctx, workflow_id, step_id, kTexts);
  return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<std::string>> Engine::Reconcile(const base::Context& ctx, const std::string& workflow_id) {
  static constexpr ProgressTexts kTexts{"workflow reconcile: get", "workflow reconcile: load statuses",
                                        "workflow reconcile: mark running"};
  // No step is named, so only statuses already stored in the issues count as done.
  return Advance(ctx, workflow_id, "", kTexts);
}

}  // namespace velmar::workflow
