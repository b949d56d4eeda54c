// Store: the one handle through which every table store reaches PostgreSQL.
//
// The daemon opens it once (Open checks the address, pings the server and
// runs the schema), hands the same Store to every table store and closes it
// on the way out. A table store is a thin class holding `Store&`; each of its
// operations takes the caller's context, writes its statement with `?`
// placeholders and runs it through Exec / Query / QueryRow (rebound to $n
// there), or through a Tx from Begin where it needs one connection for
// several statements. Nothing is cached or prepared.
//
// Thread safety: every Store method may be called from any thread at once;
// the pool gives each statement its own connection. A Tx belongs to one
// thread and must end before the Store is closed.
//
// Errors: "store: <record> <field> required" for a missing argument (before
// any statement), "store: <step>: <cause>" around a database failure
// (base::Error::Wrap), and the shared sentinels below, matched with base::Is.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/connection_pool.h"
#include "store/database.h"

namespace velmar::store {

// Conditions callers test for by kind.
inline const base::ErrorKind kErrMissingTenant{"store: tenant id missing from context"};
inline const base::ErrorKind kErrInvalidAgentTaskTransition{"store: invalid agent task transition"};
inline const base::ErrorKind kErrAgentTaskNotFound{"store: agent task not found"};
inline const base::ErrorKind kErrAgentTaskRunNotFound{"store: agent task run not found"};
inline const base::ErrorKind kErrBrainPageNotFound{"store: brain page not found"};
inline const base::ErrorKind kErrGoalNotFound{"store: goal not found"};
inline const base::ErrorKind kErrIssueNotFound{"store: issue not found"};
inline const base::ErrorKind kErrLessonNotFound{"store: lesson not found"};
inline const base::ErrorKind kErrRoutineNotFound{"store: routine not found"};
inline const base::ErrorKind kErrInvalidCron{"store: invalid cron expression"};
inline const base::ErrorKind kErrTaskLockConflict{"store: task lock conflict"};
inline const base::ErrorKind kErrTurnQueueFull{"store: turn queue full"};
inline const base::ErrorKind kErrTurnQueueNotFound{"store: turn queue item not found"};
inline const base::ErrorKind kErrTurnQueueAlreadyProcessing{"store: turn queue item already processing"};
inline const base::ErrorKind kErrInvalidWorkerPRTaskTransition{"store: invalid worker PR task transition"};
// The input itself was refused (a required field empty, a value outside its
// list): the caller's fault, never the database's. The text says which.
inline const base::ErrorKind kErrInvalidInput{"store: invalid input"};

// "store: <record> <field> required", e.g. RequiredError("agent run", "workspace_id");
// of kind kErrInvalidInput.
Error RequiredError(std::string_view record, std::string_view field);

// The SQL dialect. Only PostgreSQL exists.
class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string Name() const = 0;
  virtual std::string Placeholder(int n) const = 0;
  virtual std::string QuoteIdent(std::string_view identifier) const = 0;
  virtual bool SupportsReturning() const = 0;
};

class PostgresDialect final : public Dialect {
 public:
  std::string Name() const override { return "postgres"; }
  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }
  std::string QuoteIdent(std::string_view identifier) const override;
  bool SupportsReturning() const override { return true; }
};

// Rewrites each `?` to the dialect's placeholder, counting from 1. A `?`
// inside a quoted literal or quoted identifier is left as it is.
std::string Rebind(const Dialect& dialect, std::string_view query);

// A transaction on one connection. Ends with Commit or Rollback; one that is
// destroyed unfinished rolls back.
class Tx final : public Querier {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Error Commit();
  Error Rollback();

 protected:
  Result<detail::ResultPtr> Run(const base::Context& ctx, const std::string& sql,
                                std::span<const Param> params) override;

 private:
  friend class Store;
  explicit Tx(PooledConnection conn) : conn_(std::move(conn)) {}
  Error Finish(const char* sql);
  PooledConnection conn_;
};

// How long a statement of the store waits for a row or table lock before it
// fails with kErrLockTimeout. Store transactions hold their locks for a few
// statements only, so a longer wait means a stuck holder.
inline constexpr std::chrono::milliseconds kDefaultLockTimeout{10'000};

struct StoreOptions {
  // Largest number of connections; 0 keeps the pool's default
  // (kDefaultMaxConnections, 32). Keep it below the server's max_connections.
  int max_connections = 0;
  // 0 = kDefaultLockTimeout. Migrate is not bound by it.
  std::chrono::milliseconds lock_timeout{0};
};

class Store final : public Querier {
 public:
  // Opens the pooled handle for a "postgres://" or "postgresql://" address,
  // pings the server with the schema version check and runs Migrate only
  // when the database is behind. Leaves nothing open on failure.
  static Result<std::unique_ptr<Store>> Open(const base::Context& ctx, std::string_view dsn,
                                             StoreOptions options = {});
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the pool. Later calls fail with kind base::kErrClosed.
  Error Close();
  // Runs the schema statements in order, under a database-wide advisory lock
  // so two daemons opening one database at once do not fail each other, then
  // records the version; a database found current under the lock is left alone.
  Error Migrate(const base::Context& ctx);
  std::string Rebind(std::string_view query) const { return store::Rebind(dialect_, query); }
  const Dialect& dialect() const { return dialect_; }
  // A transaction on a connection of its own, held until it ends.
  Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx);

  ConnectionPool& pool() { return *pool_; }

 protected:
  Result<detail::ResultPtr> Run(const base::Context& ctx, const std::string& sql,
                                std::span<const Param> params) override;

 private:
  explicit Store(std::unique_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
  PostgresDialect dialect_;
  std::unique_ptr<ConnectionPool> pool_;
};

// The tenant id carried by a request context, for the stores scoped by
// tenant. An empty or missing id gives kErrMissingTenant.
base::Context WithTenantID(const base::Context& ctx, std::string id);
Result<std::string> TenantIDFromContext(const base::Context& ctx);

}  // namespace velmar::store
