/*
 * Checks the workspace lock on three levels: the session name and key as plain functions, then
 * Acquire, Announce and Check against a test database, then a database that cannot be reached. The
 * fixture keeps a separate libpq connection, admin_, to count the sessions holding a key and to
 * end them without the lock object knowing. Check is then called to see what it makes of the lost
 * session.
 */
#include "store/workspace_lock.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/test_database.h"
#include "testsupport/testsupport.h"

namespace velmar::store {
namespace {

using base::Context;
using namespace std::chrono_literals;

TEST(WorkspaceLockName, RoundTripsAndCuts) {
  struct Case {
    WorkspaceLockHolder in;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{42, "box", "127.0.0.1:8080"}, "velmar pid=42 host=box addr=127.0.0.1:8080"},
      {{7, "box", ""}, "velmar pid=7 host=box"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkspaceLockSessionName(c.in), c.text);
    WorkspaceLockHolder back = ParseWorkspaceLockSessionName(c.text);
    EXPECT_EQ(back.pid, c.in.pid);
    EXPECT_EQ(back.host, c.in.host);
    EXPECT_EQ(back.addr, c.in.addr);
  }
  // Uncut, this name would be 104 bytes: 18 for "velmar pid=1 host=", 40 for the host, 6 for "
  // addr=" and 40 for the address. The cut to 63 falls inside " addr=", so a host this long costs
  // the address.
  EXPECT_LE(WorkspaceLockSessionName({1, std::string(40, 'h'), std::string(40, 'a')}).size(), 63u);
  EXPECT_EQ(ParseWorkspaceLockSessionName("psql").pid, 0);
  // The digits 1 and 2 are read before the x is met; the parser then drops the whole result
  // instead of keeping 12.
  EXPECT_EQ(ParseWorkspaceLockSessionName("velmar pid=12x host=a").pid, 0);
  EXPECT_NE(WorkspaceLockKey("/a"), WorkspaceLockKey("/b"));
  // Daemons work out the key on their own, so the same id must give the same key each time or they
  // would not exclude each other.
  EXPECT_EQ(WorkspaceLockKey("/a"), WorkspaceLockKey("/a"));
}

class WorkspaceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = MigratedTestDatabaseURL();
    admin_ = PQconnectdb(url_.c_str());
    ASSERT_EQ(PQstatus(admin_), CONNECTION_OK);
  }
  // Runs even when the assertion in SetUp failed; libpq wants PQfinish for a failed connection
  // too.
  void TearDown() override { PQfinish(admin_); }
  // Gives the first column of the first row. A failed statement has no rows either, so it also
  // gives "".
  std::string One(const std::string& sql) {
    PGresult* r = PQexec(admin_, sql.c_str());
    std::string v = PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }
  // Ends the sessions that hold the key, as an administrator or a network
  // cut would, and waits until the server let them go.
  static std::string Holders(int64_t key) {
    // PostgreSQL lists a bigint advisory key in two halves: classid has the upper 32 bits, objid
    // the lower 32, and objsubid is 1. The mask removes the sign that the shift carries down: key
    // -1 shifted by 32 is still -1, and masked it is 4294967295, which fits an oid.
    return "FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 AND classid = ((" +
           std::to_string(key) + "::bigint >> 32) & 4294967295)::oid AND objid = (" + std::to_string(key) +
           "::bigint & 4294967295)::oid";
  }
  ::testing::AssertionResult WaitForNoHolder(int64_t key) {
    return testsupport::WaitUntil([&] { return One("SELECT count(*) " + Holders(key)) == "0"; }, 20s,
                                  "no session holding lock " + std::to_string(key));
  }
  void TerminateHolders(int64_t key) {
    // pg_terminate_backend only signals the session; its lock goes when the backend exits. Without
    // the wait that follows, the next step could still meet the old holder.
    One("SELECT pg_terminate_backend(pid) " + Holders(key));
    EXPECT_TRUE(WaitForNoHolder(key));
  }
  std::string url_;
  PGconn* admin_ = nullptr;
};

TEST_F(WorkspaceLockTest, OneHolderPerWorkspaceNamedToTheRefused) {
  auto first = WorkspaceLock::Acquire(Context(), url_, "/ws/a");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_FALSE((*first)->Announce(Context(), "127.0.0.1:8123"));

  WorkspaceLockHolder holder;
  // The lock belongs to a session, not a process, so a second connection from this same process is
  // refused. HolderIsGone is false for our own pid, so Acquire returns at once instead of polling.
  auto second = WorkspaceLock::Acquire(Context(), url_, "/ws/a", &holder);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(kErrWorkspaceLocked)) << second.error().Message();
  EXPECT_EQ(holder.pid, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(holder.addr, "127.0.0.1:8123");

  // Another workspace of the same database is free.
  auto other = WorkspaceLock::Acquire(Context(), url_, "/ws/b");
  EXPECT_TRUE(other.ok()) << other.error().Message();

  // Released with its holder.
  first->reset();
  auto after = WorkspaceLock::Acquire(Context(), url_, "/ws/a");
  EXPECT_TRUE(after.ok()) << after.error().Message();
}

TEST_F(WorkspaceLockTest, ADroppedSessionTakesTheLockAgainOrReportsTheNewHolder) {
  auto lock = WorkspaceLock::Acquire(Context(), url_, "/ws/drop");
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  EXPECT_FALSE((*lock)->Check(Context()));

  // Dropped and nobody else came: the lock is taken again.
  TerminateHolders((*lock)->key());
  // The SELECT 1 on the dead session fails, so Check goes on to TryOnce, which opens and names a
  // new session and takes the free lock.
  EXPECT_FALSE((*lock)->Check(Context()));
  // Counted by key: the cluster is shared with other tests that hold advisory locks of their own.
  EXPECT_EQ(One("SELECT count(*) " + Holders((*lock)->key())), "1");

  // Dropped, and a session naming this very daemon holds it (the server
  // has not closed the earlier one yet): not lost, checked again later.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string short_host(host);
  // Must match the cut that ThisHost makes: Check compares pid and host, and an uncut longer name
  // would look like another daemon.
  if (short_host.size() > 20) short_host.resize(20);
  const std::string key = std::to_string((*lock)->key());
  // Takes the lock from an outside session under the given name. The caller owns the connection,
  // and PQfinish on it gives the lock up.
  auto hold_as = [&](const std::string& name) {
    PGconn* other = PQconnectdb(url_.c_str());
    EXPECT_EQ(PQstatus(other), CONNECTION_OK);
    PQclear(PQexec(other, ("SELECT set_config('application_name', '" + name + "', false)").c_str()));
    PGresult* r = PQexec(other, ("SELECT pg_try_advisory_lock(" + key + "::bigint)").c_str());
    EXPECT_EQ(std::string(PQntuples(r) ? PQgetvalue(r, 0, 0) : ""), "t");
    PQclear(r);
    return other;
  };
  TerminateHolders((*lock)->key());
  PGconn* lingering = hold_as("velmar pid=" + std::to_string(getpid()) + " host=" + short_host);
  base::Error held = (*lock)->Check(Context());
  EXPECT_TRUE(held) << "no error while another session holds it";
  EXPECT_FALSE(held.Is(kErrWorkspaceLocked)) << held.Message();
  PQfinish(lingering);
  // PQfinish returns before the server has necessarily ended the session, so the next Check has to
  // wait for the release.
  ASSERT_TRUE(WaitForNoHolder((*lock)->key()));
  EXPECT_FALSE((*lock)->Check(Context()));

  // Dropped and another daemon took the workspace meanwhile: lost.
  TerminateHolders((*lock)->key());
  // Pid and host both differ from ours, so Check reports a lost workspace rather than our own
  // lingering session.
  PGconn* usurper = hold_as("velmar pid=1 host=elsewhere addr=127.0.0.1:9");
  WorkspaceLockHolder holder;
  base::Error lost = (*lock)->Check(Context(), &holder);
  EXPECT_TRUE(lost.Is(kErrWorkspaceLocked)) << lost.Message();
  EXPECT_EQ(holder.pid, 1);
  EXPECT_EQ(holder.host, "elsewhere");
  EXPECT_EQ(holder.addr, "127.0.0.1:9");
  PQfinish(usurper);
}

TEST(WorkspaceLockUnreachable, ADatabaseThatCannotBeReachedSaysSo) {
  // Acquire retries only for a locked workspace whose holder is gone, so a failed connection is
  // returned after one attempt, which connect_timeout bounds.
  auto lock = WorkspaceLock::Acquire(Context(), "postgres://nobody@127.0.0.1:1/none?connect_timeout=2", "/ws");
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().Is(kErrUnreachable)) << lock.error().Message();
}

}  // namespace
}  // namespace velmar::store
