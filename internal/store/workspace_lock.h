// WorkspaceLock: the proof that one daemon serves a workspace of a database.
//
// A PostgreSQL session advisory lock, keyed by the workspace id, held on a
// connection of its own for as long as the daemon runs. The server releases
// it when the session ends, so a daemon that was killed leaves no lock
// behind, and a start-up that holds it knows every run still active in the
// workspace belongs to a daemon that is gone. The session's
// application_name names its daemon (pid, host, address), so a refused
// starter can say which daemon holds the workspace.
//
// Thread safety: one thread at a time (the start-up, then the watcher).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/connection_pool.h"

namespace velmar::store {

// Another session holds the workspace's lock.
inline const base::ErrorKind kErrWorkspaceLocked{"store: workspace locked by another daemon"};

// Who holds a workspace's lock, as its session names itself. pid 0: not
// known (a holder that did not name itself).
struct WorkspaceLockHolder {
  int64_t pid = 0;
  std::string host;
  std::string addr;
};

// "velmar pid=<pid> host=<host> addr=<addr>" and back; the text is cut to
// what application_name keeps (63 bytes).
std::string WorkspaceLockSessionName(const WorkspaceLockHolder& holder);
WorkspaceLockHolder ParseWorkspaceLockSessionName(std::string_view name);

class WorkspaceLock {
 public:
  // Connects and takes the lock. When another session holds it: an error of
  // kind kErrWorkspaceLocked, and *holder (when given) names that session's
  // daemon. A holder on this host whose process is gone is a session the
  // server has not closed yet (its daemon was just killed): waited for a
  // few seconds. A database that cannot be reached: kErrUnreachable.
  static base::Result<std::unique_ptr<WorkspaceLock>> Acquire(const base::Context& ctx, const std::string& dsn,
                                                              const std::string& workspace_id,
                                                              WorkspaceLockHolder* holder = nullptr);
  ~WorkspaceLock();
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;

  // Adds the listen address to the session's name.
  base::Error Announce(const base::Context& ctx, const std::string& addr);
  // Checks that the session is alive; one that dropped is opened again and
  // takes the lock again. No error: the lock is held. kErrUnreachable: the
  // database cannot be reached now (nobody else can take the lock either;
  // check again later), or another error (the server has not yet closed
  // this daemon's own earlier session: check again later).
  // kErrWorkspaceLocked: another daemon took the workspace while the session
  // was gone; *holder names it.
  base::Error Check(const base::Context& ctx, WorkspaceLockHolder* holder = nullptr);

  int64_t key() const { return key_; }

 private:
  WorkspaceLock(std::string dsn, int64_t key) : dsn_(std::move(dsn)), key_(key) {}
  // Opens a session, names it and tries the lock once.
  base::Error TryOnce(const base::Context& ctx, WorkspaceLockHolder* holder);

  const std::string dsn_;
  const int64_t key_;
  WorkspaceLockHolder self_;
  std::unique_ptr<ConnectionPool> pool_;
  PooledConnection conn_;
};

// The advisory lock key of a workspace id: the first 8 bytes of a SHA-256.
int64_t WorkspaceLockKey(const std::string& workspace_id);

}  // namespace velmar::store
