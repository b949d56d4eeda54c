/*
 * Lends out PostgreSQL connections up to a fixed number and runs statements on them through libpq.
 * Acquire reuses an idle connection, opens one through Connect, or waits; Release hands it to
 * GiveBack, which keeps or closes it. open_ counts idle, lent and still-connecting connections
 * under mu_, so a path that closes a counted one must lower it exactly once. Connecting and
 * closing are done with the lock dropped, and state is checked again after retaking it. Execute
 * marks connections unfit for reuse and, like Connect, records whether the database could be
 * reached.
 */
#include "store/connection_pool.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <libpq-fe.h>

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// Notices ("relation already exists, skipping" on every start) are not ours
// to print.
void IgnoreNotice(void*, const char*) {}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would keep inserting and
  // never end.
  if (what.empty()) return s;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// The password of a connection text, so messages can be scrubbed of it.
std::string PasswordOf(const std::string& conninfo) {
  // libpq allocates both the error text and the option array, and the caller frees them. Text that
  // does not parse gives a null array and so an empty password.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  std::string password;
  if (opts) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (std::strcmp(o->keyword, "password") == 0 && o->val) password = o->val;
    }
    PQconninfoFree(opts);
  }
  return password;
}

// An idle connection with something to read was closed or told something by
// the server (a terminated backend sends its FATAL error, then EOF): either
// way it is not fit to be handed out.
bool IdleConnectionUsable(PGconn* conn) {
  // A connection still inside a transaction is refused too, as its next user would carry on that
  // transaction.
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  int r = poll(&p, 1, 0);
  // With a zero timeout poll returns at once: 0 means nothing is pending, while pending data, a
  // hangup or a failed poll all count as unusable.
  return r == 0;
}

// Shared by all pools in the process and holds the latest evidence: a statement that succeeds sets
// it, a failed connect or an unreachable error clears it. An ordinary SQL error leaves it as it
// was.
std::atomic<bool> g_database_reachable{true};

bool UnreachableState(const char* code) {
  if (code == nullptr) return false;
  // Two characters are compared to take in the whole class of connection exceptions. The codes
  // below are the server shutting down, having crashed, or not accepting connections yet.
  if (std::strncmp(code, "08", 2) == 0) return true;
  return std::strcmp(code, "57P01") == 0 || std::strcmp(code, "57P02") == 0 || std::strcmp(code, "57P03") == 0;
}

// Builds the message from the server's fields when there are any, as in "ERROR: text (SQLSTATE
// 23505)", and otherwise from libpq's own text. res may be null; conn may not.
Error DatabaseError(PGresult* res, PGconn* conn) {
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  if (!severity && res) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (!primary) {
    std::string text = res ? TrimRight(PQresultErrorMessage(res)) : "";
    if (text.empty()) text = TrimRight(PQerrorMessage(conn));
    if (text.empty()) text = "unknown database error";
    // No server answer at all: the connection is gone.
    if (PQstatus(conn) != CONNECTION_OK) return Error::Of(kErrUnreachable, text);
    return Error::New(text);
  }
  std::string text = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (code) text += fmt::format(" (SQLSTATE {})", code);
  // The specific codes are tested before the connection state, so a unique violation keeps its
  // kind even if the connection was lost right after it.
  if (code && std::strcmp(code, "23505") == 0) return Error::Of(kErrUniqueViolation, text);
  if (code && std::strcmp(code, "42701") == 0) return Error::Of(kErrDuplicateColumn, text);
  if (code && std::strcmp(code, "55P03") == 0) return Error::Of(kErrLockTimeout, text);
  if (UnreachableState(code) || PQstatus(conn) != CONNECTION_OK) return Error::Of(kErrUnreachable, text);
  return Error::New(text);
}

}  // namespace

bool DatabaseReachable() { return g_database_reachable.load(std::memory_order_relaxed); }

void CloseConnection(pg_conn* conn, pg_cancel* cancel) {
  if (cancel) PQfreeCancel(cancel);
  if (conn) PQfinish(conn);
}

std::string RedactDatabaseURL(std::string_view url) {
  std::string out(url);
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    // Searching backwards from the end of the host part finds the last @, so a password that
    // contains one is covered whole. u:pw@h becomes u:xxxxx@h; in u@h:5432 the first colon lies
    // after the @, so the port is left alone.
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  // password=... among the query parameters (or in a key=value text).
  for (size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    bool boundary = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&' || out[pos - 1] == ' ';
    // Skipping the 9 characters of the key before either outcome keeps the search moving forward.
    pos += 9;
    if (!boundary) continue;
    size_t end = out.find_first_of("& #", pos);
    if (end == std::string::npos) end = out.size();
    out.replace(pos, end - pos, "xxxxx");
  }
  return out;
}

// --- PooledConnection -------------------------------------------------------

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first, or it would be lost to the pool. The source ends
    // up empty, so a later Release on it does nothing.
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
    cancel_ = std::exchange(other.cancel_, nullptr);
    broken_ = std::exchange(other.broken_, false);
  }
  return *this;
}

// Safe to repeat, because conn_ is cleared at the end. With no pool set the connection is closed
// directly and no count changes. A pool must outlive the connections it lent, since returning one
// calls into it.
void PooledConnection::Release() {
  if (!conn_) return;
  if (pool_) {
    pool_->GiveBack(conn_, cancel_, broken_);
  } else {
    CloseConnection(conn_, cancel_);
  }
  pool_ = nullptr;
  conn_ = nullptr;
  cancel_ = nullptr;
  broken_ = false;
}

int PooledConnection::BackendPid() const { return conn_ ? PQbackendPID(conn_) : 0; }

Result<detail::ResultPtr> PooledConnection::Execute(const Context& ctx, const std::string& sql,
                                                    std::span<const Param> params) {
  if (!conn_) return Error::Of(base::kErrClosed, "store: connection is closed");
  VELMAR_RETURN_IF_ERROR(ctx.Err());

  // Up to 16 parameters use the stack arrays; with 17 or more the four pointers are switched to
  // the vectors.
  constexpr size_t kInline = 16;
  const char* values_inline[kInline];
  int lengths_inline[kInline];
  int formats_inline[kInline];
  Oid types_inline[kInline];
  std::vector<const char*> values_heap;
  std::vector<int> lengths_heap, formats_heap;
  std::vector<Oid> types_heap;
  const char** values = values_inline;
  int* lengths = lengths_inline;
  int* formats = formats_inline;
  Oid* types = types_inline;
  if (params.size() > kInline) {
    values_heap.resize(params.size());
    lengths_heap.resize(params.size());
    formats_heap.resize(params.size());
    types_heap.resize(params.size());
    values = values_heap.data();
    lengths = lengths_heap.data();
    formats = formats_heap.data();
    types = types_heap.data();
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // Points into the caller's Param, which must stay alive until PQexecParams returns. A null
    // pointer is how libpq is told of SQL NULL.
    values[i] = p.is_null() ? nullptr : p.text().c_str();
    lengths[i] = static_cast<int>(p.text().size());
    formats[i] = p.is_binary() ? 1 : 0;
    types[i] = p.is_binary() ? 17 /* bytea */ : 0 /* the server decides */;
  }

  // A cancelled context cancels the running statement on the server.
  std::atomic<bool> cancelled{false};
  PGresult* raw = nullptr;
  {
    // The registration covers just the blocking call. Ending it waits for a running callback, so
    // nothing touches cancelled or cancel_ from there once the block is left.
    base::CancelRegistration on_cancel = ctx.OnCancel([this, &cancelled] {
      // Set before the request is sent, so the connection is retired even when there is no cancel
      // handle.
      cancelled.store(true);
      char buf[256];
      if (cancel_) PQcancel(cancel_, buf, sizeof buf);
    });
    raw = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), types, values, lengths,
                       formats, 0);
  }
  detail::ResultPtr res(raw, detail::ResultDeleter());
  // A cancel request may land on the connection's next statement, so a
  // connection that saw one is not reused.
  if (cancelled.load()) broken_ = true;
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;

  // libpq returns a null result when it runs out of memory or cannot send the statement.
  ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    g_database_reachable.store(true, std::memory_order_relaxed);
    return res;
  }
  // Reached only when the statement failed: one that completed despite the cancel has already
  // returned its result. The caller gets the context's error in place of the server's text about a
  // cancelled statement.
  if (cancelled.load() && ctx.Err()) return ctx.Err();
  Error err = DatabaseError(raw, conn_);
  const bool unreachable = err.Is(kErrUnreachable);
  if (pool_ && !pool_->password_.empty() &&
      err.Message().find(pool_->password_) != std::string::npos) {
    err = unreachable ? Error::Of(kErrUnreachable, ReplaceAll(err.Message(), pool_->password_, "xxxxx"))
                      : Error::New(ReplaceAll(err.Message(), pool_->password_, "xxxxx"));
  }
  if (unreachable) g_database_reachable.store(false, std::memory_order_relaxed);
  return err;
}

// --- ConnectionPool ---------------------------------------------------------

ConnectionPool::ConnectionPool(std::string conninfo, Options options)
    : conninfo_(std::move(conninfo)),
      password_(PasswordOf(conninfo_)),
      max_(options.max_connections > 0 ? options.max_connections : kDefaultMaxConnections),
      lock_timeout_(options.lock_timeout) {}

ConnectionPool::~ConnectionPool() { Close(); }

// Closes the idle connections now; lent ones stay counted in open_ and are closed by GiveBack,
// which sees closed_. Waiters are woken and leave Acquire with kErrClosed. A second call finds
// idle_ empty.
void ConnectionPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  for (const Idle& c : idle) CloseConnection(c.conn, c.cancel);
}

int ConnectionPool::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

int ConnectionPool::idle_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(idle_.size());
}

Result<PooledConnection> ConnectionPool::Acquire(const Context& ctx) {
  VELMAR_RETURN_IF_ERROR(ctx.Err());
  // Declared before the lock so that the lock is released first: the
  // callback takes the lock, and ending the registration waits for it.
  base::CancelRegistration on_cancel;
  bool watching = false;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return Error::Of(base::kErrClosed, "store: database is closed");
    while (!idle_.empty()) {
      // GiveBack appends at the back too, so the most recently returned connection is reused
      // first.
      Idle c = idle_.back();
      idle_.pop_back();
      if (IdleConnectionUsable(c.conn)) {
        PooledConnection pc;
        pc.pool_ = this;
        pc.conn_ = c.conn;
        pc.cancel_ = c.cancel;
        return pc;
      }
      --open_;
      lock.unlock();
      CloseConnection(c.conn, c.cancel);
      lock.lock();
      if (closed_) return Error::Of(base::kErrClosed, "store: database is closed");
    }
    if (open_ < max_) {
      // The slot is taken before the lock is dropped, so callers connecting at the same time
      // cannot pass max_ together.
      ++open_;
      lock.unlock();
      Result<PooledConnection> conn = Connect(ctx);
      if (!conn.ok()) {
        lock.lock();
        --open_;
        lock.unlock();
        // The freed slot may be what a waiter needs, and no returned connection will announce it.
        cv_.notify_one();
      }
      return conn;
    }
    // Comes after the idle list and the free slot, so a waiter woken by notify_one uses what it
    // was woken for even if its context has ended; leaving here first could waste the only wakeup
    // while others sleep.
    if (ctx.Done()) return ctx.Err();
    if (!watching) {
      // The callback takes mu_, so registration happens unlocked. A connection may come back in
      // that gap with nobody waiting, which is why the loop starts over instead of going straight
      // to wait.
      lock.unlock();
      on_cancel = ctx.OnCancel([this] {
        // Holding the lock keeps the notification from falling between a waiter's ctx.Done() check
        // and its wait, where it would be missed.
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      watching = true;
      continue;
    }
    cv_.wait(lock);
  }
}

Result<PooledConnection> ConnectionPool::Connect(const Context& ctx) {
  PGconn* conn = PQconnectStart(conninfo_.c_str());
  if (!conn) return Error::New("store: connect: out of memory");
  // text is a copy, because libpq's message belongs to conn and goes away with PQfinish.
  auto fail = [&](std::string text) -> Error {
    PQfinish(conn);
    if (!password_.empty()) text = ReplaceAll(std::move(text), password_, "xxxxx");
    g_database_reachable.store(false, std::memory_order_relaxed);
    return Error::Of(kErrUnreachable, std::move(text));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(TrimRight(PQerrorMessage(conn)));
  // libpq asks that the first wait after PQconnectStart be for writing.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(TrimRight(PQerrorMessage(conn)));
    // The socket is asked for on each round, as libpq may move to another one while connecting.
    pollfd p{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // Short slices so a cancelled context is noticed while the server is slow.
    int r = poll(&p, 1, 50);
    if (ctx.Done()) {
      PQfinish(conn);
      return ctx.Err();
    }
    // On a timeout the wanted direction is unchanged, so PQconnectPoll is not called until the
    // socket is ready.
    if (r == 0) continue;
    state = PQconnectPoll(conn);
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  PooledConnection pc;
  pc.pool_ = this;
  pc.conn_ = conn;
  pc.cancel_ = PQgetCancel(conn);
  // The setting is made for the session, not one transaction, so it still holds when the
  // connection is reused. A count of 5000 is sent as "5000ms"; zero leaves the server's own value
  // in force.
  if (lock_timeout_.count() > 0) {
    const std::array<Param, 1> value{Param(std::to_string(lock_timeout_.count()) + "ms")};
    if (Error err = pc.Execute(ctx, "SELECT set_config('lock_timeout', $1, false)", value).error()) {
      pc.pool_ = nullptr;  // Acquire gives the slot back; the connection just closes
      if (ctx.Err()) return ctx.Err();
      return Error::Wrap("store: connect: set lock_timeout", err);
    }
  }
  return pc;
}

void ConnectionPool::GiveBack(pg_conn* conn, pg_cancel* cancel, bool broken) {
  // A connection returned in mid-transaction is closed, which makes the server roll the work back.
  bool keep = !broken && PQstatus(conn) == CONNECTION_OK &&
              PQtransactionStatus(conn) == PQTRANS_IDLE;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keep && !closed_) {
      idle_.push_back({conn, cancel});
      // Ownership has passed to idle_, and the null keeps the last line from closing it.
      conn = nullptr;
    } else {
      --open_;
    }
  }
  // Either outcome serves one waiter: an idle connection to take or a free slot to open.
  cv_.notify_one();
  if (conn) CloseConnection(conn, cancel);
}

}  // namespace velmar::store
