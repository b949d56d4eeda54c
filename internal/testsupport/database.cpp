#include "testsupport/database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace velmar::testsupport {
namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr,
               "\n*** velmar database tests: %s\n"
               "*** These tests need a PostgreSQL server: run them through scripts/with-postgres.sh\n"
               "*** (scripts/test.sh does), or set DATABASE_URL=postgres://user@host:port/db.\n\n",
               why.c_str());
  std::fflush(stderr);
  std::abort();
}

// Splits a postgres:// URL around its database name: everything before the
// path's "/", and the query string (with its "?") after it.
struct UrlParts {
  std::string prefix;
  std::string query;
};

UrlParts SplitURL(const std::string& url) {
  auto scheme = url.find("://");
  std::string head = scheme == std::string::npos ? "" : url.substr(0, scheme);
  if (head != "postgres" && head != "postgresql") {
    Fail("DATABASE_URL must be a postgres:// URL, got \"" + url + "\"");
  }
  auto query_at = url.find('?', scheme + 3);
  std::string before_query = url.substr(0, query_at);
  UrlParts parts;
  parts.query = query_at == std::string::npos ? "" : url.substr(query_at);
  auto slash = before_query.find('/', scheme + 3);
  parts.prefix = slash == std::string::npos ? before_query : before_query.substr(0, slash);
  return parts;
}

std::string UniqueName() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = [] {
    std::random_device device;
    return static_cast<unsigned>(device());
  }();
  char name[64];
  std::snprintf(name, sizeof name, "velmar_test_%ld_%u_%08x", static_cast<long>(getpid()),
                counter.fetch_add(1), salt);
  return name;
}

// One session on the server of DATABASE_URL, closed when it goes.
class ServerSession {
 public:
  ServerSession() {
    const char* env = std::getenv("DATABASE_URL");
    if (env == nullptr || *env == '\0') Fail("DATABASE_URL is not set");
    url_ = env;
    parts_ = SplitURL(url_);
    // A dead server must fail the test quickly, not hang it; the URL's own
    // connect_timeout, if any, wins because the expanded dbname comes later.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", url_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string why = PQerrorMessage(conn_);
      PQfinish(conn_);
      Fail("cannot connect to DATABASE_URL (" + url_ + "): " + why);
    }
    // The server's notices ("does not exist, skipping") are no test's output.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~ServerSession() { PQfinish(conn_); }
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // The URL of database `name` on this server.
  std::string URLOf(const std::string& name) const { return parts_.prefix + "/" + name + parts_.query; }

  // Runs one statement; on failure returns why, with the SQLSTATE in `state`.
  std::string Exec(const std::string& sql, std::string* state = nullptr) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string why;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      why = PQerrorMessage(conn_);
      if (why.empty()) why = "no answer";
      if (state != nullptr) {
        const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        *state = code ? code : "";
      }
    }
    PQclear(result);
    return why;
  }

  // A statement that must succeed; retried while another session still uses
  // the database it names (a closed session's server process ends a moment
  // after its client hangs up), for at most a minute.
  void MustExec(const std::string& sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      std::string state;
      const std::string why = Exec(sql, &state);
      if (why.empty()) return;
      if (state != "55006" || std::chrono::steady_clock::now() > deadline) Fail(sql + ": " + why);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool DatabaseExists(const std::string& name) {
    const char* values[] = {name.c_str()};
    PGresult* result = PQexecParams(conn_, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, values,
                                    nullptr, nullptr, 0);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      std::string why = PQerrorMessage(conn_);
      PQclear(result);
      Fail("cannot look up database " + name + ": " + why);
    }
    const bool found = PQntuples(result) == 1;
    PQclear(result);
    return found;
  }

 private:
  std::string url_;
  UrlParts parts_;
  PGconn* conn_ = nullptr;
};

// Names here are ours (letters, digits, underscores), so quoting is enough.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Makes the template once per server. A builder that died half-way left only
// the "_partial" database (the lock went with its session): it is dropped
// and built again. The finished template takes no connections, so nothing
// holds it open when a test copies it.
void EnsureTemplate(ServerSession& session, const std::string& name, const DatabaseFiller& fill) {
  if (session.DatabaseExists(name)) return;
  const std::string lock = "SELECT pg_advisory_lock(hashtext('" + name + "'))";
  session.MustExec(lock);
  if (!session.DatabaseExists(name)) {
    const std::string partial = name + "_partial";
    session.MustExec("DROP DATABASE IF EXISTS " + Quoted(partial) + " WITH (FORCE)");
    session.MustExec("CREATE DATABASE " + Quoted(partial));
    if (std::string why = fill(session.URLOf(partial)); !why.empty()) {
      Fail("cannot fill the template database " + name + ": " + why);
    }
    session.MustExec("ALTER DATABASE " + Quoted(partial) + " WITH ALLOW_CONNECTIONS false IS_TEMPLATE true");
    session.MustExec("ALTER DATABASE " + Quoted(partial) + " RENAME TO " + Quoted(name));
  }
  session.MustExec("SELECT pg_advisory_unlock(hashtext('" + name + "'))");
}

}  // namespace

std::string FreshDatabaseURL() {
  ServerSession session;
  const std::string name = UniqueName();
  session.MustExec("CREATE DATABASE " + Quoted(name));
  return session.URLOf(name);
}

std::string CopyOfTemplateURL(const std::string& key, const DatabaseFiller& fill) {
  const std::string name = "velmar_template_" + key;
  // "_partial" must fit PostgreSQL's 63-byte names too.
  if (key.empty() || name.size() + std::strlen("_partial") > 63 ||
      key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
    Fail("bad template key \"" + key + "\"");
  }
  ServerSession session;
  EnsureTemplate(session, name, fill);
  const std::string copy = UniqueName();
  session.MustExec("CREATE DATABASE " + Quoted(copy) + " TEMPLATE " + Quoted(name));
  return session.URLOf(copy);
}

}  // namespace velmar::testsupport
