// ConnectionPool: a small pool of libpq connections.
//
// A libpq connection is not thread-safe, so a connection belongs to one
// borrower at a time: Acquire hands it out as a PooledConnection, whose
// destruction gives it back. At most max_connections exist; Acquire waits for
// one to come back (first come, first served is not promised) until the
// caller's context ends. A connection that broke (the server went away, a
// statement on it was cancelled, a transaction was left open) is closed
// instead of being reused, and a new one is made on demand. Idle connections
// are checked before reuse, so one that the server closed meanwhile is
// replaced without failing the borrower.
//
// All methods are thread-safe. A PooledConnection is used by one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/database.h"

struct pg_conn;
struct pg_cancel;

namespace velmar::store {

class ConnectionPool;

class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept { *this = std::move(other); }
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection() { Release(); }

  explicit operator bool() const { return conn_ != nullptr; }
  // Runs one statement (already in $n form) and returns its whole result.
  Result<detail::ResultPtr> Execute(const base::Context& ctx, const std::string& sql,
                                    std::span<const Param> params);
  // The server process id of the connection (tests use it).
  int BackendPid() const;
  // Closes the connection instead of returning it to the pool.
  void MarkBroken() { broken_ = true; }
  // Gives the connection back now.
  void Release();

 private:
  friend class ConnectionPool;
  ConnectionPool* pool_ = nullptr;
  pg_conn* conn_ = nullptr;
  pg_cancel* cancel_ = nullptr;
  bool broken_ = false;
};

// Connections when the options give none: room for every thread of the
// daemon that reaches the database at once (API handlers, the event sink on
// publishing threads, watchdog, scheduler, loops), well below the server's
// usual max_connections of 100.
inline constexpr int kDefaultMaxConnections = 32;

class ConnectionPool {
 public:
  struct Options {
    // 0 picks kDefaultMaxConnections.
    int max_connections = 0;
    // Set as the session's lock_timeout on every new connection, so a
    // statement waiting on a lock nobody releases fails (kErrLockTimeout)
    // instead of holding its connection forever; 0 leaves the server's.
    std::chrono::milliseconds lock_timeout{0};
  };

  // Keeps the libpq connection text; connects only on demand.
  ConnectionPool(std::string conninfo, Options options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection, new or idle; waits while all are in use.
  Result<PooledConnection> Acquire(const base::Context& ctx);
  // Closes the idle connections and refuses further Acquire calls; borrowed
  // connections are closed when they come back.
  void Close();

  int max_connections() const { return max_; }
  // Connections that exist now, borrowed or idle.
  int open_connections() const;
  int idle_connections() const;

 private:
  friend class PooledConnection;
  struct Idle {
    pg_conn* conn;
    pg_cancel* cancel;
  };
  Result<PooledConnection> Connect(const base::Context& ctx);
  void GiveBack(pg_conn* conn, pg_cancel* cancel, bool broken);

  const std::string conninfo_;
  const std::string password_;  // scrubbed from messages
  const int max_;
  const std::chrono::milliseconds lock_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_ VELMAR_GUARDED_BY(mu_);
  int open_ VELMAR_GUARDED_BY(mu_) = 0;
  bool closed_ VELMAR_GUARDED_BY(mu_) = false;
};

// Frees a connection and its cancel handle.
void CloseConnection(pg_conn* conn, pg_cancel* cancel);

// The database address with its password replaced by "xxxxx" (in the user
// information and in a password query parameter), for messages.
std::string RedactDatabaseURL(std::string_view url);

}  // namespace velmar::store
