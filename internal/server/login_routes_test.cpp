/*
 * Tests login codes at three levels: the LoginCodes object on its own, the two HTTP routes through
 * a started FrontDoor, and FreshLoginLink, which goes from the state file to a link. The direct
 * tests pass their own time points, so expiry is checked without waiting. Two tests race eight
 * threads for one code. The lifetime comes from a process-wide environment variable, so the test
 * that sets it clears it again at its end.
 */
#include "server/login_routes.h"

#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/core/login_codes.h"
#include "server/login_link.h"
#include "server/server_test_fixture.h"

namespace velmar::server {
namespace {

using testing::FrontDoor;
using Clock = LoginCodes::Clock;

TEST(LoginCodes, ACodeWorksOnceAndOnlyWhileLive) {
  LoginCodes codes;
  // Each later time is given as t0 plus an offset, so the result does not depend on how long the
  // test takes.
  const Clock::time_point t0 = Clock::now();
  const std::string a = codes.Mint(t0, std::chrono::seconds(600)).code;
  const std::string b = codes.Mint(t0, std::chrono::seconds(60)).code;
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  struct Case {
    std::string name, code;
    std::chrono::seconds at;
    bool want;
  };
  // The rows run in order against one object. The failed tries come first and show that a near
  // miss spends nothing, as a still works afterwards. The ends are exact: a lives 600 s and is
  // taken at 599, while b lives 60 s and is already refused at 60.
  const std::vector<Case> cases = {
      {"empty", "", std::chrono::seconds(0), false},
      {"a prefix", a.substr(0, 31), std::chrono::seconds(0), false},
      {"longer", a + "0", std::chrono::seconds(0), false},
      {"b after its lifetime", b, std::chrono::seconds(60), false},
      {"a, first use", a, std::chrono::seconds(599), true},
      {"a, second use", a, std::chrono::seconds(599), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codes.Redeem(c.code, t0 + c.at), c.want) << c.name;
  }
  // Expired means gone: going back in time does not bring b back.
  EXPECT_FALSE(codes.Redeem(b, t0));

  // Only the newest codes are kept.
  LoginCodes many;
  std::vector<std::string> minted;
  // Mints one code more than the limit, all at the same t0, so the first one must go by order of
  // minting and not by age. That minted[1] still works shows that just one code was dropped.
  for (size_t i = 0; i < LoginCodes::kMaxLiveCodes + 1; ++i) {
    minted.push_back(many.Mint(t0, std::chrono::seconds(600)).code);
  }
  EXPECT_FALSE(many.Redeem(minted.front(), t0));
  EXPECT_TRUE(many.Redeem(minted.back(), t0));
  EXPECT_TRUE(many.Redeem(minted[1], t0));
}

TEST(LoginCodes, LifetimeFromEnvironment) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // The accepted range runs from 1 to 86400 with both sides of the upper end tried; zero, a
  // negative number, a unit suffix and empty text fall back to 600.
  for (const Case& c : std::vector<Case>{{nullptr, 600},
                                         {"2", 2},
                                         {"86400", 86400},
                                         {"0", 600},
                                         {"-5", 600},
                                         {"86401", 600},
                                         {"10s", 600},
                                         {"", 600}}) {
    // A null value stands for an unset variable, which setenv cannot express and which is a
    // different case from the empty string.
    if (c.value == nullptr) {
      ::unsetenv("VELMAR_LOGIN_CODE_TTL_SECONDS");
    } else {
      ::setenv("VELMAR_LOGIN_CODE_TTL_SECONDS", c.value, 1);
    }
    EXPECT_EQ(LoginCodes::LifetimeFromEnvironment().count(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VELMAR_LOGIN_CODE_TTL_SECONDS");
}

// Eight threads try the same code in each round, and exactly one may win. Every thread redeems
// before it mints, so the first try is over before a new code of that round could push the
// contested one out.
TEST(LoginCodes, ConcurrencyOneWinnerPerCode) {
  LoginCodes codes;
  const Clock::time_point t0 = Clock::now();
  for (int round = 0; round < 20; ++round) {
    const std::string code = codes.Mint(t0, std::chrono::seconds(600)).code;
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (codes.Redeem(code, t0)) wins.fetch_add(1);
        (void)codes.Mint(t0, std::chrono::seconds(600));  // minting beside redeeming
      });
    }
    // Threads start one after another; holding them at this flag until all exist makes their
    // Redeem calls overlap.
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
  }
}

// Mints through the route and returns the code, or "" after a failed check, so callers test the
// size before they go on. It uses EXPECT because ASSERT works only in functions that return void.
// The expected 600 holds only while the lifetime variable is unset.
std::string MintOverHTTP(FrontDoor& door) {
  auto resp = door.Do("POST", "/v1/login-codes", door.Auth());
  EXPECT_TRUE(resp.ok());
  if (!resp.ok()) return "";
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->Header("Cache-Control"), "no-store");
  auto j = base::ParseJson(resp->body);
  EXPECT_TRUE(j.ok() && (*j)["code"].is_string()) << resp->body;
  EXPECT_EQ((*j)["expires_in_seconds"], 600);
  return j.ok() && (*j)["code"].is_string() ? (*j)["code"].get<std::string>() : "";
}

// Joins the text in without escaping, so it fits only codes and tokens that hold no quote or
// backslash.
std::string CodeBody(const std::string& code) { return "{\"code\":\"" + code + "\"}"; }

TEST(LoginRoutes, TradeACodeOnceForTheToken) {
  ::unsetenv("VELMAR_LOGIN_CODE_TTL_SECONDS");
  FrontDoor door;
  door.Start();
  const std::string token = door.Token();

  // Minting needs the token, and no origin of another site.
  auto bare = door.Do("POST", "/v1/login-codes");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, 401);
  // The valid token is sent along, so the 403 can only be due to the foreign Origin and not to
  // missing authorisation.
  testsupport::HttpTestHeaders foreign_mint = door.Auth();
  foreign_mint.emplace_back("Origin", "http://evil.test");
  auto refused_mint = door.Do("POST", "/v1/login-codes", foreign_mint);
  ASSERT_TRUE(refused_mint.ok());
  EXPECT_EQ(refused_mint->status, 403);

  const std::string code = MintOverHTTP(door);
  ASSERT_EQ(code.size(), 32u);
  const std::string json = "application/json";
  struct Case {
    std::string name;
    testsupport::HttpTestHeaders headers;
    std::string body;
    int status;
    std::string reply;  // "" for the token answer
  };
  // All rows share one code and depend on their order: "first use" succeeds only if none of the
  // refusals above it spent the code, and "second use" needs the row before it. The wrong code has
  // the right length of 32, so it is not refused for its size alone.
  const std::vector<Case> cases = {
      // Refused before the code is looked at: the code stays live.
      {"foreign origin", {{"Origin", "http://evil.test:8080"}}, CodeBody(code), 403, "origin not allowed\n"},
      {"null origin", {{"Origin", "null"}}, CodeBody(code), 403, "origin not allowed\n"},
      {"foreign host", {{"Host", "evil.test"}}, CodeBody(code), 403, "host not allowed\n"},
      {"not JSON", {}, "code=" + code, 400, ""},
      {"no code", {}, "{}", 400, "bad request: code required\n"},
      {"a number", {}, "{\"code\":7}", 400, "bad request: code required\n"},
      {"a wrong code", {}, CodeBody(std::string(32, 'a')), 401, "login code expired or already used\n"},
      {"the token is no code", {}, CodeBody(token), 401, "login code expired or already used\n"},
      // The page's own origin trades it, once.
      {"first use", {{"Origin", "http://127.0.0.1:8080"}}, CodeBody(code), 200, ""},
      {"second use", {{"Origin", "http://127.0.0.1:8080"}}, CodeBody(code), 401,
       "login code expired or already used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpTestHeaders headers = c.headers;
    headers.emplace_back("Content-Type", json);
    auto resp = door.Do("POST", "/v1/login", headers, c.body);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    // An empty reply in a refused row, as in "not JSON", means that the text of the error is not
    // compared.
    if (c.status == 200) {
      // Comparing the whole body also shows that the answer holds nothing but the token.
      EXPECT_EQ(resp->body, "{\"token\":\"" + token + "\"}\n");
      EXPECT_EQ(resp->Header("Cache-Control"), "no-store");
    } else if (!c.reply.empty()) {
      EXPECT_EQ(resp->body, c.reply);
    }
  }
}

// Sends the same code in eight posts at once through the whole server. A post that fails or gets
// another status raises neither counter, so 1 and 7 together also prove that all eight were
// answered.
TEST(LoginRoutes, ConcurrencyOnePostOfACodeGetsTheToken) {
  FrontDoor door;
  door.Start();
  const std::string code = MintOverHTTP(door);
  std::atomic<int> tokens{0}, refusals{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < 8; ++i) {
    posts.emplace_back([&] {
      auto resp = door.Do("POST", "/v1/login", {{"Content-Type", "application/json"}}, CodeBody(code));
      if (resp.ok() && resp->status == 200) tokens.fetch_add(1);
      if (resp.ok() && resp->status == 401) refusals.fetch_add(1);
    });
  }
  for (std::thread& t : posts) t.join();
  EXPECT_EQ(tokens.load(), 1);
  EXPECT_EQ(refusals.load(), 7);
}

// The command's side: the daemon's state file and token lead to a link with
// a live code; without a daemon it says so.
TEST(LoginLink, FromTheStateFileToALiveCode) {
  FrontDoor door;
  door.Start();
  auto missing = FreshLoginLink(base::Context::Background(), door.home());
  // The server is already listening here, but no state file names it yet, so the lookup must fail
  // on the file and not on the connection.
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("login link: no running daemon"), std::string::npos)
      << missing.error().Message();

  auto state = WriteDaemonState(door.home(), door.addr(), "ws", 1);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  auto link = FreshLoginLink(base::Context::Background(), door.home());
  ASSERT_TRUE(link.ok()) << link.error().Message();
  const std::string prefix = "http://" + door.addr() + "/#velmar-login=";
  // Searching backwards from position 0 can match only at the start, so this checks that the link
  // begins with the prefix.
  ASSERT_EQ(link->rfind(prefix, 0), 0u) << *link;
  // The link may hold the code but must never show the token.
  EXPECT_EQ(link->find(door.Token()), std::string::npos);
  const std::string code = link->substr(prefix.size());
  auto traded = door.Do("POST", "/v1/login", {{"Content-Type", "application/json"}}, CodeBody(code));
  ASSERT_TRUE(traded.ok());
  EXPECT_EQ(traded->status, 200);

  // A state file naming a token that is not the daemon's: the daemon's
  // refusal is the error.
  const std::string other_token = door.home() + "/other.token";
  // The unnamed stream closes at the end of its statement, so the text is on disk before
  // FreshLoginLink reads it. The same goes for the state file below.
  std::ofstream(other_token) << std::string(64, 'b') << "\n";
  std::ofstream(DaemonStatePath(door.home()), std::ios::trunc)
      << "{\"pid\": 1, \"addr\": \"" << door.addr() << "\", \"auth_token_path\": \"" << other_token << "\"}";
  auto wrong = FreshLoginLink(base::Context::Background(), door.home());
  // The address in the state file is still right, so the request reaches the daemon and the 401 is
  // the daemon's own answer to the other token.
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("401"), std::string::npos) << wrong.error().Message();
}

}  // namespace
}  // namespace velmar::server
