#include "store/workspace_lock.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <libpq-fe.h>

#include "base/crypto.h"

namespace velmar::store {

namespace {

// application_name keeps 63 bytes.
constexpr size_t kSessionNameLimit = 63;
constexpr size_t kHostLimit = 20;
// A killed daemon's session ends as soon as the server reads the closed
// socket; a restart may still come first, and waits this long for it.
constexpr std::chrono::seconds kGoneHolderPatience{10};
constexpr std::chrono::milliseconds kGoneHolderPoll{100};

std::string ThisHost() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string host(buf);
  if (host.size() > kHostLimit) host.resize(kHostLimit);
  return host;
}

// The first column of the first row, "" when there is none.
std::string FirstValue(const detail::ResultPtr& res) {
  if (!res || PQntuples(res.get()) < 1 || PQnfields(res.get()) < 1 || PQgetisnull(res.get(), 0, 0)) return "";
  return PQgetvalue(res.get(), 0, 0);
}

// The named session of the lock's holder, "" when none is found.
constexpr const char* kHolderQuery =
    "SELECT COALESCE(a.application_name, '') FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid = (($1::bigint >> 32) & 4294967295)::oid AND l.objid = ($1::bigint & 4294967295)::oid "
    "LIMIT 1";

// A holder on this host whose process no longer exists.
bool HolderIsGone(const WorkspaceLockHolder& holder, const std::string& host) {
  if (holder.pid <= 0 || holder.host != host || holder.pid == static_cast<int64_t>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

int64_t WorkspaceLockKey(const std::string& workspace_id) {
  const std::string digest = base::Sha256("velmar workspace\n" + workspace_id);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | static_cast<unsigned char>(digest[static_cast<size_t>(i)]);
  int64_t out;
  std::memcpy(&out, &key, sizeof out);
  return out;
}

std::string WorkspaceLockSessionName(const WorkspaceLockHolder& holder) {
  std::string name = "velmar pid=" + std::to_string(holder.pid) + " host=" + holder.host;
  if (!holder.addr.empty()) name += " addr=" + holder.addr;
  if (name.size() > kSessionNameLimit) name.resize(kSessionNameLimit);
  return name;
}

WorkspaceLockHolder ParseWorkspaceLockSessionName(std::string_view name) {
  WorkspaceLockHolder h;
  if (name.rfind("velmar ", 0) != 0) return h;
  auto field = [&](std::string_view key) -> std::string {
    const std::string tag = " " + std::string(key) + "=";
    size_t at = name.find(tag);
    if (at == std::string_view::npos) return "";
    at += tag.size();
    size_t end = name.find(' ', at);
    return std::string(name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  };
  const std::string pid = field("pid");
  int64_t value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9' || value > (int64_t{1} << 40)) return {};
    value = value * 10 + (c - '0');
  }
  h.pid = value;
  h.host = field("host");
  h.addr = field("addr");
  return h;
}

base::Result<std::unique_ptr<WorkspaceLock>> WorkspaceLock::Acquire(const base::Context& ctx, const std::string& dsn,
                                                                    const std::string& workspace_id,
                                                                    WorkspaceLockHolder* holder) {
  std::unique_ptr<WorkspaceLock> lock(new WorkspaceLock(dsn, WorkspaceLockKey(workspace_id)));
  lock->self_.pid = static_cast<int64_t>(::getpid());
  lock->self_.host = ThisHost();
  const auto give_up = std::chrono::steady_clock::now() + kGoneHolderPatience;
  for (;;) {
    WorkspaceLockHolder found;
    base::Error err = lock->TryOnce(ctx, &found);
    if (!err) return lock;
    if (err.Is(kErrWorkspaceLocked) && HolderIsGone(found, lock->self_.host) &&
        std::chrono::steady_clock::now() < give_up && !ctx.Done()) {
      std::this_thread::sleep_for(kGoneHolderPoll);
      continue;
    }
    if (holder != nullptr) *holder = found;
    return err;
  }
}

WorkspaceLock::~WorkspaceLock() {
  // Closing the session releases the lock.
  conn_.MarkBroken();
  conn_.Release();
}

base::Error WorkspaceLock::TryOnce(const base::Context& ctx, WorkspaceLockHolder* holder) {
  if (conn_) {
    conn_.MarkBroken();
    conn_.Release();
  }
  if (!pool_) pool_ = std::make_unique<ConnectionPool>(dsn_, ConnectionPool::Options{.max_connections = 1});
  PooledConnection conn = VELMAR_TRY_WRAP(pool_->Acquire(ctx), "store: workspace lock");
  // Named before the lock is taken, so a holder is never anonymous.
  const std::array<Param, 1> name{Param(WorkspaceLockSessionName(self_))};
  VELMAR_TRY_WRAP(conn.Execute(ctx, "SELECT set_config('application_name', $1, false)", name),
                  "store: workspace lock: name session");
  const std::array<Param, 1> key{Param(key_)};
  detail::ResultPtr taken =
      VELMAR_TRY_WRAP(conn.Execute(ctx, "SELECT pg_try_advisory_lock($1::bigint)", key), "store: workspace lock");
  if (FirstValue(taken) == "t") {
    conn_ = std::move(conn);
    return {};
  }
  if (holder != nullptr) {
    if (base::Result<detail::ResultPtr> who = conn.Execute(ctx, kHolderQuery, key); who.ok()) {
      *holder = ParseWorkspaceLockSessionName(FirstValue(*who));
    }
  }
  conn.MarkBroken();  // this session holds nothing worth keeping
  return base::Error::Of(kErrWorkspaceLocked);
}

base::Error WorkspaceLock::Announce(const base::Context& ctx, const std::string& addr) {
  self_.addr = addr;
  if (!conn_) return base::Error::Of(base::kErrClosed, "store: workspace lock: no session");
  const std::array<Param, 1> name{Param(WorkspaceLockSessionName(self_))};
  return conn_.Execute(ctx, "SELECT set_config('application_name', $1, false)", name).error();
}

base::Error WorkspaceLock::Check(const base::Context& ctx, WorkspaceLockHolder* holder) {
  if (conn_) {
    base::Result<detail::ResultPtr> alive = conn_.Execute(ctx, "SELECT 1", {});
    if (alive.ok()) return {};
    if (ctx.Done()) return ctx.Err();
  }
  // The session is gone and with it the lock: take it again at once, before
  // another daemon can.
  WorkspaceLockHolder found;
  base::Error err = TryOnce(ctx, &found);
  if (err.Is(kErrWorkspaceLocked) && found.pid == self_.pid && found.host == self_.host) {
    // Our own earlier session, which the server has not closed yet: the
    // workspace is still ours.
    return base::Error::New("store: workspace lock: the earlier session of this daemon still holds it");
  }
  if (holder != nullptr) *holder = found;
  return err;
}

}  // namespace velmar::store
