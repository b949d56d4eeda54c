#include "testsupport/database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Callers on several threads (as test processes on one server) fill the
// template once; each gets a copy of its contents that is its own.
TEST(TemplateDatabase, FilledOnceAndEachCallerGetsItsOwnCopy) {
  // A key of this run only, so the template is new whatever ran before.
  const std::string key = "test_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand());
  std::atomic<int> fills{0};
  const DatabaseFiller fill = [&fills](const std::string& url) -> std::string {
    fills.fetch_add(1);
    Connection conn(PQconnectdb(url.c_str()), &PQfinish);
    Result created(PQexec(conn.get(), "CREATE TABLE filled (n int); INSERT INTO filled VALUES (7)"), &PQclear);
    return PQresultStatus(created.get()) == PGRES_COMMAND_OK ? "" : PQerrorMessage(conn.get());
  };
  constexpr int kCallers = 4;
  std::vector<std::string> urls(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) threads.emplace_back([&, i] { urls[i] = CopyOfTemplateURL(key, fill); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fills.load(), 1);
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), size_t{kCallers});

  Connection a = Connect(urls[0]);
  Connection b = Connect(urls[1]);
  ASSERT_EQ(PQstatus(a.get()), CONNECTION_OK);
  ASSERT_EQ(PQstatus(b.get()), CONNECTION_OK);
  EXPECT_EQ(QueryOne(a.get(), "SELECT n FROM filled"), "7");
  Result changed(PQexec(a.get(), "UPDATE filled SET n = 8"), &PQclear);
  ASSERT_EQ(PQresultStatus(changed.get()), PGRES_COMMAND_OK) << PQerrorMessage(a.get());
  EXPECT_EQ(QueryOne(b.get(), "SELECT n FROM filled"), "7");
  // A later caller copies the template, never a copy of a test.
  Connection later = Connect(CopyOfTemplateURL(key, fill));
  EXPECT_EQ(QueryOne(later.get(), "SELECT n FROM filled"), "7");
  EXPECT_EQ(fills.load(), 1);
}

}  // namespace
}  // namespace velmar::testsupport
