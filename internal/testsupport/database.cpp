#include "testsupport/database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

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

}  // namespace

std::string FreshDatabaseURL() {
  const char* env = std::getenv("DATABASE_URL");
  if (env == nullptr || *env == '\0') Fail("DATABASE_URL is not set");
  const std::string url = env;
  const UrlParts parts = SplitURL(url);

  // A dead server must fail the test quickly, not hang it; the URL's own
  // connect_timeout, if any, wins because the expanded dbname comes later.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    Fail("cannot connect to DATABASE_URL (" + url + "): " + why);
  }
  // The name is ours (letters, digits, underscores), so quoting it is enough.
  const std::string name = UniqueName();
  PGresult* result = PQexec(conn, ("CREATE DATABASE \"" + name + "\"").c_str());
  if (PQresultStatus(result) != PGRES_COMMAND_OK) {
    std::string why = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    Fail("cannot create database " + name + ": " + why);
  }
  PQclear(result);
  PQfinish(conn);
  return parts.prefix + "/" + name + parts.query;
}

}  // namespace velmar::testsupport
