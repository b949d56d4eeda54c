#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace velmar::base {
namespace detail {

// The cancellation state shared by a cancellable context and all contexts that
// derive from it without adding cancellation of their own.
struct CancelState {
  std::stop_source source;
  mutable std::mutex mu;
  Error err VELMAR_GUARDED_BY(mu);      // set once, before the stop request
  std::optional<TimePoint> deadline;    // set before the state is shared
  std::shared_ptr<CancelState> parent;  // read parent's error on propagation
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  uint64_t timer_id = 0;

  ~CancelState();
  void Cancel(const Error& cause);
  Error GetErr() const {
    std::lock_guard<std::mutex> l(mu);
    return err;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation, or null
  const void* key = nullptr;
  std::any value;
};

namespace {

// One thread serves every deadline of the process. Entries hold weak
// references, so a context that is dropped before its deadline costs nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  uint64_t Add(TimePoint when, const std::shared_ptr<CancelState>& state) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = ++next_id_;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), state);
    if (!started_) {
      // Detached: the timer outlives every context, so nothing may join it.
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(TimePoint when, uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = entries_.begin();
      TimePoint when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      std::weak_ptr<CancelState> weak = it->second;
      entries_.erase(it);
      l.unlock();
      if (auto s = weak.lock()) s->Cancel(Error::Of(kErrDeadlineExceeded));
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<CancelState>> entries_ VELMAR_GUARDED_BY(mu_);
  uint64_t next_id_ VELMAR_GUARDED_BY(mu_) = 0;
  bool started_ VELMAR_GUARDED_BY(mu_) = false;
};

}  // namespace

CancelState::~CancelState() {
  // The parent's callback may be cancelling this state on another thread
  // right now: ending the link first waits for it, so the read below sees
  // its write.
  parent_link.reset();
  bool pending = false;
  {
    std::lock_guard<std::mutex> l(mu);
    pending = !err && deadline && timer_id;
  }
  // A context dropped before its deadline leaves no entry behind.
  if (pending) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

void CancelState::Cancel(const Error& cause) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (err) return;
    err = cause ? cause : Error::Of(kErrCanceled);
    id = timer_id;
  }
  if (deadline && id) DeadlineTimer::Get().Remove(*deadline, id);
  source.request_stop();
}

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

namespace {
const std::shared_ptr<const ContextNode>& BackgroundNode() {
  static const auto* node = new std::shared_ptr<const ContextNode>(std::make_shared<ContextNode>());
  return *node;
}
}  // namespace

Context::Context() : node_(BackgroundNode()) {}

bool Context::Done() const {
  return node_->cancel && node_->cancel->source.stop_requested();
}

Error Context::Err() const {
  if (!node_->cancel) return Error();
  return node_->cancel->GetErr();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!node_->cancel) return reg;
  reg.state_ = node_->cancel;
  reg.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      node_->cancel->source.get_token(), std::move(fn));
  return reg;
}

bool Context::WaitFor(Duration d) const {
  if (!node_->cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto reg = OnCancel([&] {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  cv.wait_for(l, d, [&] { return fired; });
  return fired;
}

void Context::Wait() const {
  if (!node_->cancel) {
    // Never ends: a caller waiting on the background context waits forever.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [] { return false; });
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

std::stop_token Context::StopToken() const {
  if (!node_->cancel) return std::stop_token();
  return node_->cancel->source.get_token();
}

const std::any* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

struct ContextFactory {
  static CancellableContext Make(const Context& parent, std::optional<TimePoint> own_deadline) {
    auto state = std::make_shared<CancelState>();
    const auto& pcancel = parent.node_->cancel;
    bool has_deadline = own_deadline.has_value();
    TimePoint deadline = has_deadline ? *own_deadline : TimePoint();
    if (pcancel && pcancel->deadline.has_value()) {
      TimePoint pd = *pcancel->deadline;
      if (!has_deadline || pd <= deadline) deadline = pd;  // the parent ends first
      has_deadline = true;
    }
    if (has_deadline) state->deadline = deadline;
    auto node = std::make_shared<ContextNode>();
    node->parent = parent.node_;
    node->cancel = state;
    if (pcancel) {
      state->parent = pcancel;
      CancelState* raw = state.get();
      CancelState* praw = pcancel.get();
      // Registered after the fields above: may run at once if the parent ended.
      state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
          pcancel->source.get_token(), std::function<void()>([raw, praw] { raw->Cancel(praw->GetErr()); }));
    }
    // The end of the clock never comes: no timer entry for it.
    if (has_deadline && deadline != TimePoint::max() && !state->source.stop_requested()) {
      if (deadline <= Clock::now()) {
        state->Cancel(Error::Of(kErrDeadlineExceeded));
      } else {
        std::lock_guard<std::mutex> l(state->mu);
        state->timer_id = detail::DeadlineTimer::Get().Add(deadline, state);
      }
    }
    return CancellableContext{Context(std::move(node)), CancelFunc(state)};
  }

  static Context Without(const Context& parent) {
    auto node = std::make_shared<ContextNode>();
    node->parent = parent.node_;
    node->cancel = nullptr;
    return Context(std::move(node));
  }

  static Context Value(const Context& parent, const void* key, std::any value) {
    auto node = std::make_shared<ContextNode>();
    node->parent = parent.node_;
    node->cancel = parent.node_->cancel;
    node->key = key;
    node->value = std::move(value);
    return Context(std::move(node));
  }
};

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Error::Of(kErrCanceled));
}

void CancelFunc::CancelCause(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

CancellableContext WithCancel(const Context& parent) { return ContextFactory::Make(parent, std::nullopt); }

CancellableContext WithDeadline(const Context& parent, TimePoint deadline) {
  return ContextFactory::Make(parent, deadline);
}

CancellableContext WithTimeout(const Context& parent, Duration timeout) {
  return ContextFactory::Make(parent, DeadlineAfter(Clock::now(), timeout));
}

Context WithoutCancel(const Context& parent) { return ContextFactory::Without(parent); }

namespace detail {
Context WithAnyValue(const Context& parent, const void* key, std::any value) {
  return ContextFactory::Value(parent, key, std::move(value));
}
}  // namespace detail

}  // namespace velmar::base
