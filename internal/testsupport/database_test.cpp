#include "testsupport/database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace velmar::testsupport {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Connection Connect(const std::string& url) {
  Connection conn(PQconnectdb(url.c_str()), &PQfinish);
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

std::string QueryOne(PGconn* conn, const char* sql) {
  Result result(PQexec(conn, sql), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    return "";
  }
  return PQgetvalue(result.get(), 0, 0);
}

TEST(FreshDatabase, EachCallGetsItsOwnEmptyUTF8Database) {
  const std::string first = FreshDatabaseURL();
  const std::string second = FreshDatabaseURL();
  ASSERT_NE(first, second);

  Connection a = Connect(first);
  Connection b = Connect(second);
  ASSERT_EQ(PQstatus(a.get()), CONNECTION_OK);
  ASSERT_EQ(PQstatus(b.get()), CONNECTION_OK);
  EXPECT_EQ(QueryOne(a.get(), "SELECT 1"), "1");

  // The URL names the database we are connected to and keeps the query string.
  const std::string name = QueryOne(a.get(), "SELECT current_database()");
  EXPECT_NE(first.find("/" + name), std::string::npos) << first;
  const std::string base = std::getenv("DATABASE_URL");
  const auto query = base.find('?');
  if (query != std::string::npos) {
    EXPECT_EQ(first.substr(first.size() - (base.size() - query)), base.substr(query));
  }
  EXPECT_EQ(QueryOne(a.get(), "SHOW server_encoding"), "UTF8");

  // A table made in one database is invisible in the other.
  Result created(PQexec(a.get(), "CREATE TABLE only_here (id int)"), &PQclear);
  ASSERT_EQ(PQresultStatus(created.get()), PGRES_COMMAND_OK) << PQerrorMessage(a.get());
  EXPECT_EQ(QueryOne(b.get(), "SELECT count(*) FROM pg_tables WHERE tablename = 'only_here'"), "0");
}

}  // namespace
}  // namespace velmar::testsupport
