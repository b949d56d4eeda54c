#include "store/store.h"

#include <array>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "store/schema.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// Private: only WithTenantID and TenantIDFromContext touch this entry.
const base::ContextKey<std::string> kTenantKey{"store.tenant_id"};

// Every daemon migrating one database takes this session lock first.
constexpr int64_t kMigrateLockKey = 0x76656c6d61720001;  // "velmar" + 1

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string UpperTrimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An ADD COLUMN that failed because an earlier start already added the
// column. Recognised by SQLSTATE 42701, whatever the server's language.
bool IsAddColumnRedundant(std::string_view statement, const Error& err) {
  std::string upper = UpperTrimmed(statement);
  return StartsWith(upper, "ALTER TABLE") && upper.find("ADD COLUMN") != std::string::npos &&
         base::Is(err, kErrDuplicateColumn);
}

// The schema version: how many of Migrations() a database has had, in a
// one-row table outside that list. Absent in a fresh database and in one an
// older build migrated; both take the full (idempotent) run once.
constexpr std::array<std::string_view, 2> kVersionStatements = {
    "CREATE TABLE IF NOT EXISTS schema_version (id SMALLINT PRIMARY KEY CHECK (id = 1), applied BIGINT NOT NULL)",
    "INSERT INTO schema_version (id, applied) VALUES (1, $1) ON CONFLICT (id) DO UPDATE"
    " SET applied = GREATEST(schema_version.applied, EXCLUDED.applied)",
};

// The count of statements the database has had; 0 when it has no row.
Result<int64_t> AppliedMigrations(const Context& ctx, PooledConnection& conn) {
  detail::ResultPtr res = VELMAR_TRY(conn.Execute(ctx, "SELECT applied FROM schema_version WHERE id = 1", {}));
  if (PQntuples(res.get()) < 1 || PQgetisnull(res.get(), 0, 0)) return int64_t{0};
  return static_cast<int64_t>(std::strtoll(PQgetvalue(res.get(), 0, 0), nullptr, 10));
}

}  // namespace

Error RequiredError(std::string_view record, std::string_view field) {
  return Error::Of(kErrInvalidInput, fmt::format("store: {} {} required", record, field));
}

std::string PostgresDialect::QuoteIdent(std::string_view identifier) const {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Rebind(const Dialect& dialect, std::string_view query) {
  if (dialect.Name() != "postgres" || query.find('?') == std::string_view::npos) {
    return std::string(query);
  }
  std::string out;
  out.reserve(query.size() + 16);
  int n = 0;
  char quote = 0;        // the quote character of the literal we are in
  bool escapes = false;  // inside E'...', where a backslash escapes
  for (size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (quote) {
      out += c;
      if (escapes && c == '\\' && i + 1 < query.size()) {
        out += query[++i];
      } else if (c == quote) {
        quote = 0;  // a doubled quote re-enters on the next byte
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      escapes = c == '\'' && i > 0 && (query[i - 1] == 'E' || query[i - 1] == 'e') &&
                (i == 1 || !(std::isalnum(static_cast<unsigned char>(query[i - 2])) || query[i - 2] == '_'));
      out += c;
    } else if (c == '?') {
      out += dialect.Placeholder(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// --- Store ------------------------------------------------------------------

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, std::string_view dsn,
                                           StoreOptions options) {
  if (!StartsWith(dsn, "postgres://") && !StartsWith(dsn, "postgresql://")) {
    return Error::New("store: open: unsupported database address (want postgres:// or postgresql://)");
  }
  std::string conninfo(dsn);
  // Check the address without connecting.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (!parsed) {
    std::string why = parse_error ? parse_error : "cannot parse the address";
    if (parse_error) PQfreemem(parse_error);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // libpq quotes the address in some of these messages.
    for (size_t at = why.find(conninfo); at != std::string::npos; at = why.find(conninfo, at + 1)) {
      std::string redacted = RedactDatabaseURL(conninfo);
      why.replace(at, conninfo.size(), redacted);
      at += redacted.size() - 1;
    }
    return Error::Wrap("store: open postgres", Error::New(why));
  }
  PQconninfoFree(parsed);

  auto pool = std::make_unique<ConnectionPool>(
      std::move(conninfo),
      ConnectionPool::Options{.max_connections = options.max_connections,
                              .lock_timeout = options.lock_timeout.count() > 0 ? options.lock_timeout
                                                                               : kDefaultLockTimeout});
  std::unique_ptr<Store> store(new Store(std::move(pool)));
  bool current = false;
  {
    // The ping is the version check: an up-to-date database opens with this
    // one statement. Any SQL error (no marker table yet: a fresh database or
    // one an older build migrated) proves the server is there and leaves the
    // work to Migrate.
    Result<PooledConnection> conn = store->pool_->Acquire(ctx);
    Error err = conn.error();
    if (conn.ok()) {
      Result<int64_t> applied = AppliedMigrations(ctx, *conn);
      if (applied.ok()) {
        current = *applied >= static_cast<int64_t>(Migrations().size());
      } else if (base::Is(applied.error(), kErrUnreachable)) {
        err = applied.error();
      }
    }
    if (err) {
      store->pool_->Close();
      return Error::Wrap("store: ping", err);
    }
  }
  if (current) return store;
  if (Error err = store->Migrate(ctx)) {
    store->pool_->Close();
    return Error::Wrap("store: migrate", err);
  }
  return store;
}

Store::~Store() { pool_->Close(); }

Error Store::Close() {
  pool_->Close();
  return {};
}

Error Store::Migrate(const Context& ctx) {
  PooledConnection conn = VELMAR_TRY(pool_->Acquire(ctx));
  // Another daemon migrating, or a long transaction on a table that a
  // statement alters, is waited for: start-up must not fail on a busy
  // database. The session setting goes with the connection afterwards.
  conn.MarkBroken();
  VELMAR_RETURN_IF_ERROR_WRAP(conn.Execute(ctx, "SET lock_timeout = 0", {}).error(), "store: migration lock");
  const std::array<Param, 1> key{Param(kMigrateLockKey)};
  VELMAR_RETURN_IF_ERROR_WRAP(conn.Execute(ctx, "SELECT pg_advisory_lock($1)", key).error(), "store: migration lock");
  const std::span<const std::string_view> statements = Migrations();
  // Another opener may have finished while this one waited for the lock.
  Result<int64_t> applied = AppliedMigrations(ctx, conn);
  if (applied.ok() && *applied >= static_cast<int64_t>(statements.size())) {
    (void)conn.Execute(base::WithoutCancel(ctx), "SELECT pg_advisory_unlock($1)", key);
    return {};
  }
  for (size_t i = 0; i < statements.size(); ++i) {
    const std::string sql(statements[i]);
    Error err = conn.Execute(ctx, sql, {}).error();
    if (err && !IsAddColumnRedundant(sql, err)) {
      conn.MarkBroken();  // closing the session also frees the lock
      return Error::Wrap(fmt::format("store: migration {}", i), err);
    }
  }
  // Written last, after every statement succeeded, and never lowered: a
  // newer build's database stays marked as far as that build went.
  for (std::string_view sql : kVersionStatements) {
    const std::array<Param, 1> count{Param(static_cast<int64_t>(statements.size()))};
    std::span<const Param> params = sql.find("$1") == std::string_view::npos ? std::span<const Param>() : count;
    if (Error err = conn.Execute(ctx, std::string(sql), params).error()) {
      conn.MarkBroken();
      return Error::Wrap("store: migration version", err);
    }
  }
  // Closing the session (the connection is not reused) frees the lock too;
  // unlocking first lets a waiting daemon go on at once.
  (void)conn.Execute(base::WithoutCancel(ctx), "SELECT pg_advisory_unlock($1)", key);
  return {};
}

Result<detail::ResultPtr> Store::Run(const Context& ctx, const std::string& sql,
                                     std::span<const Param> params) {
  PooledConnection conn = VELMAR_TRY(pool_->Acquire(ctx));
  return conn.Execute(ctx, sql, params);
}

Result<std::unique_ptr<Tx>> Store::Begin(const Context& ctx) {
  PooledConnection conn = VELMAR_TRY(pool_->Acquire(ctx));
  VELMAR_TRY(conn.Execute(ctx, "BEGIN", {}));
  return std::unique_ptr<Tx>(new Tx(std::move(conn)));
}

// --- Tx ---------------------------------------------------------------------

Tx::~Tx() {
  if (conn_) Finish("ROLLBACK");
}

Result<detail::ResultPtr> Tx::Run(const Context& ctx, const std::string& sql,
                                  std::span<const Param> params) {
  if (!conn_) return Error::Of(base::kErrClosed, "store: transaction has already been committed or rolled back");
  return conn_.Execute(ctx, sql, params);
}

Error Tx::Finish(const char* sql) {
  if (!conn_) return Error::Of(base::kErrClosed, "store: transaction has already been committed or rolled back");
  // Ending a transaction must happen even when the caller's context is gone.
  Result<detail::ResultPtr> res = conn_.Execute(Context::Background(), sql, {});
  Error err = res.error();
  // The server answers COMMIT of a failed transaction with ROLLBACK, not an
  // error: the caller must not believe its writes were kept.
  if (!err && std::string_view(sql) == "COMMIT" &&
      std::string_view(PQcmdStatus(res->get())) == "ROLLBACK") {
    err = Error::New("store: commit: the transaction had failed and was rolled back");
  }
  if (err) conn_.MarkBroken();
  conn_.Release();
  return err;
}

Error Tx::Commit() { return Finish("COMMIT"); }
Error Tx::Rollback() { return Finish("ROLLBACK"); }

// --- Tenant -----------------------------------------------------------------

Context WithTenantID(const Context& ctx, std::string id) {
  return base::WithValue(ctx, kTenantKey, std::move(id));
}

Result<std::string> TenantIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kTenantKey);
  if (!id || id->empty()) return Error::Of(kErrMissingTenant);
  return *id;
}

}  // namespace velmar::store
